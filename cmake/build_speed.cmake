# What keeps the build quick: a compiler cache when one is installed (the
# scripts point it at a machine-wide folder, scripts/ccache-env.sh), line
# tables instead of full debug information, mold as the native linker when
# present, and precompiled headers for the heavy third-party headers.

option(NORVA_CCACHE "Compile through ccache when it is installed" ON)
option(NORVA_FULL_DEBUG_INFO "Full debug information instead of line tables" OFF)
option(NORVA_PCH "Precompile the heavy third-party headers" ON)

if(NORVA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(NORVA_CCACHE_PROGRAM ccache)
  if(NORVA_CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${NORVA_CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${NORVA_CCACHE_PROGRAM})
    # The cache takes a precompiled header's users only when the compiler
    # names the header in its output.
    if(NORVA_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      add_compile_options(-fpch-preprocess)
    endif()
  endif()
endif()

# Stack traces of the tests and the sanitizers need line tables only; full
# debug information made the test executables 100-170 MB and their links slow.
if(NOT NORVA_FULL_DEBUG_INFO)
  add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
endif()

if(NOT WIN32)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=mold NORVA_HAVE_MOLD)
  if(NORVA_HAVE_MOLD)
    add_link_options(-fuse-ld=mold)
  endif()
endif()

# norva_pch(target common|tests|gui): the target's sources start from the
# precompiled header set of that name (cmake/pch/<name>.hpp). The set is named
# through the include path rather than by its absolute path, so a checkout in
# another folder compiles the same text and hits the same cache entries.
function(norva_pch target set)
  if(NORVA_PCH)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
    target_precompile_headers(${target} PRIVATE <pch/${set}.hpp>)
  endif()
endfunction()

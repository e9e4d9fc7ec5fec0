# What keeps the build quick: a compiler cache when one is installed (the
# scripts point it at a machine-wide folder, scripts/ccache-env.sh), line
# tables instead of full debug information, mold as the native linker when
# present, precompiled headers for the heavy third-party headers (one copy per
# build tree and set), test programs at -O1, and unity
# batches: a target's sources compiled a few at a time as one unit, so the
# coroutine and Asio templates they share are instantiated and optimised once
# per batch instead of once per file.

option(NORVA_CCACHE "Compile through ccache when it is installed" ON)
option(NORVA_FULL_DEBUG_INFO "Full debug information instead of line tables" OFF)
option(NORVA_PCH "Precompile the heavy third-party headers" ON)
option(NORVA_UNITY "Compile each target's sources in batches" ON)
set(NORVA_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")
option(NORVA_PCH_SHARED "One precompiled header per set and build tree, not one per target" ON)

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

# __FILE__ (in every test and assertion) names sources relative to the
# checkout, so that another checkout's build finds them in the compiler cache.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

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

# A source that includes the system's window headers (X11 natively,
# windows.h and the socket headers on Windows, or one of our headers that
# wraps them on that system) is compiled on its own: their macros would
# otherwise reach the sources after it in the batch.
if(WIN32)
  set(NORVA_UNITY_ALONE_RE
      "#include [<\"]([^>\"]*/)?(windows\\.h|winsock2\\.h|ws2tcpip\\.h|dpi_awareness\\.hpp|elevation\\.hpp|program_runner\\.hpp|worker_fixture\\.hpp|colour_window\\.hpp|scoped_env\\.hpp)")
else()
  set(NORVA_UNITY_ALONE_RE
      "#include [<\"]([^>\"]*/)?(X11/|x11_display\\.hpp|x11_errors\\.hpp|colour_window\\.hpp)")
endif()

# norva_unity(target): the target compiles in batches, but for the sources
# that must be on their own.
function(norva_unity target)
  if(NOT NORVA_UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${NORVA_UNITY_BATCH})
  # Inside a batch each source counts as an included file, so GCC takes the
  # file-local types of coroutine frames for a header's and warns.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(dir ${target} SOURCE_DIR)
  foreach(src IN LISTS sources)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${dir}/${src}")
    endif()
    if(src MATCHES "\\.(c|cc|cpp|cxx)$" AND EXISTS "${src}")
      file(STRINGS "${src}" alone REGEX "${NORVA_UNITY_ALONE_RE}" LIMIT_COUNT 1)
      if(alone)
        set_source_files_properties("${src}" DIRECTORY "${dir}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# Test programs compile with light optimisation in the optimised builds: the
# code under test is the libraries', which keep the build's own level, and a
# test source at -O1 compiles in about half the time it takes at -O2. (The
# Windows build can mix levels only without interprocedural register
# allocation: see -fno-ipa-ra in CMakeLists.txt.)
option(NORVA_TEST_LIGHT_OPT "Compile the test programs at -O1 in the optimised builds" ON)
if(NORVA_TEST_LIGHT_OPT)
  set(NORVA_TEST_OPTIMIZE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
else()
  set(NORVA_TEST_OPTIMIZE "")
endif()

# A precompiled header that does not fit the source's flags is an error, not a
# silent fallback to parsing the headers again.
if(NORVA_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Werror=invalid-pch)
endif()

# norva_pch_set(set [options...] DEPS deps...): the precompiled header set of
# that name (cmake/pch/<set>.hpp) is built once per build tree, by a small
# target of its own with the given compile options and the usage requirements
# of the given dependencies, and every target of the set reuses it. Each
# target building its own copy cost 10 to 25 s of compiling and a 120 MB
# file per target.
function(norva_pch_set set)
  if(NOT NORVA_PCH OR NOT NORVA_PCH_SHARED)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "OPTIONS;DEPS")
  add_library(norva_pch_${set} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/anchor.cpp)
  target_link_libraries(norva_pch_${set} PRIVATE ${arg_DEPS})
  target_compile_options(norva_pch_${set} PRIVATE ${arg_OPTIONS})
  target_include_directories(norva_pch_${set} PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
  target_precompile_headers(norva_pch_${set} PRIVATE <pch/${set}.hpp>)
endfunction()

# norva_pch(target common|tests|gui): the target's sources start from the
# precompiled header set of that name (made by norva_pch_set), and compile in
# unity batches. The set is named through the include path rather than by its
# absolute path, so a checkout in another folder compiles the same text and
# hits the same cache entries.
function(norva_pch target set)
  if(NORVA_PCH AND NOT NORVA_PCH_SHARED)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake)
    target_precompile_headers(${target} PRIVATE <pch/${set}.hpp>)
  elseif(NORVA_PCH)
    target_precompile_headers(${target} REUSE_FROM norva_pch_${set})
  endif()
  norva_unity(${target})
endfunction()

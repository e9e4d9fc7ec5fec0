# Third-party libraries for the Windows build, from the directory that
# `scripts/deps.sh win` prints (passed as -DNORVA_WIN_DEPS=...). Defines the
# same dep:: targets as deps-native.cmake.

if(NOT NORVA_WIN_DEPS)
    message(FATAL_ERROR "NORVA_WIN_DEPS is not set: pass -DNORVA_WIN_DEPS=\"$(scripts/deps.sh win)\"")
endif()

# Accept the directory itself or its prefix/ subdirectory.
get_filename_component(_norva_deps "${NORVA_WIN_DEPS}" ABSOLUTE)
if(NOT EXISTS "${_norva_deps}/prefix/include" AND EXISTS "${_norva_deps}/../hdr")
    get_filename_component(_norva_deps "${_norva_deps}/.." ABSOLUTE)
endif()
set(_norva_inc "${_norva_deps}/prefix/include")
set(_norva_lib "${_norva_deps}/prefix/lib")
set(_norva_hdr "${_norva_deps}/hdr")
if(NOT EXISTS "${_norva_deps}/.complete")
    message(FATAL_ERROR "${_norva_deps} is not a finished Windows dependency directory "
                        "(run scripts/deps.sh win)")
endif()

# _norva_static_lib(<target> <library file name> [INTERFACE dependencies...])
function(_norva_static_lib target file)
    set(path "${_norva_lib}/${file}")
    if(NOT EXISTS "${path}")
        message(FATAL_ERROR "${path} is missing; rebuild with scripts/deps.sh win")
    endif()
    add_library(${target} STATIC IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES
        IMPORTED_LOCATION "${path}"
        INTERFACE_INCLUDE_DIRECTORIES "${_norva_inc}"
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_norva_inc}")
    if(ARGN)
        set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
    endif()
endfunction()

function(_norva_header_lib target)
    add_library(${target} INTERFACE IMPORTED GLOBAL)
    set_target_properties(${target} PROPERTIES
        INTERFACE_INCLUDE_DIRECTORIES "${_norva_hdr}"
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_norva_hdr}")
endfunction()

find_package(Threads REQUIRED)

# libsodium: static build, so its headers must not ask for dllimport.
_norva_static_lib(dep::sodium libsodium.a Threads::Threads)
set_property(TARGET dep::sodium APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

_norva_static_lib(dep::argon2 libargon2.a)

# OpenSSL: libssl needs libcrypto, libcrypto needs these system libraries.
_norva_static_lib(_norva_crypto libcrypto.a ws2_32 crypt32 bcrypt advapi32 user32 gdi32)
_norva_static_lib(dep::ssl libssl.a _norva_crypto)

_norva_static_lib(dep::zstd libzstd.a)

if(EXISTS "${_norva_lib}/libsharpyuv.a")
    _norva_static_lib(_norva_sharpyuv libsharpyuv.a)
    _norva_static_lib(dep::webp libwebp.a _norva_sharpyuv)
else()
    _norva_static_lib(dep::webp libwebp.a)
endif()

_norva_static_lib(dep::fmt libfmt.a)

_norva_static_lib(dep::glfw libglfw3.a opengl32 gdi32 user32 shell32)

# gtest was built with Win32 threading (gtest_disable_pthreads), which is
# also what its headers choose on Windows, so nothing extra to define here.
_norva_static_lib(dep::gtest libgtest.a)
_norva_static_lib(dep::gtest_main libgtest_main.a dep::gtest)
_norva_static_lib(dep::gmock libgmock.a dep::gtest)

_norva_header_lib(dep::asio)
set_target_properties(dep::asio PROPERTIES
    INTERFACE_COMPILE_DEFINITIONS "ASIO_STANDALONE;_WIN32_WINNT=0x0A00"
    INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

_norva_header_lib(dep::json)

_norva_header_lib(dep::tomlpp)
set_target_properties(dep::tomlpp PROPERTIES INTERFACE_COMPILE_DEFINITIONS "TOML_HEADER_ONLY=1")

unset(_norva_deps)

# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (POSIX thread
# model, so std::thread and friends are available).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DNORVA_WIN_DEPS="$(scripts/deps.sh win)" ...
#
# NORVA_WIN_DEPS is the directory printed by `scripts/deps.sh win` (it holds
# prefix/ with the static libraries and hdr/ with the header-only ones).
# Executables are linked fully static: no libgcc, libstdc++ or winpthread DLLs.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NORVA_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NORVA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NORVA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NORVA_MINGW_TRIPLE}-windres)
# Found by name: CMake cannot derive these from the -posix compiler names.
find_program(CMAKE_AR ${NORVA_MINGW_TRIPLE}-ar)
find_program(CMAKE_RANLIB ${NORVA_MINGW_TRIPLE}-ranlib)
find_program(CMAKE_OBJCOPY ${NORVA_MINGW_TRIPLE}-objcopy)
find_program(CMAKE_STRIP ${NORVA_MINGW_TRIPLE}-strip)

set(NORVA_WIN_DEPS "${NORVA_WIN_DEPS}" CACHE PATH
    "Windows dependency directory printed by scripts/deps.sh win")
# try_compile() projects read this file again; hand them the same value.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NORVA_WIN_DEPS)

# Look for headers, libraries and packages only in the mingw sysroot and the
# dependency prefix, never on the build machine; programs are the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${NORVA_MINGW_TRIPLE})
if(NORVA_WIN_DEPS)
    list(APPEND CMAKE_FIND_ROOT_PATH "${NORVA_WIN_DEPS}/prefix" "${NORVA_WIN_DEPS}/hdr")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_USE_PACKAGE_REGISTRY OFF)

# pkg-config, if anything asks it, sees only the dependency prefix.
if(NORVA_WIN_DEPS)
    set(ENV{PKG_CONFIG_LIBDIR} "${NORVA_WIN_DEPS}/prefix/lib/pkgconfig")
else()
    set(ENV{PKG_CONFIG_LIBDIR} "")
endif()
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

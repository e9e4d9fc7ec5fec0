# Dependencies of the native (Linux) build, from Debian's -dev packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

function(norva_pkg target pkg)
  pkg_check_modules(${target}_PC REQUIRED IMPORTED_TARGET ${pkg})
  add_library(dep::${target} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(dep::${target} INTERFACE PkgConfig::${target}_PC)
endfunction()

norva_pkg(sodium libsodium)
norva_pkg(zstd libzstd)
norva_pkg(webp libwebp)
norva_pkg(fmt fmt)
norva_pkg(glfw glfw3)
norva_pkg(x11 "x11;xext;xtst;xrandr")

find_library(NORVA_ARGON2_LIB argon2 REQUIRED)
add_library(dep::argon2 INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::argon2 INTERFACE ${NORVA_ARGON2_LIB})

find_package(OpenSSL REQUIRED)
add_library(dep::ssl INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::ssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)

find_package(GTest REQUIRED)
add_library(dep::gtest INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::gtest INTERFACE GTest::gtest)
add_library(dep::gtest_main INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::gtest_main INTERFACE GTest::gtest_main)
add_library(dep::gmock INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::gmock INTERFACE GTest::gmock)

add_library(dep::asio INTERFACE IMPORTED GLOBAL)
target_compile_definitions(dep::asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(dep::asio INTERFACE Threads::Threads)

find_package(nlohmann_json 3 REQUIRED)
add_library(dep::json INTERFACE IMPORTED GLOBAL)
target_link_libraries(dep::json INTERFACE nlohmann_json::nlohmann_json)

norva_pkg(tomlpp tomlplusplus)

if(NORVA_BENCH)
  find_package(benchmark REQUIRED)
endif()

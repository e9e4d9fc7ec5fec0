# Writes a C++ source holding files as byte arrays, at build time:
#   cmake -DOUT=<file.cpp> -DNAMESPACE=<ns> -DFILES="<sym>=<path>;..." -P embed_files.cmake
# Each file becomes `extern const unsigned char <sym>[]` with `<sym>_size`.
set(body "// Generated at build time by cmake/embed_files.cmake; do not edit.\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\n")
foreach(entry IN LISTS FILES)
    string(REPLACE "=" ";" parts "${entry}")
    list(GET parts 0 sym)
    list(GET parts 1 path)
    file(READ "${path}" hex HEX)
    string(LENGTH "${hex}" hex_len)
    math(EXPR size "${hex_len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
    string(APPEND body "extern const unsigned char ${sym}[] = {\n${bytes}\n};\nextern const std::size_t ${sym}_size = ${size};\n")
endforeach()
string(APPEND body "}\n")
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")

# Turns a file into a C++ source holding its bytes: cmake -DINPUT=<file> -DOUTPUT=<cpp> -DSYMBOL=<name>
# -P embed_file.cmake. The source defines `std::string_view app::<SYMBOL>()`.
file(READ "${INPUT}" content HEX)
string(LENGTH "${content}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
# Break the array into lines of 16 bytes so that compilers and editors stay comfortable.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){16})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} by cmake/embed_file.cmake; do not edit.\n"
"#include <cstddef>\n#include <string_view>\n\nnamespace app {\nnamespace {\n"
"const unsigned char kData[] = {\n${bytes}0x00};\n}  // namespace\n\n"
"std::string_view ${SYMBOL}() {\n"
"  return std::string_view(reinterpret_cast<const char*>(kData), ${size});\n}\n\n}  // namespace app\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")

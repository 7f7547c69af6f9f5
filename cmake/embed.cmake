# Writes OUT, a C++ source that defines `std::string_view FUNCTION()` in NAMESPACE returning the
# bytes of IN. Run with cmake -P at build time, so that a changed file is embedded again.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; do not edit.\n#include <string_view>\n\nnamespace ${NAMESPACE} {\n\nnamespace {\nconst unsigned char kData[] = {\n${bytes}0};\n}  // namespace\n\nstd::string_view ${FUNCTION}() {\n  return std::string_view(reinterpret_cast<const char*>(kData), ${size});\n}\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

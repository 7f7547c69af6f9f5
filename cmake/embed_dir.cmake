# Writes OUT, a C++ source that defines `std::vector<std::pair<std::string_view,
# std::string_view>> FUNCTION()` in NAMESPACE: every file below DIR as its path relative to
# DIR ("/" separators) and its bytes. Run with cmake -P at build time.
file(GLOB_RECURSE files RELATIVE "${DIR}" "${DIR}/*")
list(SORT files)
set(body "")
set(table "")
set(n 0)
foreach(rel IN LISTS files)
  file(READ "${DIR}/${rel}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char kFile${n}[] = {\n${bytes}0};\n")
  string(APPEND table "      {\"${rel}\", std::string_view(reinterpret_cast<const char*>(kFile${n}), ${size})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE "${OUT}.tmp"
"// Generated from ${DIR}; do not edit.\n#include <string_view>\n#include <utility>\n#include <vector>\n\nnamespace ${NAMESPACE} {\n\nnamespace {\n${body}}  // namespace\n\nstd::vector<std::pair<std::string_view, std::string_view>> ${FUNCTION}() {\n  return {\n${table}  };\n}\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

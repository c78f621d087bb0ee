# Script mode (cmake -P), run by lm_embed: writes OUT, a C++ source holding the
# bytes of each file of FILES ("Name=path|Name=path|...") in namespace NAMESPACE.
string(REPLACE "|" ";" files "${FILES}")
set(text "// Generated at build time from data files; do not edit.\n#include <cstddef>\n\nnamespace ${NAMESPACE} {\n")
foreach(entry IN LISTS files)
  string(REGEX MATCH "^[^=]*" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" path "${entry}")
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR size "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One line per 32 bytes keeps the source readable by tools.
  string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
  string(APPEND text "\n// ${path}\nextern const unsigned char ${name}_data[];\n"
         "const unsigned char ${name}_data[] = {\n${bytes}0x00};\n"
         "extern const std::size_t ${name}_size;\nconst std::size_t ${name}_size = ${size};\n")
endforeach()
string(APPEND text "\n}  // namespace ${NAMESPACE}\n")
file(WRITE "${OUT}.tmp" "${text}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")

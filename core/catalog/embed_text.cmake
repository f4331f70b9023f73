# cmake -DINPUT=file -DOUTPUT=file.cpp -DFUNCTION=name -P embed_text.cmake
# Writes a C++ source whose function nolt_catalog::embedded::<FUNCTION>()
# returns the bytes of INPUT, unchanged, as a std::string_view. NAMESPACE
# (default nolt_catalog::embedded) names another namespace for the function.
if(NOT NAMESPACE)
  set(NAMESPACE nolt_catalog::embedded)
endif()
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include <string_view>\n\n"
"namespace ${NAMESPACE} {\n"
"namespace {\n"
"// One extra zero byte keeps the array non-empty for an empty input.\n"
"const unsigned char kBytes[] = {\n${bytes}0x00};\n"
"}  // namespace\n\n"
"std::string_view ${FUNCTION}() {\n"
"  return {reinterpret_cast<const char*>(kBytes), sizeof(kBytes) - 1};\n"
"}\n\n"
"}  // namespace ${NAMESPACE}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

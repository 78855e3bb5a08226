# Writes OUTPUT, a C++ header holding the bytes of INPUT as the
# std::string_view NAME in namespace natjoin, so that the tool carries a file
# of the project's tree wherever it is installed:
#   cmake -DINPUT=FILE -DOUTPUT=HEADER -DNAME=IDENTIFIER -P embed_text.cmake
# Every byte is written as a \x escape, in literals of 32 bytes each, so that
# no byte of the file can end or change the literal.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR length "${hex_length} / 2")
set(lines "")
set(at 0)
while(at LESS hex_length)
  string(SUBSTRING "${hex}" ${at} 64 chunk)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" chunk "${chunk}")
  string(APPEND lines "    \"${chunk}\"\n")
  math(EXPR at "${at} + 64")
endwhile()
get_filename_component(source_name "${INPUT}" NAME)
set(text "// Made by cmake/embed_text.cmake from ${source_name}: edit that file instead.\n")
string(APPEND text "#pragma once\n\n#include <string_view>\n\nnamespace natjoin {\n\n")
string(APPEND text "inline constexpr std::string_view ${NAME}(\n${lines}    , ${length});\n\n")
string(APPEND text "}  // namespace natjoin\n")
# Written only when it changes, so that an unchanged file rebuilds nothing.
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT "${text}" @ONLY)

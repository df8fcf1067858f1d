# Writes a C++ source defining a NUL-terminated char array with the bytes of
# a file, and its size: cmake -DINPUT=f -DOUTPUT=f.cc -DNAME=kName
# -DNAMESPACE=ns -P embed.cmake. Without INPUT, a placeholder text.
if(INPUT AND EXISTS "${INPUT}")
  file(READ "${INPUT}" hex HEX)
else()
  set(placeholder "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Dataset</title></head>\n<body><p>The dataset page is not part of this build.</p></body></html>\n")
  string(HEX "${placeholder}" hex)
endif()
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by embed.cmake; do not edit.\n#include <cstddef>\nnamespace ${NAMESPACE} {\nextern const char ${NAME}[];\nextern const std::size_t ${NAME}Size;\nconst char ${NAME}[] = {\n${bytes}'\\0'};\nconst std::size_t ${NAME}Size = ${size};\n}\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.tmp" "${OUTPUT}")
file(REMOVE "${OUTPUT}.tmp")

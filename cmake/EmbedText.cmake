# Writes INPUT's text into OUTPUT as a C++ string constant SYMBOL in namespace NAMESPACE.
file(READ "${INPUT}" content)
string(FIND "${content}" ")QRV\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw-string delimiter")
endif()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\nnamespace ${NAMESPACE} {\nextern const char ${SYMBOL}[];\nconst char ${SYMBOL}[] = R\"QRV(${content})QRV\";\n}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")

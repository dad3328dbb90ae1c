# Generates the simple case folding table (the C and S entries of the
# Unicode CaseFolding.txt) as a sorted C++ array.
#   cmake -DINPUT=CaseFolding.txt -DOUTPUT=casefold_table.inc -P gen_casefold.cmake
file(STRINGS "${INPUT}" lines REGEX "^[0-9A-F]+; [CS]; [0-9A-F]+;")
set(body "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^([0-9A-F]+); [CS]; ([0-9A-F]+);.*$" "{0x\\1, 0x\\2}," entry "${line}")
  string(APPEND body "    ${entry}\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT}; do not edit.\n${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)

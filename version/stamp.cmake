# Writes the build's revision and date into OUT from IN. Runs at every build
# (the date changes each time), so only the tiny generated unit recompiles.
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse --short=7 HEAD
  OUTPUT_VARIABLE MORRA_GIT_VERSION
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET
  RESULT_VARIABLE git_result)
if(NOT git_result EQUAL 0 OR NOT MORRA_GIT_VERSION MATCHES "^[0-9a-f]+$")
  set(MORRA_GIT_VERSION "0000000")
endif()
string(SUBSTRING "${MORRA_GIT_VERSION}" 0 7 MORRA_GIT_VERSION)
execute_process(
  COMMAND date
  OUTPUT_VARIABLE MORRA_BUILD_DATE
  OUTPUT_STRIP_TRAILING_WHITESPACE
  ERROR_QUIET)
string(REPLACE "\\" "\\\\" MORRA_BUILD_DATE "${MORRA_BUILD_DATE}")
string(REPLACE "\"" "\\\"" MORRA_BUILD_DATE "${MORRA_BUILD_DATE}")
configure_file("${IN}" "${OUT}" @ONLY)

# Fails when a translated text of the driver or host sources is missing from
# the catalog template. Usage:
#   cmake -DXGETTEXT=.. -DMSGCMP=.. -DSOURCE_DIR=.. -DPOT=.. -DWORK_DIR=.. -P check_pot.cmake
set(_extracted "${WORK_DIR}/extracted-for-check.pot")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DXGETTEXT=${XGETTEXT} -DSOURCE_DIR=${SOURCE_DIR}
          -DOUTPUT=${_extracted} -P "${SOURCE_DIR}/po/extract.cmake"
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "extracting the source texts failed")
endif()
# Every message of the sources must be in the template (its msgstr is empty there).
execute_process(
  COMMAND "${MSGCMP}" --use-untranslated "${POT}" "${_extracted}"
  RESULT_VARIABLE _rc ERROR_VARIABLE _err)
string(REGEX REPLACE "[^\n]*warning: this message is not used\n" "" _missing "${_err}")
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "texts of the sources missing from ${POT}:\n${_missing}")
endif()

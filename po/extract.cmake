# Extracts every translated text of the driver and host sources (the host
# library and biohost; keywords _, N_ and the gettext family) into OUTPUT. Usage:
#   cmake -DXGETTEXT=xgettext -DSOURCE_DIR=<repo> -DOUTPUT=<file.pot> -P extract.cmake
file(GLOB _sources "${SOURCE_DIR}/driver/*.cpp" "${SOURCE_DIR}/driver/community/*.cpp"
     "${SOURCE_DIR}/host/src/*.cpp")
list(SORT _sources)
execute_process(
  COMMAND "${XGETTEXT}" --language=C++ --from-code=UTF-8 --keyword=_ --keyword=N_ --keyword=dgettext:2
          --package-name=vurosfm03 --force-po -o "${OUTPUT}" ${_sources}
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "xgettext failed (${_rc})")
endif()

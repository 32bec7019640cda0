# cmake -DUNIT=... -DBINARY=... -DWEB=... -DWORK=... -P verify_unit.cmake
# Checks the systemd unit with `systemd-analyze verify`, its paths pointed at this build (verify
# wants the program to exist). Any message from it fails the test: it reports a bad setting as a
# warning and still exits 0.
file(READ ${UNIT} unit)
string(REPLACE "/usr/local/bin/nubo-server" "${BINARY}" unit "${unit}")
string(REPLACE "/usr/local/share/nubo/web" "${WEB}" unit "${unit}")
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/nubo-server.service "${unit}")
execute_process(COMMAND systemd-analyze verify ${WORK}/nubo-server.service
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "systemd-analyze verify (status ${status}):\n${out}${err}")
endif()

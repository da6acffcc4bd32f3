# The demo's session prints the expected table on a simulated board, and its one call with no
# board ends with the not-found line and status 1.
execute_process(COMMAND ${SIM} -- ${HOST} ${LIBRARY}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ ${EXPECTED} expected)
if(NOT status EQUAL 0 OR NOT out STREQUAL expected OR NOT err STREQUAL "")
    message(FATAL_ERROR "session: status ${status}, stderr [${err}], stdout:\n${out}\n"
                        "expected status 0, no stderr, stdout:\n${expected}")
endif()

execute_process(COMMAND ${SIM} --boards 0 -- ${HOST} ${LIBRARY} read_all_port 0
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(line "Could not find USB device \"Kestrova32 DAQ\" with vid=0x16c0 pid=0x5dc\n")
if(NOT status EQUAL 1 OR NOT out STREQUAL "read_all_port(0)\n" OR NOT err STREQUAL line)
    message(FATAL_ERROR "no board: status ${status}, stdout [${out}], stderr [${err}]")
endif()

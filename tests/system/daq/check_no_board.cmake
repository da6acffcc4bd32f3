# The real library against the real libusb on a machine without the board: the operation
# ends the process with status 1, printing the not-found line unless it is avr or read_analog.
execute_process(COMMAND ${HOST} ${OPERATION} 5 200
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(OPERATION STREQUAL "avr" OR OPERATION STREQUAL "read_analog")
    set(expected "")
else()
    set(expected "Could not find USB device \"Kestrova32 DAQ\" with vid=0x16c0 pid=0x5dc\n")
endif()
if(NOT status EQUAL 1 OR NOT out STREQUAL "" OR NOT err STREQUAL expected)
    message(FATAL_ERROR "status ${status}, stdout [${out}], stderr [${err}]; expected status 1, "
                        "no stdout, stderr [${expected}]")
endif()

# Included by the PE checks: sets `dump` to what `OBJDUMP -p IMAGE` prints and starts
# `problems` with a line if the image is not of the PE format FORMAT (pei-i386 or pei-x86-64).
execute_process(COMMAND ${OBJDUMP} -p ${IMAGE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${IMAGE} failed")
endif()
set(problems "")
if(NOT dump MATCHES "file format ${FORMAT}\n")
    string(REGEX MATCH "file format [^\n]*" format "${dump}")
    string(APPEND problems "${format}, expected ${FORMAT}\n")
endif()

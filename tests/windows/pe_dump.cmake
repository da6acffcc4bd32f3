# Included by the PE checks, with IMAGE and FORMAT set. Sets
# - `dump`: what `OBJDUMP -p IMAGE` prints;
# - `problems`: a line if the image is not of the PE format FORMAT (pei-i386 or pei-x86-64);
# - `export_entries`: the export name table's entries, "[INDEX] NAME" (INDEX counts from the
#   ordinal base);
# - `SYSTEM_DLL`: the pattern of a lower-cased DLL name of Windows or of its C runtime
#   (msvcrt or the universal CRT): what a binary of ours may import besides its own DLLs.
execute_process(COMMAND ${OBJDUMP} -p ${IMAGE} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${IMAGE} failed")
endif()
set(problems "")
if(NOT dump MATCHES "file format ${FORMAT}\n")
    string(REGEX MATCH "file format [^\n]*" format "${dump}")
    string(APPEND problems "${format}, expected ${FORMAT}\n")
endif()

string(REGEX MATCH "\n\\[Ordinal/Name Pointer\\] Table\n(\t[^\n]+\n)*" name_table "${dump}")
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^\n]+" export_entries "${name_table}")

set(SYSTEM_DLL "^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\\.dll$")

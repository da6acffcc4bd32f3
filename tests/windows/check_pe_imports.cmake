# The DLLs a Windows program or DLL of ours imports, and the names it exports, as objdump -p
# reads them:
# - the file is a PE image of the build's width (FORMAT: pei-i386 or pei-x86-64);
# - it imports every DLL of IMPORTS and otherwise only KERNEL32.dll and the C runtime, so it
#   runs with nothing installed but those DLLs (the runtime is linked in statically);
# - with EXPORTS_DEF, it exports exactly the functions listed in that .def file, by name.
cmake_minimum_required(VERSION 3.16)
set(IMAGE ${FILE})
include(${CMAKE_CURRENT_LIST_DIR}/pe_dump.cmake)

string(REGEX MATCHALL "\tDLL Name: [^\n]+" names "${dump}")
list(TRANSFORM names REPLACE "\tDLL Name: " "")
string(TOLOWER "${names}" imported)
string(TOLOWER "${IMPORTS}" required)
foreach(dll IN LISTS required)
    if(NOT dll IN_LIST imported)
        string(APPEND problems "does not import ${dll}\n")
    endif()
endforeach()
foreach(dll IN LISTS imported)
    if(NOT dll IN_LIST required AND
       NOT dll MATCHES "${SYSTEM_DLL}")
        string(APPEND problems "imports ${dll}: neither ours nor a system DLL\n")
    endif()
endforeach()

if(EXPORTS_DEF)
    file(STRINGS ${EXPORTS_DEF} expected REGEX "^[ \t]+[a-z_]+")
    list(TRANSFORM expected STRIP)
    set(entries ${export_entries})
    list(TRANSFORM entries REPLACE "\t\\[ *[0-9]+\\] " "")
    if(NOT entries STREQUAL expected)
        string(APPEND problems "exports [${entries}], expected [${expected}]\n")
    endif()
endif()

if(problems)
    message(FATAL_ERROR "${FILE}:\n${problems}")
endif()
list(JOIN names ", " imports)
message(STATUS "${FILE}: ${FORMAT}, imports ${imports}")

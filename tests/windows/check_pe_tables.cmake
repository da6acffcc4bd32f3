# The export table and the import list of KestrovaDAQ.dll, as objdump -p reads them:
# - the file is a PE image of the build's width (FORMAT: pei-i386 or pei-x86-64);
# - exports: module name MODULE (KestrovaDAQ.dll unless given), exactly the names and ordinals
#   of DEF, undecorated,
#   no export without a name;
# - imports: libusb0.dll by name and only the functions of LIBUSB0_DEF; otherwise only
#   KERNEL32.dll and the C runtime (msvcrt.dll or the universal CRT), so that the DLL loads
#   where nothing but libusb0.dll is beside it.
cmake_minimum_required(VERSION 3.16)
if(NOT MODULE)
    set(MODULE KestrovaDAQ.dll)
endif()
set(IMAGE ${DLL})
include(${CMAKE_CURRENT_LIST_DIR}/pe_dump.cmake)

# Exports. The name table lists "[index] name", the index counting from the ordinal base.
string(REGEX MATCH "\nName[ \t]+[0-9a-f]+ ([^\n]*)\n" _ "${dump}")
set(module "${CMAKE_MATCH_1}")
string(REGEX MATCH "\nOrdinal Base[ \t]+([0-9]+)\n" _ "${dump}")
set(base "${CMAKE_MATCH_1}")
string(REGEX MATCH "\n\tExport Address Table[ \t]+([0-9a-f]+)\n" _ "${dump}")
set(address_count "${CMAKE_MATCH_1}")
if(NOT module OR base STREQUAL "" OR NOT address_count OR NOT export_entries)
    message(FATAL_ERROR "no export table found in:\n${dump}")
endif()
set(exported "")
foreach(entry IN LISTS export_entries)
    string(REGEX MATCH "\\[ *([0-9]+)\\] (.+)" _ "${entry}")
    math(EXPR ordinal "${base} + ${CMAKE_MATCH_1}")
    list(APPEND exported "${CMAKE_MATCH_2} @${ordinal}")
endforeach()

file(STRINGS ${DEF} expected REGEX "^[ \t]+[^ \t;]+ @[0-9]+")
list(TRANSFORM expected STRIP)
list(LENGTH expected expected_count)
math(EXPR address_count "0x${address_count}")

if(NOT module STREQUAL MODULE)
    string(APPEND problems "module name is ${module}, not ${MODULE}\n")
endif()
if(NOT exported STREQUAL expected)
    list(JOIN exported ", " got)
    list(JOIN expected ", " want)
    string(APPEND problems "exports in name order: ${got}\n  expected: ${want}\n")
endif()
if(NOT address_count EQUAL expected_count)
    string(APPEND problems "${address_count} exported addresses for ${expected_count} names\n")
endif()

# Imports: one block per DLL, its member lines "\t<vma>\t <hint>  <name>".
file(STRINGS ${LIBUSB0_DEF} libusb_functions REGEX "^[ \t]+[a-z_]+$")
list(TRANSFORM libusb_functions STRIP)
string(REGEX MATCHALL "\tDLL Name: [^\n]+\n([^\n]+\n)*" blocks "${dump}")
set(imported_dlls "")
foreach(block IN LISTS blocks)
    string(REGEX MATCH "DLL Name: ([^\n]+)" _ "${block}")
    set(dll "${CMAKE_MATCH_1}")
    list(APPEND imported_dlls "${dll}")
    string(TOLOWER "${dll}" dll_lower)
    if(dll_lower STREQUAL "libusb0.dll")
        string(REGEX MATCHALL "\n\t[0-9a-f]+\t +[0-9]+  [^\n]+" members "${block}")
        string(REGEX MATCHALL "\n\t[^\n]+" lines "${block}")
        list(LENGTH members member_count)
        list(LENGTH lines line_count)
        math(EXPR line_count "${line_count} - 1") # the column header
        if(NOT member_count EQUAL line_count)
            string(APPEND problems "libusb0.dll: an import that is not by name:\n${block}")
        endif()
        foreach(member IN LISTS members)
            string(REGEX MATCH "\t +[0-9]+  ([^\n]+)$" _ "${member}")
            if(NOT CMAKE_MATCH_1 IN_LIST libusb_functions)
                string(APPEND problems "imports ${CMAKE_MATCH_1} from libusb0.dll, "
                                       "which is not in ${LIBUSB0_DEF}\n")
            endif()
        endforeach()
    elseif(NOT dll_lower MATCHES "${SYSTEM_DLL}")
        string(APPEND problems "imports ${dll}: not a system DLL\n")
    endif()
endforeach()
string(TOLOWER "${imported_dlls}" imported_lower)
if(NOT "libusb0.dll" IN_LIST imported_lower)
    string(APPEND problems "does not import libusb0.dll (imports: ${imported_dlls})\n")
endif()

if(problems)
    message(FATAL_ERROR "${DLL}:\n${problems}")
endif()
list(JOIN imported_dlls ", " imports)
message(STATUS "${expected_count} exports under ordinals ${base}.., as in ${DEF}; imports ${imports}")

# Each width has its own PE format and its own Wine loader; a missing loader makes the Wine
# tests fail, not vanish.
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(pe_format pei-x86-64)
    find_program(KESTROVA_WINE NAMES wine64 PATHS /usr/lib/wine)
else()
    set(pe_format pei-i386)
    find_program(KESTROVA_WINE NAMES wine)
endif()

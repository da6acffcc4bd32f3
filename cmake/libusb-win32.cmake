# libusb-win32 for the Windows build: defines LIBUSB_INCLUDE_DIRS and LIBUSB_WIN32_LIBRARY
# (the import library for libusb0.dll).
#
# With LIBUSB_WIN32_ROOT pointing at a libusb-win32 SDK, its include/lusb0_usb.h and its import
# library are used. Without it, our own declarations in src/libusb-win32/lusb0_usb.h are, and
# the import library is generated from src/libusb-win32/libusb0.def (the functions we call):
# then the build needs nothing but the compiler, and libusb0.dll only at run time.
set(LIBUSB_WIN32_ROOT "" CACHE PATH "libusb-win32 SDK folder; empty: use our own declarations")
set(LIBUSB0_DEF ${PROJECT_SOURCE_DIR}/src/libusb-win32/libusb0.def)

if(LIBUSB_WIN32_ROOT)
    find_path(LIBUSB_INCLUDE_DIRS lusb0_usb.h PATHS ${LIBUSB_WIN32_ROOT}/include
        NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(sdk_library_dirs lib/msvc_x64 lib)
    else()
        set(sdk_library_dirs lib/gcc lib/msvc lib)
    endif()
    find_library(LIBUSB_WIN32_LIBRARY NAMES usb libusb libusb0
        PATHS ${LIBUSB_WIN32_ROOT} PATH_SUFFIXES ${sdk_library_dirs}
        NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT LIBUSB_INCLUDE_DIRS OR NOT LIBUSB_WIN32_LIBRARY)
        message(FATAL_ERROR "LIBUSB_WIN32_ROOT=${LIBUSB_WIN32_ROOT}: no include/lusb0_usb.h or "
                            "import library found; set LIBUSB_WIN32_LIBRARY to the import library")
    endif()
    add_custom_target(libusb0_import)
    return()
endif()

set(LIBUSB_INCLUDE_DIRS ${PROJECT_SOURCE_DIR}/src/libusb-win32)
if(MSVC)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(machine X64)
    else()
        set(machine X86)
    endif()
    set(LIBUSB_WIN32_LIBRARY ${CMAKE_BINARY_DIR}/libusb0.lib)
    add_custom_command(OUTPUT ${LIBUSB_WIN32_LIBRARY}
        COMMAND ${CMAKE_AR} /nologo /def:${LIBUSB0_DEF} /machine:${machine}
                /out:${LIBUSB_WIN32_LIBRARY}
        DEPENDS ${LIBUSB0_DEF} VERBATIM)
else()
    set(LIBUSB_WIN32_LIBRARY ${CMAKE_BINARY_DIR}/libusb0.dll.a)
    add_custom_command(OUTPUT ${LIBUSB_WIN32_LIBRARY}
        COMMAND ${CMAKE_DLLTOOL} -d ${LIBUSB0_DEF} -l ${LIBUSB_WIN32_LIBRARY} -D libusb0.dll
        DEPENDS ${LIBUSB0_DEF} VERBATIM)
endif()
add_custom_target(libusb0_import DEPENDS ${LIBUSB_WIN32_LIBRARY})

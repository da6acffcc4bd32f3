# The Windows DLL: KestrovaDAQ.dll and its import library, exporting exactly the names and
# ordinals of src/KestrovaDAQ.def (cdecl, undecorated) and importing only libusb0.dll,
# KestrovaBoard.dll (the bus lock of both libraries) and system DLLs. Included by the
# top-level CMakeLists.txt after kestrova_objects.
add_library(KestrovaDAQ SHARED $<TARGET_OBJECTS:kestrova_objects> src/dllmain.cpp ${KESTROVA_DEF})
add_library(KestrovaDAQ::KestrovaDAQ ALIAS KestrovaDAQ) # as find_package names it
target_include_directories(KestrovaDAQ PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_link_libraries(KestrovaDAQ PRIVATE kestrova_core KestrovaBoard ${LIBUSB_WIN32_LIBRARY})
add_dependencies(KestrovaDAQ libusb0_import)
# KestrovaDAQ.dll with libKestrovaDAQ.dll.a (MinGW) or KestrovaDAQ.lib (MSVC) beside it.
set_target_properties(KestrovaDAQ PROPERTIES PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

kestrova_version_resource(KestrovaDAQ "KestrovaDAQ: drives a Kestrova32 DAQ USB board")

# kestrova.exe, the command-line tool, beside the DLLs; it imports KestrovaDAQ.dll and
# KestrovaBoard.dll like any host.
add_subdirectory(tools)
kestrova_version_resource(kestrova "kestrova: command-line tool for a Kestrova32 DAQ board")

# The simulated board for Windows hosts: simulator/libusb0.dll.
add_subdirectory(sim)
kestrova_version_resource(libusb0_simulated "libusb0.dll with simulated Kestrova32 DAQ boards")

if(MINGW)
    # Release binaries without the symbols and debug information of the static runtime.
    foreach(target KestrovaDAQ kestrova libusb0_simulated)
        target_link_options(${target} PRIVATE $<$<CONFIG:Release>:-s>)
    endforeach()
endif()

# cmake --install: the DLL, its import library, the .def, the tool and the Python binding.
add_subdirectory(bindings/python)
add_subdirectory(packaging)

# The tests run from a MinGW cross build, under Wine.
if(KESTROVA_BUILD_TESTS AND MINGW)
    enable_testing()
    add_subdirectory(tests/windows)
endif()

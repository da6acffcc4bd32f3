# The Windows DLL: KestrovaDAQ.dll and its import library, exporting exactly the names and
# ordinals of src/KestrovaDAQ.def (cdecl, undecorated) and importing only libusb0.dll and
# system DLLs. Included by the top-level CMakeLists.txt after kestrova_objects.
add_library(KestrovaDAQ SHARED $<TARGET_OBJECTS:kestrova_objects> src/dllmain.cpp ${KESTROVA_DEF})
target_include_directories(KestrovaDAQ PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
target_link_libraries(KestrovaDAQ PRIVATE ${LIBUSB_WIN32_LIBRARY})
add_dependencies(KestrovaDAQ libusb0_import)
# KestrovaDAQ.dll with libKestrovaDAQ.dll.a (MinGW) or KestrovaDAQ.lib (MSVC) beside it.
set_target_properties(KestrovaDAQ PROPERTIES PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
if(MINGW)
    # A release DLL without the symbols and debug information of the static runtime.
    target_link_options(KestrovaDAQ PRIVATE $<$<CONFIG:Release>:-s>)
endif()

# cmake --install: the DLL, its import library, the .def and the Python binding.
add_subdirectory(bindings/python)
add_subdirectory(packaging)

# The tests run from a MinGW cross build, under Wine.
if(KESTROVA_BUILD_TESTS AND MINGW)
    enable_testing()
    add_subdirectory(tests/windows)
endif()

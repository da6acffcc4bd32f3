# KestrovaBoard, the handle-based library beside KestrovaDAQ: libKestrovaBoard.so.1 on Linux,
# KestrovaBoard.dll on Windows. Built from board.cpp and the device search of opendevice.cpp;
# its exported names are listed once, in src/KestrovaBoard.def (the export table on Windows,
# the version script elsewhere). Included by the top-level CMakeLists.txt.
set(KESTROVA_BOARD_DEF ${PROJECT_SOURCE_DIR}/src/KestrovaBoard.def)
kestrova_def_exports(${KESTROVA_BOARD_DEF} KESTROVA_BOARD_EXPORTS)

# The library's code, compiled once: into the shared library, and into the unit tests
# against the in-memory libusb stand-in.
add_library(kestrova_board_objects OBJECT src/board.cpp src/opendevice.cpp src/scan.cpp src/scan_linux.cpp src/scan_windows.cpp)
target_include_directories(kestrova_board_objects PUBLIC include src ${LIBUSB_INCLUDE_DIRS})
target_compile_definitions(kestrova_board_objects PRIVATE KESTROVA_BOARD_BUILDING)
set_target_properties(kestrova_board_objects PROPERTIES
    POSITION_INDEPENDENT_CODE ON
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)

add_library(KestrovaBoard SHARED $<TARGET_OBJECTS:kestrova_board_objects>)
target_include_directories(KestrovaBoard PUBLIC
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
if(WIN32)
    target_sources(KestrovaBoard PRIVATE src/dllmain.cpp ${KESTROVA_BOARD_DEF})
    target_link_libraries(KestrovaBoard PRIVATE ${LIBUSB_WIN32_LIBRARY})
    add_dependencies(KestrovaBoard libusb0_import)
    set_target_properties(KestrovaBoard PROPERTIES PREFIX ""
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    kestrova_version_resource(KestrovaBoard
        "KestrovaBoard: Kestrova32 DAQ USB boards through an open handle")
    if(MINGW)
        target_link_options(KestrovaBoard PRIVATE $<$<CONFIG:Release>:-s>)
    endif()
else()
    target_link_libraries(KestrovaBoard PRIVATE PkgConfig::LIBUSB Threads::Threads)
    kestrova_export_only(KestrovaBoard ${KESTROVA_BOARD_EXPORTS})
    target_link_options(KestrovaBoard PRIVATE -Wl,--no-undefined)
    # libKestrovaBoard.so.1: the major version changes only when the API does.
    set_target_properties(KestrovaBoard PROPERTIES VERSION 1.0.0 SOVERSION 1)
endif()

if(KESTROVA_BUILD_TESTS AND (NOT WIN32 OR MINGW))
    enable_testing()
    add_subdirectory(tests/board)
endif()

# cmake --install: the library (with its import library and .def on Windows) and its header.
include(GNUInstallDirs)
install(TARGETS KestrovaBoard
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kestrova_board.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
    install(FILES ${KESTROVA_BOARD_DEF} DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

# Windows build settings, before any target is made.

# The runtime goes into every module (the DLL, the test doubles, the test host), so that the
# DLL loads next to libusb0.dll alone and imports nothing but libusb0.dll and system DLLs.
if(MINGW)
    add_link_options(-static) # libgcc, libstdc++ and winpthread
endif()
set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>") # MSVC: /MT, no vcruntime DLL

include(${CMAKE_CURRENT_LIST_DIR}/libusb-win32.cmake)

# A version resource for a DLL or program of ours: the file version from the CMake project,
# the product name KestrovaDAQ and a description of the file.
enable_language(RC)
function(kestrova_version_resource target description)
    get_target_property(type ${target} TYPE)
    get_target_property(output_name ${target} OUTPUT_NAME)
    if(NOT output_name)
        set(output_name ${target})
    endif()
    if(type STREQUAL "EXECUTABLE")
        set(resource_file_type VFT_APP)
        set(resource_file_name ${output_name}.exe)
    else()
        set(resource_file_type VFT_DLL)
        set(resource_file_name ${output_name}.dll)
    endif()
    set(resource_description "${description}")
    set(resource ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${resource} @ONLY)
    target_sources(${target} PRIVATE ${resource})
endfunction()

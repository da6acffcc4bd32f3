# Windows build settings, before any target is made.

# The runtime goes into every module (the DLL, the test doubles, the test host), so that the
# DLL loads next to libusb0.dll alone and imports nothing but libusb0.dll and system DLLs.
if(MINGW)
    add_link_options(-static) # libgcc, libstdc++ and winpthread
endif()
set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>") # MSVC: /MT, no vcruntime DLL

include(${CMAKE_CURRENT_LIST_DIR}/libusb-win32.cmake)

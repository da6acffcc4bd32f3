# Shared part of the MinGW-w64 toolchain files; they set KESTROVA_MINGW_TRIPLE first.
#
# The compilers are the POSIX thread-model variants (both come with the Debian packages
# g++-mingw-w64-i686 and g++-mingw-w64-x86-64): their libstdc++ has std::mutex and
# std::thread, which the test doubles use. Everything is linked statically, so no MinGW
# runtime DLL is ever needed next to a program or the library.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KESTROVA_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTROVA_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTROVA_MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${KESTROVA_MINGW_TRIPLE}-dlltool)

# Libraries and headers come from the cross environment, programs (Wine) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KESTROVA_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The optional parts of the build and the Debian packages each needs. A plain configure needs
# only a C++ compiler, cmake, pkg-config and libusb-dev and builds the library and the CLI.
# Each part's option is AUTO, ON or OFF: AUTO (the default) builds the part when its packages
# are installed and otherwise leaves it out with one message naming them; ON makes a missing
# package a configure error; OFF leaves the part out silently. Afterwards each option is a
# plain ON or OFF for the CMake files that test it.
#
#   KESTROVA_BUILD_TESTS       GoogleTest (libgtest-dev libgmock-dev); the tests that run
#                              Python also need python3 (KESTROVA_PYTHON_TESTS)
#   KESTROVA_BUILD_SIM         kestrova-sim: umockdev libumockdev-dev (Linux only)
#   KESTROVA_BUILD_USBREDIR    kestrova-usbredir and the virtual machine test's guest host:
#                              libusbredirparser-dev (Linux only)
#   KESTROVA_BUILD_BENCHMARKS  Google Benchmark (libbenchmark-dev)
#   KESTROVA_SYSTEMD_NOTIFY    `kestrova record` tells systemd that it is ready and alive
#                              (sd_notify), and its unit kestrova-record@.service is
#                              installed: libsystemd-dev (Linux only)
#   KESTROVA_BUILD_HDF5        the HDF5 format of kestrova record (--format h5): libhdf5-dev;
#                              without it that format only names the package
#   KESTROVA_FUZZ              clang with libFuzzer (clang-14 libclang-rt-14-dev) and the tests;
#                              OFF unless asked for, since it also needs CC=clang CXX=clang++

function(kestrova_part_option option default what)
    set(${option} ${default} CACHE STRING "${what}: AUTO (if its packages are installed), ON or OFF")
    set_property(CACHE ${option} PROPERTY STRINGS AUTO ON OFF)
endfunction()

# Sets RESULT to ON or OFF from what the user asked for in the cache entry OPTION and whether
# the part's packages were found (the variable named FOUND_VAR); PACKAGES are the Debian
# packages of the part.
function(kestrova_resolve_part result option what found_var)
    list(JOIN ARGN " " packages)
    string(TOUPPER "$CACHE{${option}}" request)
    if(request MATCHES "^(ON|YES|TRUE|Y|1)$")
        if(NOT ${found_var})
            message(FATAL_ERROR "${option}=ON, but the Debian package(s) ${packages} for "
                                "${what} are not all installed: install them, or configure "
                                "without ${option}")
        endif()
        set(value ON)
    elseif(request MATCHES "^(OFF|NO|FALSE|N|0)$")
        set(value OFF)
    elseif(request STREQUAL "AUTO")
        if(${found_var})
            set(value ON)
        else()
            message(STATUS "Leaving out ${what}: missing Debian package(s) ${packages}. "
                           "Install them, or pass -D${option}=OFF.")
            set(value OFF)
        endif()
    else()
        message(FATAL_ERROR "${option} is '$CACHE{${option}}': use AUTO, ON or OFF")
    endif()
    set(${result} ${value} PARENT_SCOPE)
endfunction()

kestrova_part_option(KESTROVA_BUILD_TESTS AUTO "Build the tests")
kestrova_part_option(KESTROVA_BUILD_SIM AUTO "Build kestrova-sim, the simulated board")
kestrova_part_option(KESTROVA_BUILD_USBREDIR AUTO "Build kestrova-usbredir, boards for a virtual machine")
kestrova_part_option(KESTROVA_BUILD_BENCHMARKS AUTO "Build the benchmarks")
kestrova_part_option(KESTROVA_SYSTEMD_NOTIFY AUTO "kestrova record as a systemd service")
kestrova_part_option(KESTROVA_BUILD_HDF5 AUTO "Build the HDF5 format of kestrova record")
kestrova_part_option(KESTROVA_FUZZ OFF "Build the libFuzzer targets in fuzz/ (clang only)")

if(WIN32)
    # The Windows tests need no package at configure time (they run under Wine); the
    # simulator and the benchmarks are Linux programs.
    set(found_gtest TRUE)
    set(found_umockdev FALSE)
    set(found_benchmark FALSE)
    set(found_usbredirparser FALSE)
    set(found_libsystemd FALSE)
    set(found_hdf5 FALSE) # kestrova record runs on Linux only
else()
    find_package(GTest QUIET)
    set(found_gtest ${GTest_FOUND})
    # The headers and library come with libumockdev-dev, the preload library that puts the
    # test bed under a program with umockdev.
    pkg_check_modules(UMOCKDEV QUIET IMPORTED_TARGET umockdev-1.0)
    find_library(KESTROVA_UMOCKDEV_PRELOAD libumockdev-preload.so.0)
    set(found_umockdev FALSE)
    if(UMOCKDEV_FOUND AND KESTROVA_UMOCKDEV_PRELOAD)
        set(found_umockdev TRUE)
    endif()
    find_package(benchmark QUIET)
    set(found_benchmark ${benchmark_FOUND})
    pkg_check_modules(USBREDIRPARSER QUIET IMPORTED_TARGET GLOBAL libusbredirparser-0.5)
    set(found_usbredirparser ${USBREDIRPARSER_FOUND})
    pkg_check_modules(LIBSYSTEMD QUIET IMPORTED_TARGET GLOBAL libsystemd)
    set(found_libsystemd ${LIBSYSTEMD_FOUND})
    # Debian's hdf5.pc is the serial library's.
    pkg_check_modules(HDF5 QUIET IMPORTED_TARGET GLOBAL hdf5)
    set(found_hdf5 ${HDF5_FOUND})
endif()

kestrova_resolve_part(KESTROVA_BUILD_TESTS KESTROVA_BUILD_TESTS "the tests" found_gtest
    libgtest-dev libgmock-dev)
kestrova_resolve_part(KESTROVA_BUILD_SIM KESTROVA_BUILD_SIM "the simulator (kestrova-sim)"
    found_umockdev umockdev libumockdev-dev)
kestrova_resolve_part(KESTROVA_BUILD_USBREDIR KESTROVA_BUILD_USBREDIR
    "kestrova-usbredir (boards for a virtual machine)" found_usbredirparser libusbredirparser-dev)
kestrova_resolve_part(KESTROVA_BUILD_BENCHMARKS KESTROVA_BUILD_BENCHMARKS "the benchmarks"
    found_benchmark libbenchmark-dev)
kestrova_resolve_part(KESTROVA_SYSTEMD_NOTIFY KESTROVA_SYSTEMD_NOTIFY
    "the recorder's systemd service (sd_notify, kestrova-record@.service)" found_libsystemd
    libsystemd-dev)
kestrova_resolve_part(KESTROVA_BUILD_HDF5 KESTROVA_BUILD_HDF5
    "the HDF5 format of kestrova record (--format h5)" found_hdf5 libhdf5-dev)

# The tests that run Python (the CLI's, the binding's, the install test) follow the tests'
# option: asked for with the tests, python3 must be there.
set(KESTROVA_PYTHON_TESTS OFF)
if(KESTROVA_BUILD_TESTS AND NOT CMAKE_CROSSCOMPILING)
    find_package(Python3 QUIET COMPONENTS Interpreter)
    kestrova_resolve_part(KESTROVA_PYTHON_TESTS KESTROVA_BUILD_TESTS "the tests that run Python"
        Python3_Interpreter_FOUND python3)
endif()

# The fuzz targets link the in-memory stand-in of the tests.
set(found_fuzzer FALSE)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND KESTROVA_BUILD_TESTS)
    set(found_fuzzer TRUE)
endif()
kestrova_resolve_part(KESTROVA_FUZZ KESTROVA_FUZZ
    "the fuzz targets (configured with CC=clang-14 CXX=clang++-14, tests on)" found_fuzzer
    clang-14 libclang-rt-14-dev libgtest-dev libgmock-dev)

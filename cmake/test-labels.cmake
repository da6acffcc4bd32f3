# Every test carries the label of its layer, the folder of tests/ it is registered in
# (tests/LAYER/...), or bindings for a binding's own tests (bindings/...): `ctest -L LAYER`
# runs one folder, and tests/check_test_layers.py holds each test to it. A folder's
# CMakeLists.txt ends with kestrova_label_tests(); GoogleTest's cases, found only when the tests
# run, get theirs from kestrova_gtest (tests/CMakeLists.txt).
include_guard(GLOBAL)

# RESULT: the layer of the folder being configured.
function(kestrova_test_layer result)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(folder MATCHES "^tests/([^/]+)")
        set(${result} ${CMAKE_MATCH_1} PARENT_SCOPE)
    elseif(folder MATCHES "^bindings(/|$)")
        set(${result} bindings PARENT_SCOPE)
    else()
        message(FATAL_ERROR "${folder}: tests are registered in a layer's folder, tests/LAYER")
    endif()
endfunction()

# Gives each test registered in the folder being configured its layer, unless it has a label
# already (which tests/check_test_layers.py then checks).
function(kestrova_label_tests)
    kestrova_test_layer(layer)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        get_test_property(${test} LABELS labels)
        if(NOT labels)
            set_tests_properties(${test} PROPERTIES LABELS ${layer})
        endif()
    endforeach()
endfunction()

# Every test carries the label of its layer, so that `ctest -L unit` (or system, tools,
# bindings, packaging, build) runs one layer. A folder's CMakeLists.txt ends with
# kestrova_label_tests(LAYER): its tests without a label of their own get LAYER. Tests found
# by gtest_discover_tests are labelled through its PROPERTIES (LABELS ...).
include_guard(GLOBAL)

function(kestrova_label_tests layer)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        get_test_property(${test} LABELS labels)
        if(NOT labels)
            set_tests_properties(${test} PROPERTIES LABELS "${layer}")
        endif()
    endforeach()
endfunction()

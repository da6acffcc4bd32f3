# A library's exported names are listed once, in its module-definition file: the export
# table on Windows and the source of the version script elsewhere.

# Sets out_var to the names def_file exports (its "    name @ordinal" lines); cmake
# configures again when the file changes.
function(kestrova_def_exports def_file out_var)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_file})
    file(STRINGS ${def_file} lines REGEX "^[ \t]+[a-z_]+ @[0-9]+")
    set(names "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]+([a-z_]+) @.*" "\\1" name "${line}")
        list(APPEND names ${name})
    endforeach()
    set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# Links the shared library target with a version script that exports only the names given.
function(kestrova_export_only target)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    list(JOIN ARGN "; " export_list)
    file(WRITE ${script} "{\n  global: ${export_list};\n  local: *;\n};\n")
    target_link_options(${target} PRIVATE -Wl,--version-script=${script})
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${script})
endfunction()

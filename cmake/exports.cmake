# A library's exported names are listed once, in its module-definition file: the export
# table on Windows and the source of the version script elsewhere.

# Sets out_var to the public names def_file exports (its "    name @ordinal" lines), and
# private_var, if given, to its private ones: the names that begin with kestrova_private_,
# for the libraries' own use (exported in a version node of their own, no public header
# declares them). cmake configures again when the file changes.
function(kestrova_def_exports def_file out_var)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${def_file})
    file(STRINGS ${def_file} lines REGEX "^[ \t]+[a-z_]+ @[0-9]+")
    set(names "")
    set(private_names "")
    foreach(line IN LISTS lines)
        string(REGEX REPLACE "^[ \t]+([a-z_]+) @.*" "\\1" name "${line}")
        if(name MATCHES "^kestrova_private_")
            list(APPEND private_names ${name})
        else()
            list(APPEND names ${name})
        endif()
    endforeach()
    set(${out_var} ${names} PARENT_SCOPE)
    if(ARGC GREATER 2)
        set(${ARGV2} ${private_names} PARENT_SCOPE)
    elseif(private_names)
        message(FATAL_ERROR "${def_file}: private exports ${private_names} without a place")
    endif()
endfunction()

# Links the shared library target with a version script that exports only the names given:
#   kestrova_export_only(target NAME... [PRIVATE_NODE NODE PRIVATE_NAME...])
# Without PRIVATE_NODE the names are unversioned and everything else is local. With it, the
# private names are exported in version node NODE; since ld takes no unversioned node beside
# a named one, the public names then stay unversioned through their default visibility
# (KESTROVA_*_API), everything else being hidden, and tests/build/check_exports.cmake checks both.
# (Versioning the public names as well would change the symbols file of the Debian package.)
function(kestrova_export_only target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "PRIVATE_NODE" "")
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
    if(arg_PRIVATE_NODE)
        set(public "")
        set(private "")
        set(in_private FALSE)
        foreach(name IN LISTS ARGN)
            if(name STREQUAL "PRIVATE_NODE")
                set(in_private TRUE)
            elseif(in_private AND NOT name STREQUAL arg_PRIVATE_NODE)
                list(APPEND private ${name})
            elseif(NOT in_private)
                list(APPEND public ${name})
            endif()
        endforeach()
        list(JOIN private "; " private_list)
        # The linker's own __bss_start, _edata and _end would be exported too without a
        # "local: *", which here would hide the public names as well.
        file(WRITE ${script} "${arg_PRIVATE_NODE} {\n  global: ${private_list};\n"
                             "  local: __bss_start; _edata; _end;\n};\n")
    else()
        list(JOIN ARGN "; " export_list)
        file(WRITE ${script} "{\n  global: ${export_list};\n  local: *;\n};\n")
    endif()
    target_link_options(${target} PRIVATE -Wl,--version-script=${script})
    set_target_properties(${target} PROPERTIES LINK_DEPENDS ${script})
endfunction()

# Checks the dynamic symbol table of the loadable module:
#  - it defines exactly the ten Plugin_Interface_* functions and nothing else;
#  - it needs libkivo_msg.so and imports the message functions from it
#    instead of carrying its own copy.
#
# cmake -DLIBRARY=<libbroker.so> -DNM=<nm> -DREADELF=<readelf> -P check_exports.cmake

cmake_minimum_required(VERSION 3.25)

foreach(var LIBRARY NM READELF)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "check_exports: ${var} is not set")
    endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/module_binary_names.cmake)
set(expected ${broker_expected_exports})

set(required_imports ${broker_required_imports})

function(run_tool out)
    execute_process(COMMAND ${ARGN}
        RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "check_exports: '${ARGN}' failed (${rc}): ${err}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Lines of `nm -D` are "[address] type name"; undefined ones have no address.
function(symbol_lines text out)
    string(REPLACE "\n" ";" lines "${text}")
    list(FILTER lines EXCLUDE REGEX "^[ \t]*$")
    set(${out} "${lines}" PARENT_SCOPE)
endfunction()

set(failures "")

# 1. Defined dynamic symbols: exactly the ten exports, all of them code.
run_tool(defined_text ${NM} -D --defined-only ${LIBRARY})
symbol_lines("${defined_text}" defined_lines)
set(defined "")
foreach(line IN LISTS defined_lines)
    if(line MATCHES "^[0-9a-fA-F]+ ([A-Za-z]) ([^ \t]+)$")
        set(type "${CMAKE_MATCH_1}")
        set(name "${CMAKE_MATCH_2}")
        list(APPEND defined "${name}")
        if(name MATCHES "^Plugin_Interface_" AND NOT type STREQUAL "T")
            string(APPEND failures "  ${name} has symbol type ${type}, not T\n")
        endif()
    else()
        string(APPEND failures "  unexpected line in nm output: '${line}'\n")
    endif()
endforeach()
list(SORT defined)
foreach(name IN LISTS expected)
    if(NOT name IN_LIST defined)
        string(APPEND failures "  export missing: ${name}\n")
    endif()
endforeach()
foreach(name IN LISTS defined)
    if(NOT name IN_LIST expected)
        string(APPEND failures "  symbol exported that is not one of the ten: ${name}\n")
    endif()
endforeach()

# 2. The message library is a shared dependency.
run_tool(dynamic_text ${READELF} -d ${LIBRARY})
if(NOT dynamic_text MATCHES "\\(NEEDED\\)[^\n]*\\[libkivo_msg\\.so\\.1\\]")
    string(APPEND failures "  no NEEDED entry for libkivo_msg.so.1\n")
endif()

# 3. The message functions are imported, not carried.
run_tool(undefined_text ${NM} -D --undefined-only ${LIBRARY})
symbol_lines("${undefined_text}" undefined_lines)
set(undefined "")
foreach(line IN LISTS undefined_lines)
    if(line MATCHES "^[ \t]*[A-Za-z] ([^ \t@]+)")
        list(APPEND undefined "${CMAKE_MATCH_1}")
    endif()
endforeach()
foreach(name IN LISTS required_imports)
    if(NOT name IN_LIST undefined)
        string(APPEND failures "  ${name} is not imported\n")
    endif()
endforeach()

if(failures)
    message(FATAL_ERROR "check_exports: ${LIBRARY}\n${failures}defined:\n${defined_text}")
endif()
message(STATUS "check_exports: ${LIBRARY}: the ten exports, the nine message functions imported")

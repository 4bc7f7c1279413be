# The same play on both platforms: every examples/*.json played by the Linux
# broker-host (LINUX_HOST, of the default build) and by broker-host.exe
# (WINDOWS_HOST) under Wine (EMULATOR), their JSON reports compared by
# compare_reports.cmake. The greeter's scenario names the module of each
# build (WINDOWS_GREETER: the same scenario with the greeter's DLL). Then a
# planted difference, one call of the host's thread dropped from a report,
# must be found and named.
#
# Without the Linux build it is skipped (the test's SKIP_REGULAR_EXPRESSION).
cmake_minimum_required(VERSION 3.25)  # the policies of today: quoted words are words
include(${CMAKE_CURRENT_LIST_DIR}/compare_reports.cmake)

if(NOT EXISTS ${LINUX_HOST})
    message("skipped: no Linux broker-host at ${LINUX_HOST} (build the default preset first)")
    return()
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

function(play name side)
    execute_process(COMMAND ${ARGN} -q --json ${WORK_DIR}/${name}-${side}.json
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${name} on ${side}: exit ${status}\n${out}\n${err}")
    endif()
    file(READ ${WORK_DIR}/${name}-${side}.json report)
    set(report_${side} "${report}" PARENT_SCOPE)
endfunction()

file(GLOB examples ${EXAMPLES}/*.json)
set(failures "")
foreach(example IN LISTS examples)
    get_filename_component(name ${example} NAME_WE)
    set(windows_scenario ${example})
    if(name STREQUAL "greeter")
        set(windows_scenario ${WINDOWS_GREETER})
    endif()
    play(${name} linux ${LINUX_HOST} ${example})
    play(${name} windows ${EMULATOR} ${WINDOWS_HOST} ${windows_scenario})
    broker_compare_reports("${report_linux}" "${report_windows}" Linux Windows difference)
    if(difference)
        string(APPEND failures "${name}.json: ${difference}\n")
    else()
        message(STATUS "${name}.json: the same play on both")
    endif()
    if(name STREQUAL "quickstart")
        set(quickstart_linux "${report_linux}")
        set(quickstart_windows "${report_windows}")
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "${failures}")
endif()

# The planted difference: the host's sixth call dropped on the Windows side.
string(JSON calls GET "${quickstart_windows}" calls)
set(dropped "")
set(main_calls 0)
string(JSON count LENGTH "${calls}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
    string(JSON thread GET "${calls}" ${i} thread)
    if(thread STREQUAL "main")
        math(EXPR main_calls "${main_calls} + 1")
        if(main_calls EQUAL 6)
            string(JSON dropped GET "${calls}" ${i})
            string(JSON planted REMOVE "${quickstart_windows}" calls ${i})
            break()
        endif()
    endif()
endforeach()
broker_compare_reports("${quickstart_linux}" "${planted}" Linux Windows difference)
broker_canonical("${dropped}" dropped_text)
string(FIND "${difference}" "Linux: call 5 on main: ${dropped_text}" named)
if(named EQUAL -1)
    message(FATAL_ERROR "a dropped call was not named as the first difference:\n${difference}")
endif()
message(STATUS "a dropped call is found: ${difference}")

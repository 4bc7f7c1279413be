# The same play on both platforms: every examples/*.json played by the Linux
# broker-host (LINUX_HOST, of the default build) and by broker-host.exe
# (WINDOWS_HOST) under Wine (EMULATOR), their JSON reports compared by
# compare_reports.cmake. The greeter's scenario names the module of each
# build (WINDOWS_GREETER: the same scenario with the greeter's DLL). Then a
# planted difference, one call of the host's thread dropped from a report,
# must be found and named. Last, a table of bad input: each case gets the
# same exit status and the same standard error, byte for byte, from both,
# and nothing on standard output.
#
# Without the Linux build it is skipped (the test's SKIP_REGULAR_EXPRESSION).
cmake_minimum_required(VERSION 3.25)  # the policies of today: quoted words are words
include(${CMAKE_CURRENT_LIST_DIR}/compare_reports.cmake)

# $BROKER_LINUX_HOST names another (a scratch copy of the tree has no
# default build of its own).
if(DEFINED ENV{BROKER_LINUX_HOST})
    set(LINUX_HOST $ENV{BROKER_LINUX_HOST})
endif()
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

# --- Bad input: the same refusal on both -------------------------------------
set(bad ${WORK_DIR}/bad)
file(MAKE_DIRECTORY ${bad}/folder)
set(head [=[{"commands": {"news": 5000}, "interfaces": [{"name": "a", "module": 10, "interface": 1}], "steps": []=])
file(WRITE ${bad}/good.json [=[{"steps": []}]=])
file(WRITE ${bad}/notes.txt "not a module\n")
file(WRITE ${bad}/unknown.json "${head}{\"deliver\": \"news\", \"colour\": 1}]}")
file(WRITE ${bad}/range.json "${head}{\"schedule\": \"news\", \"after_ms\": 1E23}]}")
file(WRITE ${bad}/fraction.json "${head}{\"subscribe\": \"a\", \"order\": 1.5, \"ids\": [\"news\"]}]}")
file(WRITE ${bad}/twice.json "${head}{\"deliver\": \"news\", \"text\": \"a\",\n\"text\": \"b\"}]}")
file(WRITE ${bad}/syntax.json [=[{"steps": [}]}]=])
file(WRITE ${bad}/missing_steps.json [=[{"name": "x"}]=])
file(WRITE ${bad}/no_module.json [=[{"module": "no/such/libmodule.so", "steps": []}]=])
file(WRITE ${bad}/no_listed.json [=[{"modules": [{"name": "m", "file": "none.dll"}], "steps": []}]=])
# Each case: its name, then the arguments ("|" between them).
set(cases
    "no scenario"
    "unknown option|--frobnicate|${bad}/good.json"
    "no value|${bad}/good.json|--json"
    "empty path|--json=|${bad}/good.json"
    "missing scenario|${bad}/none.json"
    "folder as scenario|${bad}/folder"
    "unknown field|${bad}/unknown.json"
    "out of range|${bad}/range.json"
    "fraction|${bad}/fraction.json"
    "key twice|${bad}/twice.json"
    "not JSON|${bad}/syntax.json"
    "no steps|${bad}/missing_steps.json"
    "scenario's module missing|${bad}/no_module.json"
    "listed module missing|${bad}/no_listed.json"
    "module missing|--module|${bad}/none.so|${bad}/good.json"
    "no output folder|--svg|${bad}/none/t.svg|${bad}/good.json"
    "output is a folder|--json|${bad}/folder|${bad}/good.json"
    "picture to standard output|--png|-|${bad}/good.json"
    "standard output twice|--json|-|--trace|-|${bad}/good.json"
    "output is the scenario|--json|${bad}/good.json|${bad}/good.json"
    # The loader's own reason (after "': ") is the system's.
    "not a module|--module|${bad}/notes.txt|${bad}/good.json")
set(failures "")
foreach(case IN LISTS cases)
    string(REPLACE "|" ";" arguments "${case}")
    list(POP_FRONT arguments name)
    execute_process(COMMAND ${LINUX_HOST} ${arguments}
        RESULT_VARIABLE linux_status OUTPUT_VARIABLE linux_out ERROR_VARIABLE linux_err)
    execute_process(COMMAND ${EMULATOR} ${WINDOWS_HOST} ${arguments}
        RESULT_VARIABLE windows_status OUTPUT_VARIABLE windows_out ERROR_VARIABLE windows_err)
    if(name STREQUAL "not a module")
        string(REGEX REPLACE "': [^\n]*" "': (the loader's reason)" linux_err "${linux_err}")
        string(REGEX REPLACE "': [^\n]*" "': (the loader's reason)" windows_err "${windows_err}")
    endif()
    if(NOT linux_status EQUAL 2)
        string(APPEND failures "${name}: the Linux broker-host exits ${linux_status}, not 2\n")
    endif()
    if(NOT linux_status EQUAL windows_status OR NOT linux_err STREQUAL windows_err
       OR NOT linux_out STREQUAL "" OR NOT windows_out STREQUAL "")
        string(APPEND failures "${name}:\n  Linux ${linux_status}: ${linux_out}${linux_err}"
                               "  Windows ${windows_status}: ${windows_out}${windows_err}")
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "bad input refused differently:\n${failures}")
endif()
list(LENGTH cases count)
message(STATUS "${count} cases of bad input: the same exit status and message on both")

# The build tree's broker-host and module as a user runs them from a folder
# of their own: their run paths name no relative folder (an empty entry is
# the current one), so libraries of the names they need, left in that folder,
# are not loaded; and a module named without a folder part is the file of
# that name in the current folder, even where the system has a library of
# the same name. Reads BROKER_HOST, MODULE, KIVO_MSG, SCENARIO, READELF and
# WORK_DIR.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

foreach(binary ${BROKER_HOST} ${MODULE} ${KIVO_MSG})
    execute_process(COMMAND ${READELF} -d ${binary} OUTPUT_VARIABLE dynamic COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" paths "${dynamic}")
    foreach(path ${paths})
        string(REGEX REPLACE "^.*\\[(.*)\\]$" "\\1" value "${path}")
        string(REPLACE ":" ";" entries "x${value}x")  # keeps an empty first or last entry
        string(REGEX REPLACE "^x" "" entries "${entries}")
        string(REGEX REPLACE "x$" "" entries "${entries}")
        foreach(entry IN LISTS entries)
            if(NOT entry MATCHES "^(/|\\$ORIGIN)")
                message(FATAL_ERROR "${binary}: the run path [${value}] has the entry '${entry}', "
                                    "a folder relative to the current one")
            endif()
        endforeach()
    endforeach()
endforeach()

# Stray files of the names broker-host and the module need, which no loader
# can take for a library.
foreach(stray libboost_json.so.1.81.0 libboost_program_options.so.1.81.0 libkivo_msg.so.1
              libboost_thread.so.1.81.0 libstdc++.so.6)
    file(WRITE ${WORK_DIR}/${stray} "not a library\n")
endforeach()

function(run_here)
    execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status
                    OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "in ${WORK_DIR}, failed (${status}): ${ARGN}\n${out}\n${err}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

run_here(${BROKER_HOST} --help)

# The module under the name of a library the system has, and a scenario
# beside it that names it so.
file(COPY_FILE ${MODULE} ${WORK_DIR}/libm.so.6)
file(READ ${SCENARIO} scenario)
string(REGEX REPLACE "^[ \n]*{" "{\n  \"module\": \"libm.so.6\"," scenario "${scenario}")
file(WRITE ${WORK_DIR}/here.json "${scenario}")
foreach(command "--module;libm.so.6;${SCENARIO}" "here.json")
    run_here(${BROKER_HOST} -q ${command})
    if(NOT last_output MATCHES "\nModule [^\n]*libm\\.so\\.6: module 4,")
        message(FATAL_ERROR "broker-host -q ${command} did not load the module in ${WORK_DIR}:\n"
                            "${last_output}")
    endif()
endforeach()
file(REMOVE_RECURSE ${WORK_DIR})

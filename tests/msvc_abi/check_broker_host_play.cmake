cmake_minimum_required(VERSION 3.25)
# broker-host.exe plays msvc_module.dll: the scenario (SCENARIO, with the
# module's file name put in) and a copy of the module in a folder named
# "play ünïcødé" under WORK_DIR, the report written beside them. The report
# must end clean, with the module loaded as module 7 version 1.2.3.4, its
# subscriber after the host's in the synchronous delivery with both replies
# in the area, the asynchronous delivery on a thread of the broker, and the
# module's own delivery sent from that thread.
file(REMOVE_RECURSE ${WORK_DIR})
set(dir "${WORK_DIR}/play ünïcødé")
file(MAKE_DIRECTORY "${dir}")
file(COPY_FILE ${MODULE} "${dir}/msvc_module.dll")
file(READ ${SCENARIO} scenario)
string(REPLACE "@MSVC_MODULE@" "msvc_module.dll" scenario "${scenario}")
file(WRITE "${dir}/msvc_module.json" "${scenario}")

execute_process(COMMAND ${EMULATOR} ${BROKER_HOST} -q "${dir}/msvc_module.json"
        --json "${dir}/report ü.json"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "broker-host: exit ${status}\n${out}\n${err}")
endif()
if(NOT EXISTS "${dir}/report ü.json")
    # Seen once under load: an exit of 0 and no report. What the folder
    # holds and what broker-host said tell where the report went.
    file(GLOB left "${dir}/*")
    message(FATAL_ERROR "broker-host: exit 0 and no report\nin the folder: ${left}\n${out}\n${err}")
endif()
file(READ "${dir}/report ü.json" report)

function(expect what actual expected)
    if(NOT "${actual}" STREQUAL "${expected}")
        message(FATAL_ERROR "${what}: ${actual}, not ${expected}")
    endif()
endfunction()
string(JSON ok GET "${report}" ok)
expect("ok" "${ok}" ON)
string(JSON id GET "${report}" modules 0 id)
string(JSON version GET "${report}" modules 0 version)
expect("the module" "${id} ${version}" "7 1.2.3.4")
string(JSON first GET "${report}" deliveries 0 receivers 0)
string(JSON second GET "${report}" deliveries 0 receivers 1)
expect("the synchronous delivery's receivers" "${first}, ${second}" "logger, msvc")
string(JSON area GET "${report}" deliveries 0 reply_area)
string(JSON area_0 GET "${area}" 0 text)
string(JSON area_1 GET "${area}" 1 text)
expect("the reply area" "${area_0} ${area_1}" "msvc logged")

# The asynchronous delivery reached the module on a delivery thread, and the
# module's call into the broker came from the same thread.
string(JSON calls GET "${report}" calls)
string(JSON count LENGTH "${calls}")
math(EXPR last "${count} - 1")
set(async_thread "")
set(callback_thread "")
foreach(i RANGE ${last})
    string(JSON call GET "${calls}" ${i})
    string(JSON thread GET "${call}" thread)
    string(JSON label ERROR_VARIABLE no_label GET "${call}" command_label)
    string(JSON from ERROR_VARIABLE no_from GET "${call}" from)
    if(label MATCHES "^msvc-async")
        set(async_thread "${thread}")
    elseif(from STREQUAL "msvc" AND label MATCHES "^CMD_DELIVER_COMMAND")
        set(callback_thread "${thread}")
    endif()
endforeach()
if(NOT async_thread MATCHES "^delivery ")
    message(FATAL_ERROR "the asynchronous delivery ran on '${async_thread}'")
endif()
expect("the thread of the module's own delivery" "${callback_thread}" "${async_thread}")

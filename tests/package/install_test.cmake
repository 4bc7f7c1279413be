# Installs the build tree into a fresh prefix, then configures, builds and
# runs a small host project outside this tree against it.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/broker/ids.h include/broker/records.h include/kivo_msg/kivo_msg.h
             lib/libbroker.so lib/libkivo_msg.so lib/cmake/broker/brokerConfig.cmake
             lib/cmake/broker/brokerConfigVersion.cmake)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()

run(${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}/build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=RelWithDebInfo)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/outside_host)
message(STATUS "${last_output}")
if(NOT last_output MATCHES "outside host: ok")
    message(FATAL_ERROR "the outside host did not finish: ${last_output}")
endif()

if(HAS_HOST)
    # The installed broker-host finds the installed module by itself.
    run(${prefix}/bin/broker-host -q ${prefix}/share/broker/examples/overwrite.json)
    if(NOT last_output MATCHES "module ${prefix}/bin/../lib/libbroker.so" AND
       NOT last_output MATCHES "${prefix}/bin/../lib/libbroker.so")
        message(FATAL_ERROR "the installed broker-host did not load the installed module:\n${last_output}")
    endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})

# Installs the build tree into a fresh prefix, checks what it holds, then
# configures, builds and runs a small host project outside this tree against
# it: with CMake's find_package, and with pkg-config; and builds the example
# module with pkg-config.
cmake_minimum_required(VERSION 3.25)
include(${CHECKS})
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}\n${err}")
    endif()
    string(STRIP "${out}" out)
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(file include/broker/ids.h include/broker/records.h include/kivo_msg/kivo_msg.h
             lib/libbroker.so lib/libkivo_msg.so lib/cmake/broker/brokerConfig.cmake
             lib/cmake/broker/brokerConfigVersion.cmake lib/pkgconfig/broker.pc
             lib/pkgconfig/kivo_msg.pc)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "not installed: ${file}")
    endif()
endforeach()
check_stripped(${prefix} ${prefix})
check_runpaths(${prefix})
check_no_strip_leftovers(${prefix} ON)
check_sonames(${prefix})
check_doc_folder(${prefix})

# A second install over the first one leaves the same stripped, linked tree.
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
check_stripped(${prefix} ${prefix})
check_runpaths(${prefix})
check_no_strip_leftovers(${prefix} ON)

run(${CMAKE_COMMAND} -S ${PROJECT_DIR} -B ${WORK_DIR}/build -G Ninja
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=RelWithDebInfo)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${WORK_DIR}/build/outside_host)
message(STATUS "${last_output}")
if(NOT last_output MATCHES "outside host: ok")
    message(FATAL_ERROR "the outside host did not finish: ${last_output}")
endif()

# The same host built by hand from what pkg-config says, which names the
# prefix as it was given: no "..", no "//".
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
foreach(query "--cflags;--libs;kivo_msg" "--cflags;--libs;broker" "--variable=libdir;kivo_msg"
              "--variable=includedir;broker" "--variable=module;broker")
    run(pkg-config ${query})
    string(REPLACE ";" " " query "${query}")
    set(got_${query} "${last_output}")
endforeach()
foreach(check "--cflags --libs kivo_msg|-I${prefix}/include -L${prefix}/lib -lkivo_msg"
              "--cflags --libs broker|-I${prefix}/include -L${prefix}/lib -lkivo_msg"
              "--variable=libdir kivo_msg|${prefix}/lib"
              "--variable=includedir broker|${prefix}/include"
              "--variable=module broker|${prefix}/lib/${BROKER_SONAME}")
    string(REGEX MATCH "^([^|]*)[|](.*)$" pair "${check}")
    if(NOT got_${CMAKE_MATCH_1} STREQUAL CMAKE_MATCH_2)
        message(FATAL_ERROR "pkg-config ${CMAKE_MATCH_1}: '${got_${CMAKE_MATCH_1}}', "
                            "expected '${CMAKE_MATCH_2}'")
    endif()
endforeach()
run(pkg-config --cflags --libs broker)
separate_arguments(flags UNIX_COMMAND "${last_output}")
run(pkg-config --variable=module broker)
set(module "${last_output}")
run(pkg-config --variable=libdir kivo_msg)
set(libdir "${last_output}")
if(NOT EXISTS "${module}")
    message(FATAL_ERROR "pkg-config --variable=module broker: no file at ${module}")
endif()
run(${CXX} -std=c++17 -Wall -Wextra -Werror ${PROJECT_DIR}/host.cpp -o ${WORK_DIR}/pc_host
    ${flags} "-DBROKER_MODULE=\"${module}\"" -Wl,-rpath,${libdir} -ldl)
run(${WORK_DIR}/pc_host)
if(NOT last_output MATCHES "outside host: ok")
    message(FATAL_ERROR "the host built with pkg-config did not finish: ${last_output}")
endif()
# A module builds against the installed headers alone.
run(${CXX} -std=c++17 -shared -fPIC -fvisibility=hidden -Wall -Wextra -Werror ${MODULE_SOURCE}
    ${flags} -o ${WORK_DIR}/libgreeter_module.so)

if(HAS_HOST)
    # The installed broker-host finds the installed module by itself.
    run(${prefix}/bin/broker-host -q ${prefix}/share/broker/examples/overwrite.json)
    if(NOT last_output MATCHES "${prefix}/bin/../lib/${BROKER_SONAME}")
        message(FATAL_ERROR "the installed broker-host did not load the installed module:\n${last_output}")
    endif()
endif()
file(REMOVE_RECURSE ${WORK_DIR})

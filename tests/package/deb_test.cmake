# Makes the Debian packages of the build tree (broker and broker-dbg) and
# checks what they hold.
cmake_minimum_required(VERSION 3.25)
include(${CHECKS})
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND cpack -G DEB --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cpack failed (${status}):\n${out}\n${err}")
endif()
file(GLOB debs ${WORK_DIR}/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 2)
    message(FATAL_ERROR "expected two packages, found: ${debs}")
endif()
file(GLOB main ${WORK_DIR}/broker_*.deb)
file(GLOB dbg ${WORK_DIR}/broker-dbg_*.deb)
if(NOT main OR NOT dbg)
    message(FATAL_ERROR "expected broker_*.deb and broker-dbg_*.deb, found: ${debs}")
endif()

foreach(deb main dbg)
    execute_process(COMMAND dpkg-deb --contents ${${deb}} RESULT_VARIABLE status
                    OUTPUT_VARIABLE ${deb}_contents)
    execute_process(COMMAND dpkg-deb -x ${${deb}} ${WORK_DIR}/${deb} RESULT_VARIABLE unpacked)
    if(NOT status EQUAL 0 OR NOT unpacked EQUAL 0)
        message(FATAL_ERROR "dpkg-deb failed on ${${deb}}")
    endif()
    message(STATUS "${${deb}}:\n${${deb}_contents}")
endforeach()
set(expected ./usr/include/broker/ids.h ./usr/include/broker/records.h
    ./usr/include/broker/host_services.h ./usr/include/kivo_msg/kivo_msg.h
    ./usr/lib/libbroker.so ./usr/lib/libkivo_msg.so ./usr/lib/cmake/broker/brokerConfig.cmake
    ./usr/lib/pkgconfig/broker.pc ./usr/lib/pkgconfig/kivo_msg.pc
    ./usr/share/doc/broker/README.md ./usr/share/doc/broker/copyright)
if(HAS_HOST)
    list(APPEND expected ./usr/bin/broker-host ./usr/share/broker/examples/quickstart.json)
endif()
foreach(path ${expected})
    string(FIND "${main_contents}" " ${path}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the package lacks ${path}")
    endif()
endforeach()
# The debug information is the dbg package's alone, and the strip step
# leaves nothing of its own behind (its debug-link folder): the main package
# has no hidden file or folder at all.
string(REGEX MATCHALL "\\./usr/[^\n ]*/\\.[^\n ]*" hidden "${main_contents}")
if(hidden)
    message(FATAL_ERROR "the main package carries ${hidden}")
endif()
string(REGEX MATCHALL "\\./usr/[^\n ]*" dbg_files "${dbg_contents}")
foreach(path ${dbg_files})
    if(NOT path MATCHES "/\\.debug/[^/]+\\.debug$" AND NOT path MATCHES "/$" AND
       NOT path MATCHES "^\\./usr/share/doc/")
        message(FATAL_ERROR "the dbg package carries ${path}")
    endif()
endforeach()
check_stripped(${WORK_DIR}/main/usr ${WORK_DIR}/dbg/usr)
check_no_strip_leftovers(${WORK_DIR}/main/usr OFF)
check_no_strip_leftovers(${WORK_DIR}/dbg/usr ON)
check_runpaths(${WORK_DIR}/main/usr)
check_sonames(${WORK_DIR}/main/usr)
check_doc_folder(${WORK_DIR}/main/usr)

execute_process(COMMAND dpkg-deb --field ${main} Package Version Depends OUTPUT_VARIABLE fields)
message(STATUS "${fields}")
if(NOT fields MATCHES "Package: broker\n" OR NOT fields MATCHES "Version: 3.9.0.1152")
    message(FATAL_ERROR "unexpected control fields:\n${fields}")
endif()
# The dependencies are those of the binaries' libraries, each with a version
# (computed by dpkg-shlibdeps), the C and C++ runtimes among them.
set(needed libc6 libgcc-s1 libstdc++6 libboost-thread1.81.0)
if(HAS_HOST)
    list(APPEND needed libboost-json1.81.0 libboost-program-options1.81.0 libcairo2)
endif()
foreach(package ${needed})
    string(FIND "${fields}" " ${package} (>= " at)  # after "Depends:" or a ","
    if(at EQUAL -1)
        message(FATAL_ERROR "the package does not depend on ${package} with a version:\n${fields}")
    endif()
endforeach()
# The pkg-config files name the package's prefix.
foreach(pc broker kivo_msg)
    file(STRINGS ${WORK_DIR}/main/usr/${LIBDIR}/pkgconfig/${pc}.pc prefix REGEX "^prefix=")
    if(NOT prefix STREQUAL "prefix=/usr")
        message(FATAL_ERROR "${pc}.pc of the package: ${prefix}")
    endif()
endforeach()
execute_process(COMMAND dpkg-deb --field ${dbg} Package Depends OUTPUT_VARIABLE fields)
if(NOT fields MATCHES "Package: broker-dbg\n" OR NOT fields MATCHES "Depends: broker \\(= 3.9.0.1152\\)")
    message(FATAL_ERROR "unexpected control fields of the dbg package:\n${fields}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})

# The 32-bit layout checks of include/broker/ hold in an MSVC user's build
# (_M_IX86, no __i386__): the headers compile there as they are, and a copy
# of records.h with one wrong offset planted does not, with that check's
# message.
#
# cmake -DCLANG_CL=... -DSOURCE_DIR=<tree> -DTEST_DIR=<tests/msvc_abi> -DWORK_DIR=<scratch> -P
set(flags --target=i686-pc-windows-msvc /nologo /c /GS- /GR- /EHs-c- /Zc:threadSafeInit-
    /W4 /WX /U__i386__ /I${TEST_DIR}/crt)

function(probe include_dir result_var output_var)
    execute_process(
        COMMAND ${CLANG_CL} ${flags} /I${include_dir} /Fo${WORK_DIR}/probe.obj -- ${TEST_DIR}/layout_probe.cpp
        RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(${result_var} ${result} PARENT_SCOPE)
    set(${output_var} "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

probe(${SOURCE_DIR}/include result output)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "the headers do not compile for _M_IX86:\n${output}")
endif()

file(COPY ${SOURCE_DIR}/include DESTINATION ${WORK_DIR}/planted)
set(records ${WORK_DIR}/planted/include/broker/records.h)
file(READ ${records} text)
string(REPLACE "offsetof(KIVO_Task, dueTime) == 1216" "offsetof(KIVO_Task, dueTime) == 1220"
    planted "${text}")
if(planted STREQUAL text)
    message(FATAL_ERROR "the dueTime check was not found in records.h")
endif()
file(WRITE ${records} "${planted}")
probe(${WORK_DIR}/planted/include result output)
if(result EQUAL 0)
    message(FATAL_ERROR "a wrong dueTime offset compiled for _M_IX86: the layout checks are skipped")
endif()
if(NOT output MATCHES "dueTime at 1216")
    message(FATAL_ERROR "the planted offset failed, but not by its check:\n${output}")
endif()
message(STATUS "layout checks hold for _M_IX86; the planted offset fails its check")

# `delete` on an ICommonPluginInterface pointer does not compile, with the
# build's compiler (GNU style) or with clang's MSVC mode: the two ABIs place
# different destructor slots after slot 4, so the header forbids it on both
# sides. A control that uses the interface otherwise compiles, so the failure
# is the delete's.
#
# cmake -DCOMPILER=<path> -DSTYLE=GNU|MSVC -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch>
#       [-DEXTRA_INCLUDE=<dir>] -P
file(MAKE_DIRECTORY ${WORK_DIR})
set(body_control "p->GetModuleID();")
set(body_delete "delete p;")

foreach(kind control delete)
    set(source ${WORK_DIR}/${kind}.cpp)
    file(WRITE ${source} "#include \"broker/common_plugin_interface.h\"\nvoid Use(ICommonPluginInterface* p) { ${body_${kind}} }\n")
    if(STYLE STREQUAL "MSVC")
        set(command ${COMPILER} --target=i686-pc-windows-msvc /nologo /c /GS- /GR- /EHs-c- /W4 /WX
            /U__i386__ /I${SOURCE_DIR}/include /I${EXTRA_INCLUDE} /Fo${WORK_DIR}/${kind}.obj -- ${source})
    else()
        set(command ${COMPILER} -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I${SOURCE_DIR}/include ${source})
    endif()
    execute_process(COMMAND ${command} RESULT_VARIABLE result_${kind} OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(output_${kind} "${out}${err}")
endforeach()

if(NOT result_control EQUAL 0)
    message(FATAL_ERROR "the control does not compile:\n${output_control}")
endif()
if(result_delete EQUAL 0)
    message(FATAL_ERROR "delete on an interface pointer compiles (${STYLE})")
endif()
if(NOT output_delete MATCHES "protected")
    message(FATAL_ERROR "delete on an interface pointer fails, but not for the destructor's access:\n${output_delete}")
endif()
message(STATUS "delete on an interface pointer does not compile (${STYLE})")

# The Windows zip, from the outside: cpack -G ZIP in the win32 build, the zip
# unpacked into an empty folder, its contents checked, and from the unpacked
# tree alone
#   - with mingw through find_package(broker): the guide's outside host
#     (tests/package/outside_host) and the greeter of examples/greeter_module;
#   - with clang-cl and lld-link against lib/kivo_msg.lib: an MSVC-ABI host
#     (win32_consumer/msvc_outside_host.cpp) and subscriber module
#     (tests/msvc_abi/msvc_module.cpp), with the freestanding runtime of
#     tests/msvc_abi in place of a C runtime;
# each run under Wine against the zip's DLLs (bin/ on the DLL search path;
# nothing of the build tree). With broker-host.exe in the zip, it plays the
# quickstart and the greeter from there too.
#
# Arguments: BUILD_DIR WORK_DIR ZIP_NAME HAS_HOST SOURCE_DIR C_COMPILER
# CXX_COMPILER CLANG_CL LLD_LINK LLVM_DLLTOOL OBJDUMP EMULATOR
function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGN}")
        message(FATAL_ERROR "${command}: exit ${status}\n${out}\n${err}")
    endif()
    set(run_output "${out}${err}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/unpacked)
get_filename_component(cmake_dir ${CMAKE_COMMAND} DIRECTORY)
run(${cmake_dir}/cpack -G ZIP --config ${BUILD_DIR}/CPackConfig.cmake -B ${WORK_DIR}/cpack)
set(zip ${WORK_DIR}/cpack/${ZIP_NAME}.zip)
if(NOT EXISTS ${zip})
    message(FATAL_ERROR "cpack made no ${ZIP_NAME}.zip in ${WORK_DIR}/cpack")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${WORK_DIR}/unpacked
    COMMAND_ERROR_IS_FATAL ANY)
set(root ${WORK_DIR}/unpacked/${ZIP_NAME})
if(NOT IS_DIRECTORY ${root})
    message(FATAL_ERROR "the zip does not unpack into one folder ${ZIP_NAME}/")
endif()

# --- What the zip holds ------------------------------------------------------
set(expected
    bin/broker.dll bin/kivo_msg.dll
    lib/kivo_msg.lib lib/broker.lib lib/libkivo_msg.dll.a lib/libbroker.dll.a
    lib/cmake/broker/brokerConfig.cmake lib/cmake/broker/brokerConfigVersion.cmake
    include/broker/plugin_exports.h include/broker/records.h include/kivo_msg/kivo_msg.h
    share/doc/broker/README.md share/doc/broker/LICENSE share/doc/broker/docs/windows.md
    examples/quickstart.json examples/greeter.json
    examples/greeter_module/greeter_module.cpp examples/greeter_module/CMakeLists.txt)
if(HAS_HOST)
    list(APPEND expected bin/broker-host.exe)
endif()
foreach(f IN LISTS expected)
    if(NOT EXISTS ${root}/${f})
        message(FATAL_ERROR "the zip has no ${f}")
    endif()
endforeach()
file(GLOB_RECURSE everything RELATIVE ${root} ${root}/*)
foreach(f IN LISTS everything)
    if(f MATCHES "(^|/)\\.")
        message(FATAL_ERROR "the zip holds a hidden file: ${f}")
    endif()
    if(f MATCHES "\\.(dll|exe)$")
        run(${OBJDUMP} -h ${root}/${f})
        if(run_output MATCHES "\\.debug_info")
            message(FATAL_ERROR "${f} in the zip is not stripped")
        endif()
    endif()
    if(f MATCHES "\\.(cmake|json|txt)$")
        file(READ ${root}/${f} text)
        string(FIND "${text}" "${BUILD_DIR}" at)
        if(NOT at EQUAL -1)
            message(FATAL_ERROR "${f} in the zip names the build tree")
        endif()
    endif()
endforeach()
file(READ ${SOURCE_DIR}/LICENSE license)
file(READ ${root}/share/doc/broker/LICENSE packaged_license)
if(NOT license STREQUAL packaged_license)
    message(FATAL_ERROR "share/doc/broker/LICENSE is not the project's LICENSE")
endif()
# kivo_msg.lib imports each C function of kivo_msg.dll from that DLL.
run(${OBJDUMP} -p ${root}/bin/kivo_msg.dll)
string(REGEX MATCHALL " KIVO_[A-Za-z0-9_]+\n" exported "${run_output}")
string(REGEX REPLACE "[ \n]" "" exported "${exported}")
string(REPLACE "dlltool" "nm" llvm_nm ${LLVM_DLLTOOL})
run(${llvm_nm} ${root}/lib/kivo_msg.lib)
set(lib_symbols "${run_output}")
foreach(name IN LISTS exported)
    if(NOT lib_symbols MATCHES " __imp__${name}\n")
        message(FATAL_ERROR "lib/kivo_msg.lib does not import ${name}")
    endif()
endforeach()

# The zip's bin/ is the only folder on Wine's search path besides the program's.
cmake_path(CONVERT "Z:${root}/bin" TO_NATIVE_PATH_LIST wine_bin NORMALIZE)
set(wine ${CMAKE_COMMAND} -E env WINEPATH=${wine_bin} ${EMULATOR})
set(mingw_args -G Ninja -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DCMAKE_PREFIX_PATH=${root}
    # The GCC runtime linked in, so that nothing of mingw's is needed to run.
    -DCMAKE_EXE_LINKER_FLAGS=-static -DCMAKE_MODULE_LINKER_FLAGS=-static)

# --- mingw: the outside host and the greeter through find_package(broker) ---
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/package/outside_host -B ${WORK_DIR}/mingw_host ${mingw_args})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/mingw_host)
run(${wine} ${WORK_DIR}/mingw_host/outside_host.exe)
if(NOT run_output MATCHES "outside host: ok")
    message(FATAL_ERROR "the mingw outside host: ${run_output}")
endif()
run(${CMAKE_COMMAND} -S ${root}/examples/greeter_module -B ${WORK_DIR}/mingw_greeter ${mingw_args})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/mingw_greeter)
if(NOT EXISTS ${root}/examples/greeter_module.dll)
    message(FATAL_ERROR "the greeter's project did not put greeter_module.dll beside greeter.json")
endif()
if(HAS_HOST)
    foreach(example quickstart greeter)
        run(${wine} ${root}/bin/broker-host.exe -q ${root}/examples/${example}.json)
        if(NOT run_output MATCHES "\nOK\r?\n")
            message(FATAL_ERROR "broker-host.exe of the zip, ${example}.json: ${run_output}")
        endif()
    endforeach()
    if(NOT run_output MATCHES "greeter")
        message(FATAL_ERROR "the zip's greeter did not take part: ${run_output}")
    endif()
endif()

# --- clang-cl and lld-link against the .lib files ---------------------------
set(msvc ${SOURCE_DIR}/tests/msvc_abi)
set(out ${WORK_DIR}/msvc)
file(MAKE_DIRECTORY ${out})
set(flags --target=i686-pc-windows-msvc /nologo /c /O1 /GS- /GR- /Zc:threadSafeInit- /W4 /WX
    /U__i386__ /I${msvc}/crt /I${root}/include /I${msvc})
foreach(source msvc_runtime.cpp:/EHs-c- msvc_throw.cpp:/EHsc msvc_module.cpp:/EHs-c-
        ${SOURCE_DIR}/tests/package/win32_consumer/msvc_outside_host.cpp:/EHs-c-)
    string(REPLACE ":" ";" parts "${source}")
    list(GET parts 0 file)
    list(GET parts 1 eh)
    if(NOT IS_ABSOLUTE ${file})
        set(file ${msvc}/${file})
    endif()
    get_filename_component(stem ${file} NAME_WE)
    run(${CLANG_CL} ${flags} ${eh} "/DBROKER_DLL=\"${root}/bin/broker.dll\"" /Fo${out}/${stem}.obj -- ${file})
endforeach()
# The system's import library, as an SDK would give it.
run(${LLVM_DLLTOOL} -m i386 -d ${msvc}/kernel32.def -l ${out}/kernel32.lib -k)
run(${LLD_LINK} /nologo /dll /noentry /nodefaultlib /def:${msvc}/msvc_module.def
    /implib:${out}/msvc_module.lib /out:${out}/msvc_module.dll
    ${out}/msvc_module.obj ${out}/msvc_throw.obj ${out}/msvc_runtime.obj
    ${out}/kernel32.lib ${root}/lib/kivo_msg.lib)
run(${LLD_LINK} /nologo /entry:HostMain /subsystem:console /nodefaultlib
    /out:${out}/msvc_outside_host.exe
    ${out}/msvc_outside_host.obj ${out}/msvc_throw.obj ${out}/msvc_runtime.obj
    ${out}/kernel32.lib ${root}/lib/kivo_msg.lib)
execute_process(COMMAND ${wine} ${out}/msvc_outside_host.exe WORKING_DIRECTORY ${out}
    OUTPUT_VARIABLE msvc_output ERROR_VARIABLE msvc_error)
# Judged by what it printed: under Wine a crashing program's exit code varies.
if(NOT msvc_output MATCHES "msvc outside host: ok" OR msvc_output MATCHES "(^|\n)FAIL ")
    message(FATAL_ERROR "the clang-cl outside host:\n${msvc_output}\n${msvc_error}")
endif()
message(STATUS "the zip ${ZIP_NAME}.zip: contents checked; both outside programs built and ran")

# The Windows distribution: `cpack -G ZIP` in the win32 build makes
# broker-<version>-win32.zip, which unpacks to
#
#   bin/                broker.dll, kivo_msg.dll, broker-host.exe (when built)
#   lib/                import libraries: kivo_msg.lib and broker.lib for the
#                       platform's own linker, libkivo_msg.dll.a and
#                       libbroker.dll.a for mingw
#   lib/cmake/broker/   the package configuration for find_package(broker)
#   include/            broker/ and kivo_msg/
#   share/doc/broker/   README.md, docs/ and LICENSE
#   examples/           the scenarios and the greeter's source
#
# Hosts load broker.dll by path and link kivo_msg; modules link kivo_msg
# and reach the broker through the host. The binaries are stripped in the
# zip; the build tree keeps their debug information.
set(broker_config_dir lib/cmake/broker)

install(TARGETS broker kivo_msg RUNTIME DESTINATION bin ARCHIVE DESTINATION lib)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/broker ${PROJECT_SOURCE_DIR}/include/kivo_msg
        DESTINATION include)
set(BROKER_PACKAGE_HAS_HOST OFF)
if(TARGET broker-host)
    set(BROKER_PACKAGE_HAS_HOST ON)
    install(TARGETS broker-host RUNTIME DESTINATION bin)
endif()

# Import libraries for the platform's own linker, made from the export
# lists: broker.def as it is, and kivo_msg.dll's C functions as its export
# table names them (the one C++ function of its inspection header is GCC's
# and of no use to that linker).
find_program(BROKER_LLVM_DLLTOOL llvm-dlltool-14 REQUIRED)
set(implib_dir ${CMAKE_BINARY_DIR}/package/implib)
add_custom_command(OUTPUT ${implib_dir}/kivo_msg.def
    COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:kivo_msg> -DOBJDUMP=${CMAKE_OBJDUMP}
        -DOUTPUT=${implib_dir}/kivo_msg.def -P ${PROJECT_SOURCE_DIR}/cmake/win32_def_from_dll.cmake
    DEPENDS kivo_msg ${PROJECT_SOURCE_DIR}/cmake/win32_def_from_dll.cmake VERBATIM)
set(broker_def ${PROJECT_SOURCE_DIR}/src/framework/core/broker/entry/broker.def)
foreach(lib kivo_msg broker)
    set(def ${implib_dir}/kivo_msg.def)
    if(lib STREQUAL broker)
        set(def ${broker_def})
    endif()
    add_custom_command(OUTPUT ${implib_dir}/${lib}.lib
        COMMAND ${BROKER_LLVM_DLLTOOL} -m i386 -d ${def} -l ${implib_dir}/${lib}.lib -k
        DEPENDS ${def} VERBATIM)
endforeach()
add_custom_target(broker_import_libraries ALL
    DEPENDS ${implib_dir}/kivo_msg.lib ${implib_dir}/broker.lib)
install(FILES ${implib_dir}/kivo_msg.lib ${implib_dir}/broker.lib DESTINATION lib)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION share/doc/broker)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/broker/docs)

# The examples: the scenarios, and the greeter's source with a CMake project
# that builds it against this package. The greeter's scenario names the
# module beside it (examples/greeter_module.dll), where the greeter's
# project puts it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION examples
        FILES_MATCHING PATTERN "*.json" PATTERN greeter.json EXCLUDE
        PATTERN greeter_module EXCLUDE)
file(READ ${PROJECT_SOURCE_DIR}/examples/greeter.json greeter)
string(REGEX REPLACE "\"file\": \"[^\"]*libgreeter_module.so\"" "\"file\": \"greeter_module.dll\""
       greeter "${greeter}")
if(NOT greeter MATCHES "\"greeter_module.dll\"")
    message(FATAL_ERROR "examples/greeter.json: no module file libgreeter_module.so to rename")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/package/greeter.json "${greeter}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/examples/greeter.json)
install(FILES ${CMAKE_BINARY_DIR}/package/greeter.json DESTINATION examples)
install(FILES ${PROJECT_SOURCE_DIR}/examples/greeter_module/greeter_module.cpp
        DESTINATION examples/greeter_module)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/greeter_module_win32.cmake
        DESTINATION examples/greeter_module RENAME CMakeLists.txt)

broker_install_package_config(${PROJECT_SOURCE_DIR}/cmake/brokerConfigWin32.cmake.in)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME broker)
set(CPACK_PACKAGE_VENDOR "broker")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command broker and deferred-command scheduler module, with broker-host")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(broker_zip_name broker-${PROJECT_VERSION}-win32)
set(CPACK_PACKAGE_FILE_NAME ${broker_zip_name})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The zip, unpacked into an empty folder, is all that an outside host and
# module need: built from it with mingw through find_package(broker) and
# with clang-cl and lld-link against its .lib files, and run under Wine
# against its DLLs.
find_program(BROKER_CLANG_CL clang-cl-14 REQUIRED)
find_program(BROKER_LLD_LINK lld-link-14 REQUIRED)
add_test(NAME package_zip_outside_programs
    COMMAND ${CMAKE_COMMAND}
        -DBUILD_DIR=${CMAKE_BINARY_DIR}
        -DWORK_DIR=${CMAKE_BINARY_DIR}/package/zip_test
        -DZIP_NAME=${broker_zip_name}
        -DHAS_HOST=${BROKER_PACKAGE_HAS_HOST}
        -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
        -DC_COMPILER=${CMAKE_C_COMPILER}
        -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
        -DCLANG_CL=${BROKER_CLANG_CL}
        -DLLD_LINK=${BROKER_LLD_LINK}
        -DLLVM_DLLTOOL=${BROKER_LLVM_DLLTOOL}
        -DOBJDUMP=${CMAKE_OBJDUMP}
        -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
        -P ${PROJECT_SOURCE_DIR}/tests/package/zip_test.cmake)
set_tests_properties(package_zip_outside_programs PROPERTIES TIMEOUT 300)

foreach(t build_tree_library_paths package_install_outside_host package_deb_contents)
    broker_not_in_this_build(NAME ${t}
        REASON "the run paths, installed tree and Debian package are those of the Linux build")
endforeach()

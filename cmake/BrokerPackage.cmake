# The installed tree and its Debian packages.
#
# cmake --install puts the shared headers, libbroker.so, libkivo_msg.so and
# broker-host under the prefix, with a package configuration for CMake and
# pkg-config files, so that a host project does
#
#     find_package(broker 3.9 REQUIRED)
#     target_link_libraries(my_host PRIVATE broker::kivo_msg ${CMAKE_DL_LIBS})
#     # the module to load: $<TARGET_FILE:broker::broker>
#
# or `pkg-config --cflags --libs kivo_msg` and `pkg-config --variable=module
# broker`. Imported targets: broker::headers (the include directory),
# broker::kivo_msg (the message library, with the headers), broker::broker
# (the loadable module, for its path) and broker::broker-host (the program,
# when built). The binaries are installed stripped; their debug information
# goes beside each, to <dir>/.debug/<file>.debug, where a debugger finds it
# through the binary's debug link.
#
# Components: `runtime` (everything but the debug information) and `dbg`.
# `cpack -G DEB` in the build directory makes one package of each: broker
# and broker-dbg.

set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME runtime)
include(CMakePackageConfigHelpers)

# The package configuration for find_package(broker), made from `template`,
# and its version file, installed to ${broker_config_dir}; the same for the
# installed tree and the Windows zip.
function(broker_install_package_config template)
    configure_package_config_file(${template} ${CMAKE_BINARY_DIR}/package/brokerConfig.cmake
        INSTALL_DESTINATION ${broker_config_dir}
        PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
    write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/brokerConfigVersion.cmake
        VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
    install(FILES ${CMAKE_BINARY_DIR}/package/brokerConfig.cmake
                  ${CMAKE_BINARY_DIR}/package/brokerConfigVersion.cmake
            DESTINATION ${broker_config_dir})
endfunction()

# The win32 build makes a zip of its own (cmake/BrokerPackageWin32.cmake).
if(WIN32)
    include(${CMAKE_CURRENT_LIST_DIR}/BrokerPackageWin32.cmake)
    return()
endif()

set(broker_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/broker)

# The module and the program find their libraries beside them once installed.
set_target_properties(broker PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS broker kivo_msg LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})

# The run path of `target` in the build tree and in <destination> once
# installed (its INSTALL_RPATH). When CMake rewrites a run path at install
# time, it links the build tree's binary with a trailing empty entry (room it
# keeps for the rewrite), which the loader takes for the current folder: a
# library of a needed name in the folder a user runs from would be loaded.
# So the build tree's binary is linked with the message library's folder
# alone (repeated if the installed value is longer, to leave it the room),
# and the installed copy is given its own value here.
function(broker_install_runpath target destination)
    if(WIN32)
        return()
    endif()
    get_target_property(installed ${target} INSTALL_RPATH)
    get_target_property(kivo_msg_dir kivo_msg BINARY_DIR)
    set(built ${kivo_msg_dir})
    string(LENGTH "${installed}" wanted)
    string(LENGTH "${built}" room)
    while(room LESS wanted)
        list(APPEND built ${kivo_msg_dir})
        list(JOIN built ":" joined)
        string(LENGTH "${joined}" room)
    endwhile()
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${built}")
    install(CODE "file(RPATH_SET
            FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\"
            NEW_RPATH \"${installed}\")" COMPONENT runtime)
endfunction()
broker_install_runpath(broker ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/broker ${PROJECT_SOURCE_DIR}/include/kivo_msg
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(BROKER_PACKAGE_HAS_HOST OFF)
if(TARGET broker-host)
    set(BROKER_PACKAGE_HAS_HOST ON)
    install(TARGETS broker-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    broker_install_runpath(broker-host ${CMAKE_INSTALL_BINDIR})
    # The greeter's scenario names the module in the build tree: it stays
    # with the sources.
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/broker/examples
            FILES_MATCHING PATTERN "*.json" PATTERN greeter.json EXCLUDE PATTERN greeter_module EXCLUDE)
endif()

# Strips an installed binary of `target` in <destination> (runtime) and
# installs its debug information as <destination>/.debug/<file>.debug (dbg).
# Both come from the binary in the build tree, so the debug link's checksum
# matches the dbg file. A build without debug information installs as it is.
function(broker_install_debug_info target destination)
    set(name $<TARGET_FILE_NAME:${target}>)
    set(built $<TARGET_FILE:${target}>)
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}")
    # The debug file that the link is made from lives in the install tree
    # for the moment it takes, so that installs into different prefixes (the
    # package's components, the tests) can run at once.
    set(link_dir "${installed}/.debug-link")
    set(has_debug_info "
        execute_process(COMMAND ${CMAKE_READELF} -S --wide \"${built}\"
            OUTPUT_VARIABLE sections COMMAND_ERROR_IS_FATAL ANY)
        string(FIND \"\${sections}\" \" .debug_info \" at)")
    install(CODE "${has_debug_info}
        if(NOT at EQUAL -1)
            file(MAKE_DIRECTORY \"${link_dir}\")
            execute_process(COMMAND ${CMAKE_OBJCOPY} --only-keep-debug \"${built}\" \"${link_dir}/${name}.debug\"
                COMMAND_ERROR_IS_FATAL ANY)
            execute_process(COMMAND ${CMAKE_OBJCOPY} --strip-debug --strip-unneeded
                    --remove-section=.gnu_debuglink \"--add-gnu-debuglink=${link_dir}/${name}.debug\"
                    \"${installed}/${name}\"
                COMMAND_ERROR_IS_FATAL ANY)
            file(REMOVE_RECURSE \"${link_dir}\")
        endif()" COMPONENT runtime)
    install(CODE "${has_debug_info}
        if(NOT at EQUAL -1)
            file(MAKE_DIRECTORY \"${installed}/.debug\")
            execute_process(COMMAND ${CMAKE_OBJCOPY} --only-keep-debug \"${built}\" \"${installed}/.debug/${name}.debug\"
                COMMAND_ERROR_IS_FATAL ANY)
            list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"${installed}/.debug/${name}.debug\")
        endif()" COMPONENT dbg)
endfunction()
if(NOT WIN32)
    broker_install_debug_info(broker ${CMAKE_INSTALL_LIBDIR})
    broker_install_debug_info(kivo_msg ${CMAKE_INSTALL_LIBDIR})
    if(TARGET broker-host)
        broker_install_debug_info(broker-host ${CMAKE_INSTALL_BINDIR})
    endif()
endif()

# /usr/share/doc/broker: the README with the docs it links to, and the
# copyright, in Debian's form: the holder and the licence text of LICENSE.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
    message(FATAL_ERROR "LICENSE: no copyright line followed by the licence text")
endif()
set(BROKER_COPYRIGHT "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" license_text)
# Each line indented by one space, an empty one written " .".
string(REGEX REPLACE "\n\n" "\n.\n" license_text "${license_text}")
string(REPLACE "\n" "\n " BROKER_LICENSE_TEXT " ${license_text}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/copyright.in ${CMAKE_BINARY_DIR}/package/copyright @ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_BINARY_DIR}/package/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# The module's file name for hosts (its soname), and pkg-config files that
# name the prefix they are installed under: written at install time, since
# `cmake --install --prefix` and the packages choose it then.
set(BROKER_MODULE_FILE libbroker.so.${PROJECT_VERSION_MAJOR})
if(NOT WIN32)
    get_target_property(KIVO_MSG_VERSION kivo_msg VERSION)
    set(BROKER_PC_PREFIX "@BROKER_PC_PREFIX@")  # kept for the install step
    foreach(pc broker kivo_msg)
        set(template ${CMAKE_BINARY_DIR}/package/${pc}.pc.in)
        configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${template} @ONLY)
        set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${pc}.pc")
        install(CODE "cmake_path(SET BROKER_PC_PREFIX NORMALIZE \"\${CMAKE_INSTALL_PREFIX}\")
            if(NOT BROKER_PC_PREFIX STREQUAL \"/\")
                string(REGEX REPLACE \"/+$\" \"\" BROKER_PC_PREFIX \"\${BROKER_PC_PREFIX}\")
            endif()
            message(STATUS \"Installing: ${installed}\")
            configure_file(\"${template}\" \"${installed}\" @ONLY)
            list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"${installed}\")" COMPONENT runtime)
    endforeach()
endif()

broker_install_package_config(${PROJECT_SOURCE_DIR}/cmake/brokerConfig.cmake.in)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dbg)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME broker)
set(CPACK_DEBIAN_DBG_PACKAGE_NAME broker-dbg)
set(CPACK_DEBIAN_DBG_PACKAGE_SECTION debug)
set(CPACK_DEBIAN_DBG_PACKAGE_DEPENDS "broker (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Command broker and deferred-command scheduler module, with broker-host")
set(CPACK_COMPONENT_DBG_DESCRIPTION
    "Debug information of the broker package's module, message library and broker-host")
set(CPACK_PACKAGE_NAME broker)
set(CPACK_PACKAGE_VENDOR "broker")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command broker and deferred-command scheduler module, with broker-host")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "broker developers <broker@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
# The main package's dependencies are those of its binaries' libraries, as
# dpkg-shlibdeps (dpkg-dev) finds them: libc6, libgcc-s1, libstdc++6, Boost
# and cairo, each with the least version that the binaries need.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

# The build tree's binaries run from a folder of the user's, in every Linux
# build that has broker-host.
if(NOT TARGET broker-host)
    broker_not_in_this_build(NAME build_tree_library_paths
        REASON "run paths are those of the Linux builds with broker-host")
else()
    add_test(NAME build_tree_library_paths
        COMMAND ${CMAKE_COMMAND}
            -DBROKER_HOST=$<TARGET_FILE:broker-host>
            -DMODULE=$<TARGET_FILE:broker>
            -DKIVO_MSG=$<TARGET_FILE:kivo_msg>
            -DSCENARIO=${PROJECT_SOURCE_DIR}/examples/overwrite.json
            -DREADELF=${CMAKE_READELF}
            -DWORK_DIR=${CMAKE_BINARY_DIR}/package/build_tree_test
            -P ${PROJECT_SOURCE_DIR}/tests/package/build_tree_test.cmake)
    set_tests_properties(build_tree_library_paths PROPERTIES TIMEOUT 120)
endif()

# The tests of the installed tree and the package: in the plain 64-bit build.
if(NOT BROKER_SANITIZER AND NOT BROKER_M32)
    # The installed binaries (relative to the prefix) and what the checks of
    # tests/package/binary_checks.cmake need.
    set(package_binaries ${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:broker>
                         ${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:kivo_msg>)
    if(TARGET broker-host)
        list(APPEND package_binaries ${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:broker-host>)
    endif()
    list(JOIN package_binaries "|" package_binaries)  # a ";" would split the argument
    set(package_check_args
        "-DBINARIES=${package_binaries}"
        -DBROKER_SONAME=$<TARGET_SONAME_FILE_NAME:broker>
        -DKIVO_MSG_SONAME=$<TARGET_SONAME_FILE_NAME:kivo_msg>
        -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
        -DDOCDIR=${CMAKE_INSTALL_DOCDIR}
        -DLICENSE=${PROJECT_SOURCE_DIR}/LICENSE
        -DREADELF=${CMAKE_READELF}
        -DCHECKS=${PROJECT_SOURCE_DIR}/tests/package/binary_checks.cmake)
    add_test(NAME package_install_outside_host
        COMMAND ${CMAKE_COMMAND}
            -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -DWORK_DIR=${CMAKE_BINARY_DIR}/package/install_test
            -DPROJECT_DIR=${PROJECT_SOURCE_DIR}/tests/package/outside_host
            -DHAS_HOST=${BROKER_PACKAGE_HAS_HOST}
            -DCXX=${CMAKE_CXX_COMPILER}
            -DMODULE_SOURCE=${PROJECT_SOURCE_DIR}/examples/greeter_module/greeter_module.cpp
            ${package_check_args}
            -P ${PROJECT_SOURCE_DIR}/tests/package/install_test.cmake)
    set_tests_properties(package_install_outside_host PROPERTIES TIMEOUT 240)
    add_test(NAME package_deb_contents
        COMMAND ${CMAKE_COMMAND}
            -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -DWORK_DIR=${CMAKE_BINARY_DIR}/package/deb_test
            -DHAS_HOST=${BROKER_PACKAGE_HAS_HOST}
            ${package_check_args}
            -P ${PROJECT_SOURCE_DIR}/tests/package/deb_test.cmake)
    set_tests_properties(package_deb_contents PROPERTIES TIMEOUT 240)
endif()

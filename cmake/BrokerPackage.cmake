# The installed tree and its Debian package.
#
# cmake --install puts the shared headers, libbroker.so, libkivo_msg.so and
# broker-host under the prefix, with a package configuration, so that a
# host project does
#
#     find_package(broker 3.9 REQUIRED)
#     target_link_libraries(my_host PRIVATE broker::kivo_msg ${CMAKE_DL_LIBS})
#     # the module to load: $<TARGET_FILE:broker::broker>
#
# Imported targets: broker::headers (the include directory), broker::kivo_msg
# (the message library, with the headers), broker::broker (the loadable
# module, for its path) and broker::broker-host (the program, when built).
# `cpack -G DEB` in the build directory makes a Debian package of the same.

include(CMakePackageConfigHelpers)

set(broker_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/broker)

# The module and the program find their libraries beside them once installed.
set_target_properties(broker PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS broker kivo_msg LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/broker ${PROJECT_SOURCE_DIR}/include/kivo_msg
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(BROKER_PACKAGE_HAS_HOST OFF)
if(TARGET broker-host)
    set(BROKER_PACKAGE_HAS_HOST ON)
    install(TARGETS broker-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DATADIR}/broker/examples)
endif()

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/brokerConfig.cmake.in
    ${CMAKE_BINARY_DIR}/package/brokerConfig.cmake
    INSTALL_DESTINATION ${broker_config_dir}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/brokerConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/brokerConfig.cmake
              ${CMAKE_BINARY_DIR}/package/brokerConfigVersion.cmake
        DESTINATION ${broker_config_dir})

set(CPACK_PACKAGE_NAME broker)
set(CPACK_PACKAGE_VENDOR "broker")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Command broker and deferred-command scheduler module, with broker-host")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "broker developers <broker@localhost>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libboost-thread1.81.0, libboost-json1.81.0, libboost-program-options1.81.0, libcairo2, libstdc++6")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)

# The tests of the installed tree and the package: in the plain 64-bit build.
if(WIN32)
    foreach(t package_install_outside_host package_deb_contents)
        broker_not_in_this_build(NAME ${t}
            REASON "the installed tree and the Debian package are those of the Linux build")
    endforeach()
elseif(NOT BROKER_SANITIZER AND NOT BROKER_M32)
    add_test(NAME package_install_outside_host
        COMMAND ${CMAKE_COMMAND}
            -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -DWORK_DIR=${CMAKE_BINARY_DIR}/package/install_test
            -DPROJECT_DIR=${PROJECT_SOURCE_DIR}/tests/package/outside_host
            -DHAS_HOST=${BROKER_PACKAGE_HAS_HOST}
            -P ${PROJECT_SOURCE_DIR}/tests/package/install_test.cmake)
    set_tests_properties(package_install_outside_host PROPERTIES TIMEOUT 240)
    add_test(NAME package_deb_contents
        COMMAND ${CMAKE_COMMAND}
            -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -DWORK_DIR=${CMAKE_BINARY_DIR}/package/deb_test
            -DHAS_HOST=${BROKER_PACKAGE_HAS_HOST}
            -P ${PROJECT_SOURCE_DIR}/tests/package/deb_test.cmake)
    set_tests_properties(package_deb_contents PROPERTIES TIMEOUT 240)
endif()

# Boost.JSON and Boost.Program_options for broker-host in the win32 build,
# compiled here for the target: Boost.JSON from its headers alone (its
# src.hpp), Boost.Program_options from the boost1.81 source package that
# scripts/setup.sh unpacks beside Boost.Thread's (cmake/BoostThreadWin32.cmake).
# The targets carry the names that find_package(Boost) gives the other builds.
file(GLOB boost_po_dirs "${BROKER_DEPS_DIR}/boost1.81-*/libs/program_options/src")
list(SORT boost_po_dirs)
list(POP_BACK boost_po_dirs boost_po_dir)
if(NOT boost_po_dir OR NOT EXISTS "${boost_po_dir}/cmdline.cpp")
    message(STATUS "broker-host: no Boost.Program_options source under ${BROKER_DEPS_DIR} "
                   "(scripts/setup.sh win32 fetches it)")
    return()
endif()
file(GLOB boost_po_sources "${boost_po_dir}/*.cpp")
add_library(broker_boost_program_options STATIC ${boost_po_sources})
target_link_libraries(broker_boost_program_options PUBLIC broker_boost_headers)
target_compile_definitions(broker_boost_program_options PUBLIC BOOST_PROGRAM_OPTIONS_NO_LIB)
target_compile_options(broker_boost_program_options PRIVATE -w)

file(WRITE ${CMAKE_BINARY_DIR}/boost-json/boost_json.cpp "#include <boost/json/src.hpp>\n")
add_library(broker_boost_json STATIC ${CMAKE_BINARY_DIR}/boost-json/boost_json.cpp)
target_link_libraries(broker_boost_json PUBLIC broker_boost_headers)
target_compile_options(broker_boost_json PRIVATE -w)

add_library(Boost::json ALIAS broker_boost_json)
add_library(Boost::program_options ALIAS broker_boost_program_options)
set(Boost_JSON_FOUND ON)
set(Boost_PROGRAM_OPTIONS_FOUND ON)

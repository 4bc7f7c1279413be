# Boost for the win32 build. The headers are those of the installed Debian
# -dev packages (only /usr/include/boost, not the rest of /usr/include);
# Boost.Thread's Windows sources come from the boost1.81 source package that
# scripts/setup.sh unpacks, and are compiled here into a static library.
# Date_Time and System are header-only in this Boost version. The targets
# carry the names that find_package(Boost) gives the other builds.
set(BROKER_DEPS_DIR "" CACHE PATH "Where scripts/setup.sh keeps the Boost source")
if(NOT BROKER_DEPS_DIR)
    if(DEFINED ENV{BROKER_DEPS_DIR})
        set(BROKER_DEPS_DIR "$ENV{BROKER_DEPS_DIR}")
    elseif(DEFINED ENV{XDG_CACHE_HOME})
        set(BROKER_DEPS_DIR "$ENV{XDG_CACHE_HOME}/broker-deps")
    else()
        set(BROKER_DEPS_DIR "$ENV{HOME}/.cache/broker-deps")
    endif()
endif()
file(GLOB boost_source_dirs "${BROKER_DEPS_DIR}/boost1.81-*/libs/thread/src/win32")
list(SORT boost_source_dirs)
list(POP_BACK boost_source_dirs boost_thread_win32_dir)
if(NOT boost_thread_win32_dir OR NOT EXISTS "${boost_thread_win32_dir}/thread.cpp")
    message(FATAL_ERROR "No Boost.Thread source under ${BROKER_DEPS_DIR}: run scripts/setup.sh")
endif()
get_filename_component(boost_thread_src_dir "${boost_thread_win32_dir}" DIRECTORY)
if(NOT EXISTS /usr/include/boost/version.hpp)
    message(FATAL_ERROR "No Boost headers in /usr/include/boost: run scripts/setup.sh")
endif()

# The headers alone, without the host's other headers beside them.
set(boost_include_dir ${CMAKE_BINARY_DIR}/boost-include)
file(MAKE_DIRECTORY ${boost_include_dir})
file(CREATE_LINK /usr/include/boost ${boost_include_dir}/boost SYMBOLIC)

# Every user of Boost on Windows: the kernel's own declarations, Windows 7
# and later, the static Boost.Thread, no auto-linking.
add_library(broker_boost_headers INTERFACE)
target_include_directories(broker_boost_headers SYSTEM INTERFACE ${boost_include_dir})
target_compile_definitions(broker_boost_headers INTERFACE
    BOOST_ALL_NO_LIB BOOST_USE_WINDOWS_H BOOST_THREAD_USE_LIB)

add_library(broker_boost_thread STATIC
    ${boost_thread_win32_dir}/thread.cpp
    ${boost_thread_win32_dir}/thread_primitives.cpp
    ${boost_thread_win32_dir}/tss_dll.cpp
    ${boost_thread_win32_dir}/tss_pe.cpp
    ${boost_thread_src_dir}/future.cpp)
target_compile_definitions(broker_boost_thread PRIVATE BOOST_THREAD_BUILD_LIB)
target_link_libraries(broker_boost_thread PUBLIC broker_boost_headers)
# Third-party code: its own warnings are not ours to fix.
target_compile_options(broker_boost_thread PRIVATE -w)

add_library(Boost::thread ALIAS broker_boost_thread)
add_library(Boost::date_time ALIAS broker_boost_headers)
add_library(Boost::system ALIAS broker_boost_headers)

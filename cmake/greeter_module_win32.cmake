# The greeter (greeter_module.dll), built against the broker package that
# this folder came with: examples/greeter_module/ of the Windows zip.
#
#   cmake -S . -B build -DCMAKE_PREFIX_PATH=<the unpacked zip>
#   cmake --build build
#
# The DLL lands beside the scenarios, where ../greeter.json names it:
#   <the unpacked zip>/bin/broker-host.exe <the unpacked zip>/examples/greeter.json
cmake_minimum_required(VERSION 3.25)
project(greeter_module LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 17)

find_package(broker 3.9 REQUIRED)

add_library(greeter_module MODULE greeter_module.cpp)
target_link_libraries(greeter_module PRIVATE broker::kivo_msg)
# "$<1:...>": the same folder for every configuration.
set_target_properties(greeter_module PROPERTIES PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY "$<1:${CMAKE_CURRENT_SOURCE_DIR}/..>")

# broker_add_test(NAME <name> SOURCES <files...> LIBS <targets...>)
#
# One GoogleTest executable; each TEST becomes its own CTest test. Fixtures,
# the message leak check and the other test support live in broker_testing
# (tests/support).
function(broker_add_test)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
    gtest_discover_tests(${T_NAME}
        DISCOVERY_TIMEOUT 120
        PROPERTIES TIMEOUT 300)
endfunction()

# Code that goes into the loadable module: hidden by default, so that the
# module exports exactly what it marks for export.
function(broker_hidden_visibility target)
    set_target_properties(${target} PROPERTIES
        CXX_VISIBILITY_PRESET hidden
        C_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# broker_add_benchmark(NAME <name> SOURCES <files...> LIBS <targets...>)
# Only in builds configured with BROKER_BENCHMARKS; not run by CTest.
function(broker_add_benchmark)
    if(NOT BROKER_BENCHMARKS)
        return()
    endif()
    cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${B_NAME} ${B_SOURCES})
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark_main Threads::Threads)
endfunction()

# broker_not_in_this_build(NAME <test> REASON <text>)
# A test of the other builds that this build cannot run: listed as disabled,
# so that CTest reports it as not run, with its reason in the label
# `not_in_this_build` and the command, instead of leaving it out unseen.
function(broker_not_in_this_build)
    cmake_parse_arguments(N "" "NAME;REASON" "" ${ARGN})
    add_test(NAME ${N_NAME} COMMAND ${CMAKE_COMMAND} -E echo "not in this build: ${N_REASON}")
    set_tests_properties(${N_NAME} PROPERTIES DISABLED TRUE LABELS not_in_this_build)
endfunction()

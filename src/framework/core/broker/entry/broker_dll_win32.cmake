# broker.dll: everything of broker_entry, whole (and of the rooms below it
# what the module uses), the entry routine and the
# version resource; the exports are the ten of broker.def, kivo_msg.dll
# is imported, and the GCC runtime is linked in (the toolchain's -static).
configure_file(broker_version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/broker_version.rc @ONLY)
add_library(broker SHARED dll_main_win32.cpp broker.def
    ${CMAKE_CURRENT_BINARY_DIR}/broker_version.rc)
set_target_properties(broker PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
target_link_libraries(broker PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,broker_entry>" kivo_msg)
target_link_options(broker PRIVATE "LINKER:--no-undefined")

# The binary as a Windows host sees it: the export table, the import
# table and the version resource.
add_test(NAME broker_dll_binary
    COMMAND ${CMAKE_COMMAND}
        -DLIBRARY=$<TARGET_FILE:broker>
        -DOBJDUMP=${CMAKE_OBJDUMP}
        -DVERSION=${PROJECT_VERSION}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/check_dll.cmake)

# The interfaces' virtual slots as a module of the platform's usual compiler
# calls them: by index, thiscall, one destructor slot first.
broker_add_test(NAME interface_slots_test SOURCES interface_slots_test.cpp
    LIBS refhost kivo_msg broker_testing)
target_compile_definitions(interface_slots_test PRIVATE BROKER_MODULE_PATH="$<TARGET_FILE:broker>")
add_dependencies(interface_slots_test broker)

# The same binary as Windows itself reads it: version API, loader, exports.
broker_add_test(NAME broker_dll_test SOURCES broker_dll_test.cpp LIBS version)
target_compile_definitions(broker_dll_test PRIVATE BROKER_MODULE_PATH="$<TARGET_FILE:broker>")
add_dependencies(broker_dll_test broker)

broker_not_in_this_build(NAME broker_exports
    REASON "reads the ELF symbol table of libbroker.so; broker_dll_binary checks broker.dll")

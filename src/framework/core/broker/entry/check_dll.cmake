# Checks broker.dll as a Windows host's loader sees it:
#  - the export table names exactly the ten Plugin_Interface_* functions,
#    undecorated (no leading underscore, no @n suffix);
#  - the import table names kivo_msg.dll, with the nine message functions
#    imported from it, and otherwise only DLLs of the system: no DLL of the
#    GCC runtime (libgcc, libstdc++, winpthread) is needed beside it;
#  - kivo_msg.dll (beside it) imports only DLLs of the system as well;
#  - the version resource's fixed file information reads 3.9.0.1152 as file
#    and as product version.
#
# cmake -DLIBRARY=<broker.dll> -DOBJDUMP=<i686-w64-mingw32-objdump>
#       -DVERSION=<a.b.c.d> -P check_dll.cmake

cmake_minimum_required(VERSION 3.25)

foreach(var LIBRARY OBJDUMP VERSION)
    if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
        message(FATAL_ERROR "check_dll: ${var} is not set")
    endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/module_binary_names.cmake)
set(expected_exports ${broker_expected_exports})

set(required_imports ${broker_required_imports})

# DLLs that every Windows installation has (lower case).
set(system_dlls kernel32.dll msvcrt.dll ntdll.dll advapi32.dll user32.dll ucrtbase.dll)

set(failures "")

function(read_pe_headers file out)
    execute_process(COMMAND ${OBJDUMP} -p ${file}
        RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "check_dll: '${OBJDUMP} -p ${file}' failed (${rc}): ${err}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# imports_<dll> lists for each DLL named in the import table; `dlls` names them.
macro(parse_imports text prefix)
    string(REPLACE "\n" ";" import_lines "${text}")
    set(${prefix}_dlls "")
    set(current "")
    set(in_imports FALSE)
    foreach(line IN LISTS import_lines)
        if(line MATCHES "^The Import Tables")
            set(in_imports TRUE)
        elseif(line MATCHES "^The Export Tables" OR line MATCHES "^PE File Base Relocations")
            set(in_imports FALSE)
        elseif(in_imports AND line MATCHES "DLL Name: (.+)$")
            string(TOLOWER "${CMAKE_MATCH_1}" current)
            string(STRIP "${current}" current)
            list(APPEND ${prefix}_dlls "${current}")
            set(${prefix}_imports_${current} "")
        elseif(in_imports AND NOT current STREQUAL "" AND
               line MATCHES "^\t[0-9a-f]+\t +[0-9]+ +([^ \t]+)$")
            list(APPEND ${prefix}_imports_${current} "${CMAKE_MATCH_1}")
        endif()
    endforeach()
endmacro()

read_pe_headers(${LIBRARY} broker_text)

# 1. The export table: its name pointer table, exactly the ten names.
string(REPLACE "\n" ";" lines "${broker_text}")
set(exports "")
set(in_names FALSE)
foreach(line IN LISTS lines)
    if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
        set(in_names TRUE)
    elseif(in_names AND line MATCHES "^\t\\[ *[0-9]+\\] (.+)$")
        list(APPEND exports "${CMAKE_MATCH_1}")
    elseif(in_names)
        set(in_names FALSE)
    endif()
endforeach()
list(SORT exports)
if(NOT exports STREQUAL expected_exports)
    string(APPEND failures "  exports are '${exports}', not the ten names\n")
endif()
if(NOT broker_text MATCHES "Name[ \t]+[0-9a-f]+ broker\\.dll")
    string(APPEND failures "  the export directory does not name broker.dll\n")
endif()

# 2. The import table.
parse_imports("${broker_text}" broker)
if(NOT "kivo_msg.dll" IN_LIST broker_dlls)
    string(APPEND failures "  kivo_msg.dll is not imported\n")
else()
    foreach(name IN LISTS required_imports)
        if(NOT name IN_LIST broker_imports_kivo_msg.dll)
            string(APPEND failures "  ${name} is not imported from kivo_msg.dll\n")
        endif()
    endforeach()
endif()
foreach(dll IN LISTS broker_dlls)
    if(NOT dll STREQUAL "kivo_msg.dll" AND NOT dll IN_LIST system_dlls)
        string(APPEND failures "  broker.dll imports ${dll}, which is not a system DLL\n")
    endif()
endforeach()

get_filename_component(dir ${LIBRARY} DIRECTORY)
read_pe_headers(${dir}/kivo_msg.dll kivo_text)
parse_imports("${kivo_text}" kivo)
foreach(dll IN LISTS kivo_dlls)
    if(NOT dll IN_LIST system_dlls)
        string(APPEND failures "  kivo_msg.dll imports ${dll}, which is not a system DLL\n")
    endif()
endforeach()

# 3. The version resource: VS_FIXEDFILEINFO starts with the signature
# 0xFEEF04BD, followed by the structure version and the file and product
# versions as (major << 16 | minor, build << 16 | revision), little endian.
# It follows the resource's key, "VS_VERSION_INFO" in UTF-16.
file(READ ${LIBRARY} hex HEX)
string(FIND "${hex}" "560053005f00560045005200530049004f004e005f0049004e0046004f00" key)
set(at -1)
if(NOT key EQUAL -1)
    string(SUBSTRING "${hex}" ${key} 200 tail)
    string(FIND "${tail}" "bd04effe" offset)
    if(NOT offset EQUAL -1)
        math(EXPR at "${key} + ${offset}")
    endif()
endif()
if(at EQUAL -1 OR NOT at MATCHES "[02468]$")
    string(APPEND failures "  no fixed file information in the version resource\n")
else()
    function(dword hex offset out)
        math(EXPR start "${offset} * 2")
        string(SUBSTRING "${hex}" ${start} 8 b)
        string(SUBSTRING "${b}" 6 2 b3)
        string(SUBSTRING "${b}" 4 2 b2)
        string(SUBSTRING "${b}" 2 2 b1)
        string(SUBSTRING "${b}" 0 2 b0)
        math(EXPR value "0x${b3}${b2}${b1}${b0}")
        set(${out} ${value} PARENT_SCOPE)
    endfunction()
    math(EXPR base "${at} / 2")
    foreach(field file product)
        if(field STREQUAL "file")
            math(EXPR ms "${base} + 8")
        else()
            math(EXPR ms "${base} + 16")
        endif()
        math(EXPR ls "${ms} + 4")
        dword("${hex}" ${ms} high)
        dword("${hex}" ${ls} low)
        math(EXPR a "${high} >> 16")
        math(EXPR b "${high} & 0xFFFF")
        math(EXPR c "${low} >> 16")
        math(EXPR d "${low} & 0xFFFF")
        if(NOT "${a}.${b}.${c}.${d}" STREQUAL VERSION)
            string(APPEND failures "  ${field} version is ${a}.${b}.${c}.${d}, not ${VERSION}\n")
        endif()
    endforeach()
endif()

if(failures)
    message(FATAL_ERROR "check_dll: ${LIBRARY}\n${failures}")
endif()
message(STATUS "check_dll: ${LIBRARY}: the ten exports; imports ${broker_dlls}; "
               "kivo_msg.dll imports ${kivo_dlls}; version ${VERSION}")

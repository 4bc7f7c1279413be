# Checks of an installed tree, shared by the install and the package tests.
# Reads BINARIES ("|"-separated, relative to the prefix), BROKER_SONAME,
# KIVO_MSG_SONAME, LIBDIR, DOCDIR, LICENSE and READELF.

string(REPLACE "|" ";" BINARIES "${BINARIES}")

function(readelf out)
    execute_process(COMMAND ${READELF} ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE text
                    ERROR_VARIABLE err)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "readelf ${ARGN} failed: ${err}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Every binary under `root` is stripped and links its debug file; the debug
# file under `debug_root` (the same tree, or the dbg package's) holds the
# debug information.
function(check_stripped root debug_root)
    foreach(binary ${BINARIES})
        readelf(sections -S --wide ${root}/${binary})
        if(sections MATCHES " \\.debug_info ")
            message(FATAL_ERROR "${binary} still carries its debug information")
        endif()
        if(NOT sections MATCHES " \\.gnu_debuglink ")
            message(FATAL_ERROR "${binary} has no debug link")
        endif()
        get_filename_component(dir ${binary} DIRECTORY)
        get_filename_component(name ${binary} NAME)
        set(debug ${debug_root}/${dir}/.debug/${name}.debug)
        if(NOT EXISTS ${debug})
            message(FATAL_ERROR "no debug file for ${binary} at ${debug}")
        endif()
        readelf(sections -S --wide ${debug})
        if(NOT sections MATCHES " \\.debug_info ")
            message(FATAL_ERROR "${debug} holds no debug information")
        endif()
        readelf(link --string-dump=.gnu_debuglink ${root}/${binary})
        if(NOT link MATCHES "${name}\\.debug")
            message(FATAL_ERROR "${binary} links another debug file:\n${link}")
        endif()
    endforeach()
endfunction()

# The run path of every binary under `root` is relative to the binary
# ($ORIGIN) alone: no folder of the build tree, no empty entry (the current
# folder).
function(check_runpaths root)
    foreach(binary ${BINARIES})
        readelf(dynamic -d ${root}/${binary})
        string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*\\[[^]\n]*\\]" paths "${dynamic}")
        foreach(path ${paths})
            string(REGEX REPLACE "^.*\\[(.*)\\]$" "\\1" value "${path}")
            if(NOT value MATCHES "^\\$ORIGIN(/[^:]*)?(:\\$ORIGIN(/[^:]*)?)*$")
                message(FATAL_ERROR "${binary}: the run path [${value}] names more than $ORIGIN")
            endif()
        endforeach()
    endforeach()
endfunction()

# Each library under `root` names its soname, and the module needs the
# message library by its soname.
function(check_sonames root)
    foreach(soname ${BROKER_SONAME} ${KIVO_MSG_SONAME})
        if(NOT EXISTS ${root}/${LIBDIR}/${soname})
            message(FATAL_ERROR "no ${LIBDIR}/${soname}")
        endif()
        readelf(dynamic -d ${root}/${LIBDIR}/${soname})
        if(NOT dynamic MATCHES "\\(SONAME\\)[^\n]*\\[${soname}\\]")
            message(FATAL_ERROR "${soname} does not carry its soname:\n${dynamic}")
        endif()
    endforeach()
    readelf(dynamic -d ${root}/${LIBDIR}/${BROKER_SONAME})
    if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[${KIVO_MSG_SONAME}\\]")
        message(FATAL_ERROR "${BROKER_SONAME} does not need ${KIVO_MSG_SONAME}:\n${dynamic}")
    endif()
endfunction()

# The README, the docs it links to and the copyright, which gives the holder
# and the licence of LICENSE.
function(check_doc_folder root)
    foreach(file README.md copyright docs)
        if(NOT EXISTS ${root}/${DOCDIR}/${file})
            message(FATAL_ERROR "no ${DOCDIR}/${file}")
        endif()
    endforeach()
    file(GLOB pages ${root}/${DOCDIR}/docs/*.md)
    if(NOT pages)
        message(FATAL_ERROR "no pages in ${DOCDIR}/docs")
    endif()
    file(READ ${LICENSE} license)
    file(READ ${root}/${DOCDIR}/copyright copyright)
    if(NOT license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
        message(FATAL_ERROR "${LICENSE}: no copyright line followed by the licence")
    endif()
    set(holder "${CMAKE_MATCH_1}")
    string(STRIP "${CMAKE_MATCH_2}" terms)
    if(NOT copyright MATCHES "\nFiles: \\*\nCopyright: ([^\n]+)\nLicense: Expat\n(.+)$" OR
       NOT CMAKE_MATCH_1 STREQUAL holder)
        message(FATAL_ERROR "${DOCDIR}/copyright does not give the holder (${holder}) and licence "
                            "of LICENSE:\n${copyright}")
    endif()
    # Its text as written there: each line indented, an empty one " .".
    string(REPLACE "\n .\n" "\n\n" text "\n${CMAKE_MATCH_2}")
    string(REPLACE "\n " "\n" text "${text}")
    string(STRIP "${text}" text)
    if(NOT text STREQUAL terms)
        message(FATAL_ERROR "${DOCDIR}/copyright has other terms than LICENSE:\n${text}")
    endif()
endfunction()

# The strip step leaves nothing of its own in the runtime tree (its
# debug-link folder): nothing under `root` in a folder named like `.debug*`
# but the debug files themselves when `debug_allowed` is on.
function(check_no_strip_leftovers root debug_allowed)
    file(GLOB_RECURSE found LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
    foreach(path ${found})
        if(path MATCHES "(^|/)\\.debug[^/]*(/|$)")
            if(debug_allowed AND path MATCHES "(^|/)\\.debug(/[^/]+\\.debug)?$")
                continue()
            endif()
            message(FATAL_ERROR "the installed tree holds ${path}")
        endif()
    endforeach()
endfunction()

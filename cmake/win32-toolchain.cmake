# 32-bit Windows build on a Debian host: mingw-w64's i686 cross compiler
# (posix threads model), the GCC runtime linked statically into every
# executable and DLL, and Wine to run what it builds (tests, the demo).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(BROKER_MINGW_PREFIX i686-w64-mingw32)

set(CMAKE_C_COMPILER ${BROKER_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BROKER_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${BROKER_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${BROKER_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for the target")

set(CMAKE_FIND_ROOT_PATH /usr/${BROKER_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLL of the GCC runtime (libgcc, libstdc++, winpthread) is needed at run
# time: a host loads broker.dll and kivo_msg.dll and nothing else of ours.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Every target program runs under Wine, in one prefix, with a wineserver that
# the test run keeps alive (scripts/wine-run.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)

# 32-bit x86 build on an x86-64 Debian host: the same compiler with -m32,
# Debian's i386 multiarch libraries (Boost among them).
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake)
set(Boost_DIR /usr/lib/i386-linux-gnu/cmake/Boost-1.81.0 CACHE PATH "i386 Boost")
set(BROKER_M32 ON CACHE BOOL "32-bit build" FORCE)

# Builds the programs for 32-bit Intel (i386) with g++ -m32 and Debian's i386
# development packages.
set (CMAKE_SYSTEM_NAME Linux)
set (CMAKE_SYSTEM_PROCESSOR i686)

set (CMAKE_C_COMPILER gcc)
set (CMAKE_CXX_COMPILER g++)
set (CMAKE_C_FLAGS_INIT "-m32")
set (CMAKE_CXX_FLAGS_INIT "-m32")
set (CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set (CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set (CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")

set (CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set (CMAKE_FIND_ROOT_PATH /usr/lib/i386-linux-gnu)
set (ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set (CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu/pkgconfig)

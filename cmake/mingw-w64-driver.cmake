# Cross-builds the driver, ostrel.sys, as a Windows x64 kernel image with
# Debian's mingw-w64 (the mingw-driver preset). The compiler is only a code
# generator here: the driver is compiled freestanding against the tree's own
# Windows x64 kernel and Storport declarations (platform/kernel/nt/) and
# linked with -nostdlib against import libraries made from
# driver/windows/*.def, so nothing of mingw-w64's C runtime, libgcc or
# libstdc++ and none of its import libraries end up in the image.
#
# x86_64-w64-mingw32-g++ is Debian's alternatives link to the installed
# variant (tools/install-deps installs the -posix one): freestanding kernel
# code has no use for a thread model. Nothing here runs under Wine, so there
# is no emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSTREL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSTREL_MINGW_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${OSTREL_MINGW_TRIPLE}-g++)
set(CMAKE_RC_COMPILER ${OSTREL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${OSTREL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Cross build for 64-bit Windows with Debian's MinGW-w64 compilers (posix thread model,
# for std::thread and std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_qtc_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_qtc_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_qtc_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_qtc_mingw}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${_qtc_mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

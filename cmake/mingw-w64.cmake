# Cross build for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread
# model, which std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KES_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KES_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KES_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${KES_MINGW_PREFIX}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KES_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# One file to copy: the C and C++ run times and winpthreads linked in, so no
# MinGW DLL has to sit beside the executable.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

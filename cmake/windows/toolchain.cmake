# Cross build for 64-bit Windows with Debian's mingw-w64 in its posix thread model (std::thread and
# std::jthread need it), linked statically so that a program is one file with no mingw DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PELMOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PELMOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELMOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELMOR_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${PELMOR_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${PELMOR_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_NM ${PELMOR_MINGW_TRIPLE}-nm CACHE FILEPATH "")
# Libraries and headers come from mingw's own tree (and the deps cache, added by the caller);
# the build machine's /usr/include and /usr/lib are never searched.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${PELMOR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

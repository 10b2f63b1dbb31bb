# What the toolchain files for Debian's cross compilers to Linux share
# (g++-TRIPLET): each sets CMAKE_SYSTEM_PROCESSOR and LINE_RECORDER_TRIPLET,
# and, for a machine this one cannot run, LINE_RECORDER_QEMU, the qemu-user
# program that runs its binaries; then it includes this file.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${LINE_RECORDER_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LINE_RECORDER_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${LINE_RECORDER_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The suite runs under qemu-user (Debian: qemu-user-static), which finds the
# target's loader and libraries under QEMU_LD_PREFIX. The suite inherits the
# variable, and so do the programs it starts: the kernel hands those to qemu
# through binfmt_misc (Debian: binfmt-support).
if(LINE_RECORDER_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env
        QEMU_LD_PREFIX=${CMAKE_FIND_ROOT_PATH} ${LINE_RECORDER_QEMU})
endif()

# 32-bit ARM with hardware floating point (Debian armhf): Raspberry Pi 2, and 3/4 with a 32-bit system.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUORREL_CROSS_TRIPLET arm-linux-gnueabihf)
set(QUORREL_QEMU_ARCH arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)

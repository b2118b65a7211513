# debian-cross.cmake: a cross build with Debian's cross compiler and
# multiarch libraries, included by the toolchain file of each architecture
# after it sets QUORREL_CROSS_TRIPLET (the GNU triplet, e.g.
# aarch64-linux-gnu) and CMAKE_SYSTEM_PROCESSOR.
#
# The compiler is <triplet>-g++ (crossbuild-essential-<arch>); libraries and
# headers of the target come from the archive's <name>:<arch> packages, which
# install under /usr/lib/<triplet> and /usr/include (scripts/install-deps
# --arch <arch> adds them).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${QUORREL_CROSS_TRIPLET}-g++)
# Multiarch keeps the target's libraries in /usr/lib/<triplet>, beside the
# host's own: CMAKE_LIBRARY_ARCHITECTURE makes every search look there.
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORREL_CROSS_TRIPLET})

# Test programs built for the target run under qemu-user. No -L: the
# multiarch tree holds the target's loader and libc where the binary asks for
# them, and -L /usr/<triplet> would pair that loader with the wrong libc and
# hang threads.
find_program(QUORREL_CROSS_EMULATOR qemu-${QUORREL_QEMU_ARCH}-static)
if(QUORREL_CROSS_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORREL_CROSS_EMULATOR})
endif()

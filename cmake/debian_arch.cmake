# debian_arch.cmake: QUORREL_DEB_ARCH, the Debian architecture the build is
# for. It is the compiler's target, not the build machine's, so that a cross
# build takes the target's hardening flags and its package is named and
# labelled for the board it runs on (quorrel_<version>_arm64.deb):
# dpkg-architecture turns the compiler's GNU triplet into the Debian name.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE quorrel_target_triplet OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
find_program(QUORREL_DPKG_ARCHITECTURE dpkg-architecture REQUIRED)
execute_process(COMMAND ${QUORREL_DPKG_ARCHITECTURE} -t${quorrel_target_triplet} -qDEB_HOST_ARCH
                OUTPUT_VARIABLE QUORREL_DEB_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_QUIET COMMAND_ERROR_IS_FATAL ANY)

# hardening.cmake: Debian's hardening flags, as a Debian package of a network
# service is built with them: _FORTIFY_SOURCE=2, the strong stack protector
# with stack clash protection, control-flow protection where the processor
# has it, format-string errors, and full RELRO (-z relro -z now). PIE is the
# compiler's default in Debian (gcc --enable-default-pie, the cross compilers
# too), which dpkg-buildflags relies on as well; the package test checks it.
#
#   -DQUORREL_HARDENING=OFF     # without them (the sanitizer and fuzz presets)
#
# The flags are dpkg-buildflags' (DEB_BUILD_MAINT_OPTIONS=hardening=+all) for
# the architecture the build is for (QUORREL_DEB_ARCH, debian_arch.cmake), as
# dpkg-buildpackage -a asks for them: a cross build gets the target's set.
# The optimisation and debug levels stay the build type's. Debian 12's dpkg
# predates two of hardening=+all's flags (both came with dpkg 1.22): they are
# added here, stack clash protection on the three architectures and the
# branch protection of the target's processor.

option(QUORREL_HARDENING "Build with Debian's hardening flags" ON)
if(NOT QUORREL_HARDENING)
  return()
endif()

find_program(QUORREL_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
set(QUORREL_HARDENING_COMPILE_FLAGS "")
set(QUORREL_HARDENING_LINK_FLAGS "")
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_HOST_ARCH=${QUORREL_DEB_ARCH}
            ${QUORREL_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  separate_arguments(flags UNIX_COMMAND "${flags}")
  # -g and -O are the build type's; the prefix map is reproducible.cmake's,
  # which maps the build tree too.
  list(FILTER flags EXCLUDE REGEX "^-(g|O.*|ffile-prefix-map=.*|fdebug-prefix-map=.*)$")
  if(kind STREQUAL LDFLAGS)
    list(APPEND QUORREL_HARDENING_LINK_FLAGS ${flags})
  else()
    list(APPEND QUORREL_HARDENING_COMPILE_FLAGS ${flags})
  endif()
endforeach()

# What dpkg 1.22's hardening=+all adds: stack clash protection, and branch
# protection (Intel CET on amd64, PAC and BTI on arm64).
if(QUORREL_DEB_ARCH MATCHES "^(amd64|arm64|armhf)$")
  list(APPEND QUORREL_HARDENING_COMPILE_FLAGS -fstack-clash-protection)
endif()
if(QUORREL_DEB_ARCH STREQUAL amd64)
  list(APPEND QUORREL_HARDENING_COMPILE_FLAGS -fcf-protection)
elseif(QUORREL_DEB_ARCH STREQUAL arm64)
  list(APPEND QUORREL_HARDENING_COMPILE_FLAGS -mbranch-protection=standard)
endif()
list(REMOVE_DUPLICATES QUORREL_HARDENING_COMPILE_FLAGS)

add_compile_options(${QUORREL_HARDENING_COMPILE_FLAGS})
add_link_options(${QUORREL_HARDENING_LINK_FLAGS})
message(STATUS "Hardening for ${QUORREL_DEB_ARCH}: ${QUORREL_HARDENING_COMPILE_FLAGS} ${QUORREL_HARDENING_LINK_FLAGS}")

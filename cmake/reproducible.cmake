# reproducible.cmake: the same commit gives the same bytes, wherever it is
# built. The compiler writes source and build paths relative to their trees
# (__FILE__, debug information), and cpack takes its archive times from
# SOURCE_DATE_EPOCH, which is the date of the latest entry in
# packaging/changelog unless the caller sets it.

# The build tree's map comes last, as GCC takes the last map that matches and
# the build tree may lie inside the source tree.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
                    -ffile-prefix-map=${PROJECT_BINARY_DIR}=.)

find_program(QUORREL_DPKG_PARSECHANGELOG dpkg-parsechangelog REQUIRED)
execute_process(COMMAND ${QUORREL_DPKG_PARSECHANGELOG} -l ${PROJECT_SOURCE_DIR}/packaging/changelog -STimestamp
                OUTPUT_VARIABLE QUORREL_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)

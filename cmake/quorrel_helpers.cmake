# quorrel_library(NAME FILES...): a static library of those FILES. A file
# named here that does not exist stops the configure: a source left out of
# the build by a typo or a rename would otherwise go unnoticed until a link.
function(quorrel_library name)
  foreach(file IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${file})
      message(FATAL_ERROR "quorrel_library(${name}): ${file} does not exist")
    endif()
  endforeach()
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# quorrel_add_test(SOURCE [LABELS ...] [RESOURCE_LOCK lock]): one GoogleTest
# executable per test file, named FOLDER_FILE (tests/unit/web/server/mux_test.cpp
# is server_mux_test), linking the whole program's libraries, its cases
# registered with CTest.
function(quorrel_add_test source)
  cmake_parse_arguments(arg "" "RESOURCE_LOCK" "LABELS" ${ARGN})
  get_filename_component(name ${source} NAME_WE)
  get_filename_component(dir ${source} DIRECTORY)
  get_filename_component(area ${dir} NAME)
  set(target ${area}_${name})
  add_executable(${target} ${source})
  target_link_libraries(${target} PRIVATE quorrel_all quorrel_test_support GTest::gtest_main)
  set(props "")
  if(arg_LABELS)
    list(APPEND props LABELS "${arg_LABELS}")
  endif()
  if(arg_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${arg_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

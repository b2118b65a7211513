# embed_tree.cmake: compiles a directory of files into a static library that
# serves them as a read-only web::EmbeddedFS (src/web/files/embedded_fs.hpp).
#
#   quorrel_embed_tree(NAME DIR ROOT)
#
# makes the static library NAME. Its generated source holds every file under
# DIR as the path ROOT/<path below DIR> ("static/css/main.css") with its bytes
# and nothing else (no modification times, no permissions). Directories come
# from the file paths, so an empty directory under DIR is not part of the
# tree; ROOT itself always is, even when DIR is empty or missing, so that
# rooting the tree at ROOT never fails for want of files.
#
# Each tree is reached through one function of its own, so that several trees
# can be linked into one program. NAME decides it: drop a leading "quorrel_"
# and a trailing "_tree", write the remaining words (split at "_") with a
# capital first letter, and put them between "Compiled" and "Files":
#
#   quorrel_static_tree  ->  const web::EmbeddedFS& web::CompiledStaticFiles();
#   quorrel_test_tree    ->  const web::EmbeddedFS& web::CompiledTestFiles();
#
# The function is declared in the generated header "NAME.hpp", which the
# library puts on its users' include path (CompiledStaticFiles is also
# declared in web/files/embedded_fs.hpp).
#
# The source is regenerated when a file under DIR changes (the custom command
# depends on every file whose name a build tool can write, configure watches
# the others) and when files appear or vanish (the glob is a CONFIGURE_DEPENDS
# glob, so the build re-runs configure first). Any generator works, Make as
# well as Ninja. File names holding ";" cannot pass through CMake lists and
# are not supported.
#
# The generator is this same file, run as a script (cmake -P) at build time.

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  # --- Generator: cmake -DDIR=... -DROOT=... -DOUT=... -DFUNCTION=... -P embed_tree.cmake
  cmake_minimum_required(VERSION 3.25)  # a script starts without policies

  # Node tables: node 0 is the top directory; the children of a directory are
  # consecutive nodes sorted by name in byte order (breadth-first layout), as
  # web::EmbeddedNode documents.

  # A path's bookkeeping lives in variables keyed by the path's MD5, since a
  # path may hold characters a variable name should not.
  macro(_embed_key out path)
    string(MD5 ${out} "k${path}")
  endmacro()

  # _embed_add(PATH KIND SOURCE): enter PATH (and its parent directories) into
  # the tree. KIND is "dir" or "file"; SOURCE is a file's path on disk.
  function(_embed_add path kind source)
    string(REPLACE "/" ";" elements "${path}")
    list(LENGTH elements count)
    set(parent "")
    set(i 0)
    foreach(element IN LISTS elements)
      math(EXPR i "${i} + 1")
      if(parent STREQUAL "")
        set(child "${element}")
      else()
        set(child "${parent}/${element}")
      endif()
      _embed_key(child_key "${child}")
      if(NOT DEFINED kind_${child_key})
        if(i EQUAL count)
          set(child_kind ${kind})
        else()
          set(child_kind dir)
        endif()
        set(kind_${child_key} ${child_kind} PARENT_SCOPE)
        set(name_${child_key} "${element}" PARENT_SCOPE)
        set(source_${child_key} "${source}" PARENT_SCOPE)
        _embed_key(parent_key "${parent}")
        list(APPEND kids_${parent_key} "${element}")
        set(kids_${parent_key} "${kids_${parent_key}}" PARENT_SCOPE)
        # Later elements of this path must see what was just set.
        set(kind_${child_key} ${child_kind})
      endif()
      set(parent "${child}")
    endforeach()
  endfunction()

  # _embed_literal(OUT TEXT_HEX): a C++ string literal holding the bytes whose
  # hex digits are TEXT_HEX, every byte written as \xHH (the next character is
  # always a backslash or a quote, so no escape runs into it), 32 to a line.
  function(_embed_literal out hex)
    string(REGEX REPLACE "(................................................................)" "\\1\n" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
    string(REGEX REPLACE "\n$" "" escaped "${escaped}")
    string(REPLACE "\n" "\"\n    \"" escaped "${escaped}")
    set(${out} "\"${escaped}\"" PARENT_SCOPE)
  endfunction()

  string(REGEX REPLACE "^/+|/+$" "" ROOT "${ROOT}")
  string(REGEX REPLACE "//+" "/" ROOT "${ROOT}")
  if(NOT ROOT STREQUAL "")
    _embed_add("${ROOT}" dir "")
  endif()
  set(files "")
  if(IS_DIRECTORY "${DIR}")
    file(GLOB_RECURSE files RELATIVE "${DIR}" LIST_DIRECTORIES false "${DIR}/*")
  endif()
  list(SORT files)
  foreach(file IN LISTS files)
    if(ROOT STREQUAL "")
      set(path "${file}")
    else()
      set(path "${ROOT}/${file}")
    endif()
    _embed_add("${path}" file "${DIR}/${file}")
  endforeach()

  # Lay the nodes out breadth-first.
  set(node_path_0 "")
  set(node_name_0 "")
  set(node_kind_0 dir)
  set(next 1)
  set(queue 0)
  list(LENGTH queue waiting)
  while(waiting GREATER 0)
    list(POP_FRONT queue index)
    _embed_key(key "${node_path_${index}}")
    set(kids "${kids_${key}}")
    list(SORT kids)
    list(LENGTH kids kid_count)
    set(node_first_${index} ${next})
    set(node_count_${index} ${kid_count})
    foreach(kid IN LISTS kids)
      if(node_path_${index} STREQUAL "")
        set(path "${kid}")
      else()
        set(path "${node_path_${index}}/${kid}")
      endif()
      _embed_key(kid_key "${path}")
      set(node_path_${next} "${path}")
      set(node_name_${next} "${kid}")
      set(node_kind_${next} ${kind_${kid_key}})
      set(node_source_${next} "${source_${kid_key}}")
      if(kind_${kid_key} STREQUAL "dir")
        list(APPEND queue ${next})
      endif()
      math(EXPR next "${next} + 1")
    endforeach()
    list(LENGTH queue waiting)
  endwhile()

  set(code "// Generated by cmake/embed_tree.cmake from ${DIR}; do not edit.\n")
  string(APPEND code "#include \"web/files/embedded_fs.hpp\"\n\nnamespace {\n\n")
  set(nodes "")
  math(EXPR last "${next} - 1")
  foreach(index RANGE 0 ${last})
    string(HEX "${node_name_${index}}" name_hex)
    _embed_literal(name_literal "${name_hex}")
    if(node_kind_${index} STREQUAL "file")
      file(READ "${node_source_${index}}" bytes_hex HEX)
      _embed_literal(bytes_literal "${bytes_hex}")
      string(APPEND code "constexpr char kFile${index}[] =\n    ${bytes_literal};\n")
      string(APPEND nodes "    {${name_literal}, {kFile${index}, sizeof kFile${index} - 1}, 0, 0, false},\n")
    else()
      string(APPEND nodes "    {${name_literal}, {}, ${node_first_${index}}, ${node_count_${index}}, true},\n")
    endif()
  endforeach()
  string(APPEND code "\nconstexpr web::EmbeddedNode kNodes[] = {\n${nodes}};\n\n}  // namespace\n\n")
  string(APPEND code "namespace web {\n\nconst EmbeddedFS& ${FUNCTION}() {\n")
  string(APPEND code "  static constexpr EmbeddedFS tree{kNodes};\n  return tree;\n}\n\n}  // namespace web\n")
  file(WRITE "${OUT}.tmp" "${code}")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

function(quorrel_embed_tree name dir root)
  if(NOT name MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "quorrel_embed_tree: ${name} is not a plain identifier")
  endif()
  string(REGEX REPLACE "^quorrel_" "" words "${name}")
  string(REGEX REPLACE "_tree$" "" words "${words}")
  string(REPLACE "_" ";" words "${words}")
  set(function_name "Compiled")
  foreach(word IN LISTS words)
    string(SUBSTRING "${word}" 0 1 first)
    string(SUBSTRING "${word}" 1 -1 rest)
    string(TOUPPER "${first}" first)
    string(APPEND function_name "${first}${rest}")
  endforeach()
  string(APPEND function_name "Files")

  # The same glob the generator makes; CONFIGURE_DEPENDS notices new and
  # removed files, DEPENDS notices changed ones.
  set(files "")
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dir}/*")

  # A build tool cannot name every file: Make reads ":" as a rule and "?" as
  # a wildcard. Such a file is watched by configure instead (a change re-runs
  # it), and its digest in the list below makes the source stale.
  set(plain_files "")
  set(file_list "")
  foreach(file IN LISTS files)
    file(RELATIVE_PATH relative "${dir}" "${file}")
    if(relative MATCHES "^[A-Za-z0-9._/+,=@-]+$")
      list(APPEND plain_files "${file}")
      string(APPEND file_list "${relative}\n")
    else()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
      file(MD5 "${file}" digest)
      string(APPEND file_list "${relative} ${digest}\n")
    endif()
  endforeach()

  set(generated ${CMAKE_CURRENT_BINARY_DIR}/embedded_trees/${name})
  set(source ${generated}/${name}.cpp)
  # A removed file leaves DEPENDS shorter, which alone reruns nothing; the
  # list of names, rewritten only when it changes, makes the source stale.
  file(GENERATE OUTPUT ${generated}/files.txt CONTENT "${file_list}")
  file(GENERATE OUTPUT ${generated}/include/${name}.hpp CONTENT
"// ${name}.hpp: the tree compiled from ${dir}; generated by cmake/embed_tree.cmake.
#pragma once

#include \"web/files/embedded_fs.hpp\"

namespace web {

// ${function_name} is the compiled-in tree: its top level holds \"${root}\".
const EmbeddedFS& ${function_name}();

}  // namespace web
")
  add_custom_command(
    OUTPUT ${source}
    COMMAND ${CMAKE_COMMAND} -DDIR=${dir} -DROOT=${root} -DOUT=${source}
            -DFUNCTION=${function_name} -P ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    DEPENDS ${plain_files} ${generated}/files.txt ${CMAKE_CURRENT_FUNCTION_LIST_FILE}
    COMMENT "Compiling the files under ${dir} into ${name}"
    VERBATIM)
  add_library(${name} STATIC ${source})
  target_include_directories(${name} PUBLIC ${generated}/include ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC Boost::headers)
endfunction()

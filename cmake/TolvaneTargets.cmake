# Shared warning flags, the include roots that keep modules apart, and the helpers that register
# libraries, unit tests and fuzzers.

add_library(tolvane_warnings INTERFACE)
target_compile_options(tolvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  $<$<BOOL:${TOLVANE_WERROR}>:-Werror>)

# Includes are written from the source root ("platform/http/server.hpp"), but no target sees the
# source root: each library gets an include tree in the build dir holding links to its own folder's
# headers only, and its dependents see that tree through target_link_libraries. An include of a
# module the target does not depend on (above all, one further up) then fails to compile.
# Headers in a library's internal/ sub-folder get a tree of their own, on the private include path
# of that library and of the tests, fuzzers and test-support library declared beside it: they
# write "platform/dns/internal/x.hpp", its dependents cannot.

# tolvane_include_root(<folder> <out-var>): the include tree of <folder> (relative to the source root).
function(tolvane_include_root folder out)
  string(REPLACE "/" "." key "${folder}")
  set(${out} "${PROJECT_BINARY_DIR}/include/${key}" PARENT_SCOPE)
endfunction()

# tolvane_internal_root(<folder> <out-var>): the include tree of <folder>/internal.
function(tolvane_internal_root folder out)
  string(REPLACE "/" "." key "${folder}")
  set(${out} "${PROJECT_BINARY_DIR}/include-internal/${key}" PARENT_SCOPE)
endfunction()

# tolvane_own_internal_root(<out-var>): the internal include tree of the library in this directory,
# for its tests, fuzzers and test support.
function(tolvane_own_internal_root out)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  tolvane_internal_root("${folder}" tree)
  set(${out} "${tree}" PARENT_SCOPE)
endfunction()

# tolvane_link_headers(<source-dir> <tree-dir>): <tree-dir> holds links to <source-dir>'s headers
# only, refreshed on every configure; generated headers beside them are left alone.
function(tolvane_link_headers dir tree)
  file(GLOB old LIST_DIRECTORIES false "${tree}/*")
  foreach(entry IN LISTS old)
    if(IS_SYMLINK "${entry}")
      file(REMOVE "${entry}")
    endif()
  endforeach()
  file(GLOB headers CONFIGURE_DEPENDS "${dir}/*.hpp")
  file(MAKE_DIRECTORY "${tree}")
  foreach(header IN LISTS headers)
    get_filename_component(file "${header}" NAME)
    file(CREATE_LINK "${header}" "${tree}/${file}" SYMBOLIC)
  endforeach()
endfunction()

# tolvane_add_library(<name> [FOLDER <dir>] [SOURCES ...] [DEPENDS ...]) -> tolvane_<name>, alias
#   tolvane::<name>. FOLDER (default: this directory) holds the headers it exposes; sub-folders
#   are not part of it, so test support in testing/ is a library of its own, which sees this
#   directory's internal/ headers too; FOLDER/internal/ holds headers for SOURCES alone. Without
#   SOURCES it is a header-only library.
#   scripts/check_includes.py reads these calls: keep them literal.
function(tolvane_add_library name)
  cmake_parse_arguments(ARG "" "FOLDER" "SOURCES;DEPENDS" ${ARGN})
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  if(ARG_FOLDER)
    set(dir "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_FOLDER}")
  endif()
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${dir}")
  tolvane_include_root("${folder}" root)
  tolvane_internal_root("${folder}" internal)
  tolvane_link_headers("${dir}" "${root}/${folder}")
  tolvane_link_headers("${dir}/internal" "${internal}/${folder}/internal")

  if(ARG_SOURCES)
    add_library(tolvane_${name} STATIC ${ARG_SOURCES})
    target_include_directories(tolvane_${name} PUBLIC "${root}" PRIVATE "${internal}")
    if(ARG_FOLDER)
      tolvane_own_internal_root(module)
      target_include_directories(tolvane_${name} PRIVATE "${module}")
    endif()
    target_link_libraries(tolvane_${name} PUBLIC ${ARG_DEPENDS} PRIVATE tolvane_warnings)
  else()
    add_library(tolvane_${name} INTERFACE)
    target_include_directories(tolvane_${name} INTERFACE "${root}")
    target_link_libraries(tolvane_${name} INTERFACE ${ARG_DEPENDS})
  endif()
  set_target_properties(tolvane_${name} PROPERTIES TOLVANE_INTERNAL_ROOT "${internal}")
  add_library(tolvane::${name} ALIAS tolvane_${name})
endfunction()

# tolvane_measure_internals(<target> <library>...): <target>, a benchmark, sees the internal/ headers
#   of the libraries named (without "tolvane::"), to time their hot functions directly.
#   scripts/check_includes.py reads these calls: keep them literal.
function(tolvane_measure_internals target)
  foreach(library IN LISTS ARGN)
    get_target_property(tree tolvane_${library} TOLVANE_INTERNAL_ROOT)
    target_include_directories(${target} PRIVATE "${tree}")
  endforeach()
endfunction()

# tolvane_add_test(<name> SOURCES ... DEPENDS ...) -> a GoogleTest binary registered with CTest
function(tolvane_add_test name)
  if(NOT TOLVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  tolvane_own_internal_root(internal)
  target_include_directories(${name} PRIVATE "${internal}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main tolvane_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# tolvane_add_fuzzer(<name> SOURCES ... [PARSER_SOURCES ...] DEPENDS ... [LIBRARY <target>]
#                    [MAX_LEN <bytes>] [DICT <file>])
#   With TOLVANE_BUILD_FUZZ: a libFuzzer binary (clang only), part of the `fuzzers` target, built
#   from SOURCES and PARSER_SOURCES (the library's parser files compiled in, where clang 14 cannot
#   build the rest of the library). Its run settings go to <build>/fuzzers/<name>.conf, which
#   scripts/fuzz.sh reads; seeds live in fuzz/corpus/<name>/.
#   Otherwise, with tests: <name>_replay, the same entry point over a plain main linked against
#   LIBRARY (the real library) and DEPENDS, and a unit test that replays fuzz/corpus/<name>/.
function(tolvane_add_fuzzer name)
  cmake_parse_arguments(ARG "" "MAX_LEN;DICT;LIBRARY" "SOURCES;PARSER_SOURCES;DEPENDS" ${ARGN})
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  tolvane_include_root("${folder}" root)
  tolvane_own_internal_root(internal)
  if(NOT TOLVANE_BUILD_FUZZ)
    if(NOT TOLVANE_BUILD_TESTS)
      return()
    endif()
    add_executable(${name}_replay ${ARG_SOURCES})
    target_include_directories(${name}_replay PRIVATE "${internal}")
    target_link_libraries(${name}_replay
                          PRIVATE ${ARG_LIBRARY} ${ARG_DEPENDS} tolvane::fuzz_replay tolvane_warnings)
    add_test(NAME fuzz_replay.${name}
             COMMAND ${name}_replay "${PROJECT_SOURCE_DIR}/fuzz/corpus/${name}")
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS unit)
    return()
  endif()
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  add_executable(${name} ${ARG_SOURCES} ${ARG_PARSER_SOURCES})
  if(NOT ARG_PARSER_SOURCES)
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARY})
  endif()
  target_include_directories(${name} PRIVATE "${root}" "${internal}")
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} tolvane_warnings)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
  set(dict "")
  if(ARG_DICT)
    set(dict "${PROJECT_SOURCE_DIR}/fuzz/dict/${ARG_DICT}")
  endif()
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/fuzzers/${name}.conf"
       CONTENT "binary=$<TARGET_FILE:${name}>\nmax_len=${ARG_MAX_LEN}\ndict=${dict}\n")
endfunction()

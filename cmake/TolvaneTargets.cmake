# Shared warning flags and the one helper that registers a unit-test binary.

add_library(tolvane_warnings INTERFACE)
target_compile_options(tolvane_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion
  $<$<BOOL:${TOLVANE_WERROR}>:-Werror>)

# tolvane_add_library(<folder-name> SOURCES ... DEPENDS ...) -> tolvane_<name>, alias tolvane::<name>
function(tolvane_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_library(tolvane_${name} STATIC ${ARG_SOURCES})
  add_library(tolvane::${name} ALIAS tolvane_${name})
  target_include_directories(tolvane_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tolvane_${name} PUBLIC ${ARG_DEPENDS} PRIVATE tolvane_warnings)
endfunction()

# tolvane_add_test(<name> SOURCES ... DEPENDS ...) -> a GoogleTest binary registered with CTest
function(tolvane_add_test name)
  if(NOT TOLVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gmock GTest::gtest_main tolvane_warnings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()

# tolvane_add_fuzzer(<name> SOURCES ... DEPENDS ... [MAX_LEN <bytes>] [DICT <file>])
#   -> a libFuzzer binary (clang only), part of the `fuzzers` target. Its run settings go to
#   <build>/fuzzers/<name>.conf, which scripts/fuzz.sh reads; seeds live in fuzz/corpus/<name>/.
function(tolvane_add_fuzzer name)
  if(NOT TOLVANE_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "MAX_LEN;DICT" "SOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_MAX_LEN)
    set(ARG_MAX_LEN 4096)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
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

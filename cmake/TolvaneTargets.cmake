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

# One call per component (or per layer of a component): the library from its
# sources, its tests, its benchmarks.
#
#   tessaron_component(NAME <name>
#     [SRC_GLOBS <globs>...]  [TEST_GLOBS <globs>...]  [BENCH_GLOBS <globs>...]
#     [EXCLUDE <regex>]
#     [DEPS <targets>...] [TEST_DEPS <targets>...] [BENCH_DEPS <targets>...])
#
# Globs are relative to the calling folder and default to src/*.cpp,
# tests/*.cpp and bench/*.cpp searched recursively, so that adding a file needs
# no edit here. Every test program also links the shared test support
# (testing/) and gets TESSARON_SOURCE_DIR and TESSARON_TEST_DATA_DIR.
function(tessaron_glob out recurse_default)
  set(_files "")
  foreach(g IN LISTS ARGN)
    file(GLOB _g CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${g})
    list(APPEND _files ${_g})
  endforeach()
  if(NOT ARGN)
    file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${recurse_default})
  endif()
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

function(tessaron_component)
  cmake_parse_arguments(C "" "NAME;EXCLUDE"
                        "SRC_GLOBS;TEST_GLOBS;BENCH_GLOBS;DEPS;TEST_DEPS;BENCH_DEPS" ${ARGN})
  tessaron_glob(_src src/*.cpp ${C_SRC_GLOBS})
  tessaron_glob(_tests tests/*.cpp ${C_TEST_GLOBS})
  tessaron_glob(_bench bench/*.cpp ${C_BENCH_GLOBS})
  if(C_EXCLUDE)
    list(FILTER _src EXCLUDE REGEX "${C_EXCLUDE}")
    list(FILTER _tests EXCLUDE REGEX "${C_EXCLUDE}")
  endif()

  if(_src)
    add_library(${C_NAME} STATIC ${_src})
    target_include_directories(${C_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                         PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${C_NAME} PUBLIC ${C_DEPS})
  else()
    add_library(${C_NAME} INTERFACE)
    target_include_directories(${C_NAME} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${C_NAME} INTERFACE ${C_DEPS})
  endif()

  if(_tests)
    add_executable(${C_NAME}_tests ${_tests})
    target_include_directories(${C_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                      ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${C_NAME}_tests PRIVATE ${C_NAME} ${C_TEST_DEPS} tessaron_testing
                          GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${C_NAME}_tests PRIVATE
      TESSARON_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TESSARON_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    gtest_discover_tests(${C_NAME}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 LABELS ${C_NAME})
  endif()

  if(_bench AND TESSARON_BENCHMARKS)
    add_executable(${C_NAME}_bench ${_bench})
    target_include_directories(${C_NAME}_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                      ${CMAKE_CURRENT_SOURCE_DIR}/bench)
    target_link_libraries(${C_NAME}_bench PRIVATE ${C_NAME} ${C_BENCH_DEPS} benchmark::benchmark)
  endif()
endfunction()

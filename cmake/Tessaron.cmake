# One call per component: the library from src/, its tests from tests/,
# its benchmarks from bench/ (when present).
#
#   tessaron_component(NAME <name> [DEPS <targets>...] [TEST_DEPS <targets>...])
#
# Sources are globbed so that adding a file needs no edit here.
function(tessaron_component)
  cmake_parse_arguments(C "" "NAME" "DEPS;TEST_DEPS;BENCH_DEPS" ${ARGN})
  file(GLOB_RECURSE _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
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

  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(_tests)
    add_executable(${C_NAME}_tests ${_tests})
    target_include_directories(${C_NAME}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                      ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_link_libraries(${C_NAME}_tests PRIVATE ${C_NAME} ${C_TEST_DEPS}
                          GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${C_NAME}_tests PRIVATE
      TESSARON_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      TESSARON_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data")
    gtest_discover_tests(${C_NAME}_tests DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 300 LABELS ${C_NAME})
  endif()

  file(GLOB_RECURSE _bench CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  if(_bench AND TESSARON_BENCHMARKS)
    add_executable(${C_NAME}_bench ${_bench})
    target_include_directories(${C_NAME}_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src
                                                      ${CMAKE_CURRENT_SOURCE_DIR}/bench)
    target_link_libraries(${C_NAME}_bench PRIVATE ${C_NAME} ${C_BENCH_DEPS} benchmark::benchmark)
  endif()
endfunction()

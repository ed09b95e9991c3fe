# Helpers that give every component the same shape: a static library with its
# public headers under include/, a test program run by CTest, and optional
# benchmark programs.

set(KIV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)

# kiv_component(<target> SOURCES <files...> DEPS <targets...>)
function(kiv_component target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    target_compile_options(${target} PRIVATE ${KIV_WARNINGS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kiv_tests(<target> SOURCES <files...> DEPS <targets...>)
# The test program links gtest_main unless one of its sources defines main.
function(kiv_tests target)
  cmake_parse_arguments(ARG "OWN_MAIN" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${KIV_WARNINGS})
  if(ARG_OWN_MAIN)
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# kiv_benchmark(<target> SOURCES <files...> DEPS <targets...>)
function(kiv_benchmark target)
  if(NOT KIV_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_compile_options(${target} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# kiv_standard_component(<name> DEPS <targets...> [TEST_DEPS <targets...>])
# The usual shape: library kiv_<name> from src/*.cpp (header-only when there is none),
# test program kiv_<name>_tests from tests/*.cpp, benchmark program kiv_<name>_bench
# from bench/*.cpp.
function(kiv_standard_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  kiv_component(kiv_${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(BUILD_TESTING AND tests)
    kiv_tests(kiv_${name}_tests SOURCES ${tests} DEPS kiv_${name} ${ARG_TEST_DEPS})
    target_include_directories(kiv_${name}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp)
  if(benches)
    kiv_benchmark(kiv_${name}_bench SOURCES ${benches} DEPS kiv_${name} ${ARG_TEST_DEPS})
  endif()
endfunction()

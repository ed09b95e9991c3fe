# Helpers that give every component the same shape: a static library with its
# public headers under include/, a test program run by CTest, and optional
# benchmark programs.

set(KIV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)

# Test programs in the default build type: -Og with line tables only, about half the
# compiler time of -O2 -g. The libraries, the program and the benchmark programs keep
# -O2 (debug information never changes the code) with line tables only, which is
# enough for backtraces and profiles and cuts their compiler time by a quarter. A
# Debug build (the sanitizer builds) keeps its own flags for everything.
set(KIV_TEST_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-Og;-g1>")
set(KIV_LIBRARY_OPTIONS "$<$<CONFIG:RelWithDebInfo>:-g1>")
set(KIV_BENCH_OPTIONS ${KIV_LIBRARY_OPTIONS})

# Every test program, and what they run: what tools/run-tests builds.
add_custom_target(kiv_all_tests)

# ----- precompiled headers ----------------------------------------------------------
# The heaviest third-party headers are parsed once per flavour (library code, tests,
# benchmarks) instead of in every file. A file can use its flavour's header only when
# it is compiled with the same flags and macros, so every user also takes the macros
# of the packages in it. Checked with g++ only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(kiv_pch_default ON)
else()
  set(kiv_pch_default OFF)
endif()
option(KIV_PRECOMPILED_HEADERS "Precompile the heaviest headers" ${kiv_pch_default})

# The record mapping's own headers, which nearly every file above the platform
# layer sees, go with them.
set(KIV_PCH_RECORDS_INCLUDE ${PROJECT_SOURCE_DIR}/kiv-records/include ${PROJECT_SOURCE_DIR}/kiv-sys/include)
set(KIV_PCH_RECORDS_HEADERS)
foreach(header codec.hpp debug.hpp instantiate.hpp json.hpp toml.hpp)
  list(APPEND KIV_PCH_RECORDS_HEADERS ${PROJECT_SOURCE_DIR}/kiv-records/include/kiv/records/${header})
endforeach()
set(KIV_PCH_HEADERS_library
    <algorithm> <cstdint> <expected> <filesystem> <functional> <map> <memory> <optional>
    <span> <string> <string_view> <tuple> <variant> <vector>
    <nlohmann/json.hpp> <toml++/toml.h> <fmt/format.h> ${KIV_PCH_RECORDS_HEADERS})
set(KIV_PCH_PACKAGES_library nlohmann_json::nlohmann_json tomlplusplus::tomlplusplus fmt::fmt)
# The tests use neither fmt nor gmock.
set(KIV_PCH_HEADERS_tests
    <algorithm> <cstdint> <expected> <filesystem> <functional> <map> <memory> <optional>
    <span> <string> <string_view> <tuple> <variant> <vector>
    <nlohmann/json.hpp> <toml++/toml.h> <gtest/gtest.h> ${KIV_PCH_RECORDS_HEADERS})
set(KIV_PCH_PACKAGES_tests nlohmann_json::nlohmann_json tomlplusplus::tomlplusplus GTest::gtest)
set(KIV_PCH_HEADERS_bench ${KIV_PCH_HEADERS_library} <benchmark/benchmark.h>)
set(KIV_PCH_PACKAGES_bench ${KIV_PCH_PACKAGES_library} benchmark::benchmark)

# kiv_use_precompiled_headers(<target> <flavour>)
function(kiv_use_precompiled_headers target flavour)
  if(NOT KIV_PRECOMPILED_HEADERS)
    return()
  endif()
  foreach(package IN LISTS KIV_PCH_PACKAGES_${flavour})
    target_compile_definitions(${target} PRIVATE $<TARGET_PROPERTY:${package},INTERFACE_COMPILE_DEFINITIONS>)
    target_compile_options(${target} PRIVATE $<TARGET_PROPERTY:${package},INTERFACE_COMPILE_OPTIONS>)
    target_include_directories(${target} SYSTEM PRIVATE $<TARGET_PROPERTY:${package},INTERFACE_INCLUDE_DIRECTORIES>)
  endforeach()
  if(target STREQUAL "kiv_pch_${flavour}")
    target_precompile_headers(${target} PRIVATE ${KIV_PCH_HEADERS_${flavour}})
  else()
    target_precompile_headers(${target} REUSE_FROM kiv_pch_${flavour})
  endif()
endfunction()

# The target that builds a flavour's header, from a file of its own, with the
# flavour's flags.
function(kiv_precompiled_header_target flavour)
  set(source ${CMAKE_BINARY_DIR}/kiv_pch_${flavour}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Builds the precompiled header of the ${flavour} flavour.\n")
  add_library(kiv_pch_${flavour} OBJECT ${source})
  target_compile_options(kiv_pch_${flavour} PRIVATE ${KIV_WARNINGS} ${ARGN})
  target_include_directories(kiv_pch_${flavour} PRIVATE ${KIV_PCH_RECORDS_INCLUDE})
  kiv_use_precompiled_headers(kiv_pch_${flavour} ${flavour})
endfunction()

if(KIV_PRECOMPILED_HEADERS)
  kiv_precompiled_header_target(library ${KIV_LIBRARY_OPTIONS})
  if(BUILD_TESTING)
    kiv_precompiled_header_target(tests ${KIV_TEST_OPTIONS})
  endif()
  if(KIV_BENCHMARKS)
    kiv_precompiled_header_target(bench ${KIV_BENCH_OPTIONS})
  endif()
endif()

# kiv_component(<target> SOURCES <files...> DEPS <targets...>)
function(kiv_component target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    target_compile_options(${target} PRIVATE ${KIV_WARNINGS} ${KIV_LIBRARY_OPTIONS})
    # Only libraries that see the packages' headers (through kiv-records or
    # directly) take them precompiled; the platform layer builds meanwhile.
    foreach(dep IN LISTS ARG_DEPS)
      if(dep STREQUAL "kiv_records" OR dep IN_LIST KIV_PCH_PACKAGES_library)
        kiv_use_precompiled_headers(${target} library)
        break()
      endif()
    endforeach()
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
  target_compile_options(${target} PRIVATE ${KIV_WARNINGS} ${KIV_TEST_OPTIONS})
  kiv_use_precompiled_headers(${target} tests)
  # Test files of one program compiled a few at a time: the readers, matchers and
  # fixtures they share are then instantiated once per batch, not once per file.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 4)
  add_dependencies(kiv_all_tests ${target})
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
  target_compile_options(${target} PRIVATE ${KIV_WARNINGS} ${KIV_BENCH_OPTIONS})
  kiv_use_precompiled_headers(${target} bench)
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

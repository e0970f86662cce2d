# Shared compile settings and helpers for every target of the project.

add_library(kova_options INTERFACE)
target_compile_options(kova_options INTERFACE -Wall -Wextra -Werror)
# g++ 12 reports -Wrestrict falsely on std::string concatenation and
# -Wstringop-overflow falsely on std::vector growth at -O3 (fixed in g++ 13);
# neither says anything true about our code there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(kova_options INTERFACE -Wno-restrict)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(kova_options INTERFACE -Wno-stringop-overflow)
  endif()
endif()
target_compile_definitions(kova_options INTERFACE
  KOVA_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")

# No vptr check: WebKitGTK and its script engine are built without RTTI and
# release their shared_ptrs through our instrumented copy of the inline
# shared_ptr code, which then reports every such object as of the wrong type.
if(KOVA_SANITIZE STREQUAL "address")
  set(_kova_san -fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
elseif(KOVA_SANITIZE STREQUAL "thread")
  set(_kova_san -fsanitize=thread -fno-omit-frame-pointer)
endif()
if(KOVA_BUILD_FUZZ)
  list(APPEND _kova_san -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
endif()
if(_kova_san)
  add_compile_options(${_kova_san})
  add_link_options(${_kova_san})
endif()

# kova_add_library(NAME SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# One static library per subsystem folder; headers are included as
# "<folder>/<file>.h" from src/.
function(kova_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC kova_options ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
endfunction()

# kova_add_test(NAME LABEL label SOURCES ... [LIBS ...] [ENV ...] [SERIAL])
# A GoogleTest program whose cases are registered one by one with ctest.
# SERIAL: its cases share the state of one machine and run one at a time
# (other programs still run beside them).
function(kova_add_test name)
  cmake_parse_arguments(A "SERIAL" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kova_options ${A_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(lock)
  if(A_SERIAL)
    set(lock RESOURCE_LOCK ${name}_machine)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${A_LABEL}" TIMEOUT ${A_TIMEOUT} ENVIRONMENT "${A_ENV}" ${lock})
endfunction()

# kova_add_fuzzer(NAME SOURCES ... LIBS ... CORPUS dir)
# A libFuzzer target, run by ctest for a bounded time under the label "fuzz".
set(KOVA_FUZZ_SECONDS 30 CACHE STRING "Seconds each fuzz target runs under ctest")
function(kova_add_fuzzer name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kova_options ${A_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_test(NAME ${name}
    COMMAND ${CMAKE_SOURCE_DIR}/cmake/run-fuzzer $<TARGET_FILE:${name}>
      ${KOVA_FUZZ_SECONDS} ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus ${A_CORPUS})
  # Each target gets a machine of its own in the build folder.
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600
    ENVIRONMENT "KOVA_MACHINE=${CMAKE_CURRENT_BINARY_DIR}/${name}-machine")
  add_dependencies(kova_fuzzers ${name})
endfunction()
if(KOVA_BUILD_FUZZ)
  add_custom_target(kova_fuzzers)
endif()

# kova_add_benchmark(NAME SOURCES ... LIBS ...)
# A Google Benchmark program; bench/run runs every one of them.
function(kova_add_benchmark name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE kova_options ${A_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/bench)
  set_property(GLOBAL APPEND PROPERTY KOVA_BENCHMARKS ${name})
endfunction()

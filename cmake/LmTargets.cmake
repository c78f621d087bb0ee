# Helpers that keep the per-folder CMakeLists short and uniform.

function(lm_configure_warnings_and_sanitizers)
  add_compile_options(-Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 at -O3 reports impossible overlaps inside std::string's operator+
    # and insert (-Wrestrict false positives in libstdc++'s own code).
    add_compile_options(-Wno-restrict)
  endif()
  if(LM_SANITIZE)
    set(flags "")
    foreach(s IN LISTS LM_SANITIZE)
      list(APPEND flags "-fsanitize=${s}")
    endforeach()
    list(APPEND flags -fno-omit-frame-pointer -fno-sanitize-recover=all)
    if("undefined" IN_LIST LM_SANITIZE)
      # The web engine's script engine calls the program's copies of inline
      # standard-library code (the dynamic linker binds them first) on its
      # own objects, which have no type information for the vptr check.
      list(APPEND flags -fno-sanitize=vptr)
    endif()
    add_compile_options(${flags})
    add_link_options(${flags})
  endif()
endfunction()

# lm_library(NAME <target> SOURCES ... [DEPS ...] [PKG ...])
# A static library for one source folder. DEPS are other targets (public).
function(lm_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# lm_test(NAME <target> SOURCES ... [DEPS ...] [LABELS ...] [RESOURCE_LOCK ...])
# A GoogleTest program; each test case becomes one ctest test. Tests labelled
# "concurrency" also run under ThreadSanitizer in scripts/test. Tests that
# name the same RESOURCE_LOCK never run at the same time.
function(lm_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(LM_ONLY_CONCURRENCY_TESTS AND NOT "concurrency" IN_LIST A_LABELS)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${A_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${A_NAME} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
endfunction()

# lm_bench(NAME <target> SOURCES ... [DEPS ...])
# A Google Benchmark program; it also gets bench/ratio.h, whose goal lines
# scripts/bench collects.
function(lm_bench)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/bench)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} lm_bench_ratio benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY LM_BENCH_TARGETS ${A_NAME})
endfunction()

# lm_fuzz(NAME <target> SOURCES ... [DEPS ...])
# A libFuzzer target; its seed corpus lives in fuzz/corpus/<target>/.
function(lm_fuzz)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_options(${A_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
endfunction()

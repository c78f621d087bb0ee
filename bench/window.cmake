# bench_window and its baseline program, blank_window: included by
# bench/CMakeLists.txt in benchmark builds, and by tests/bench in test builds,
# whose test runs bench_window against a window program that fails.
include_guard(GLOBAL)
if(NOT TARGET lm_bench_ratio)
  add_library(lm_bench_ratio STATIC ${CMAKE_CURRENT_LIST_DIR}/ratio.cpp)
  target_include_directories(lm_bench_ratio PUBLIC ${CMAKE_CURRENT_LIST_DIR})
endif()
add_executable(blank_window ${CMAKE_CURRENT_LIST_DIR}/blank_window.cpp)
target_link_libraries(blank_window PRIVATE lm_renderer)
lm_bench(NAME bench_window SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_window.cpp
         DEPS lm_gui_window lm_renderer lm_childrpc)
target_include_directories(bench_window PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_compile_definitions(bench_window PRIVATE LM_GUI_PATH="$<TARGET_FILE:larkmesh-gui>"
                           BENCH_BLANK_WINDOW="$<TARGET_FILE:blank_window>")
add_dependencies(bench_window larkmesh-gui blank_window)

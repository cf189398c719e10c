# Side-by-side proxy comparison: a plain load generator (no Google Benchmark:
# the figures come from bench/compare/run.py, which drives it).
add_executable(bench_compare_loadgen ${CMAKE_CURRENT_LIST_DIR}/compare/loadgen.cpp)
target_link_libraries(bench_compare_loadgen PRIVATE Threads::Threads)

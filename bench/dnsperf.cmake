# The core's DNS server as a process of its own, driven by dnsperf from
# bench/dnsperf/run.sh against dnsmasq (no Google Benchmark: run.sh prints
# the figures).
add_executable(bench_dnsperf_server ${CMAKE_CURRENT_LIST_DIR}/dnsperf/dnsserver_main.cpp)
target_link_libraries(bench_dnsperf_server PRIVATE nimbra_dns_server GTest::gtest Threads::Threads)
target_include_directories(bench_dnsperf_server PRIVATE ${CMAKE_SOURCE_DIR})

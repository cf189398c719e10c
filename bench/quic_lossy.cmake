# Our QUIC as a process with the quic-go peer's command line, for
# bench/quic_lossy.py (no Google Benchmark: the script takes the figures).
add_executable(bench_quic_lossy_peer ${CMAKE_CURRENT_LIST_DIR}/quic_lossy_peer.cpp)
target_link_libraries(bench_quic_lossy_peer PRIVATE nimbra_quic nimbra_ca nimbra_net Threads::Threads)
target_include_directories(bench_quic_lossy_peer PRIVATE ${CMAKE_SOURCE_DIR})

nimbra_bench(quic SOURCES quic_bench.cpp DEPS nimbra_quic nimbra_ca nimbra_net nimbra_hysteria_congestion)

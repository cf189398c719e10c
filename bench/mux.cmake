nimbra_bench(mux SOURCES mux_bench.cpp DEPS nimbra_mux nimbra_net)

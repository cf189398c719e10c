nimbra_bench(relay SOURCES relay_bench.cpp DEPS nimbra_net)

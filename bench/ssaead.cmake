nimbra_bench(ssaead SOURCES ssaead_bench.cpp DEPS nimbra_aead)

nimbra_bench(containers SOURCES containers_bench.cpp DEPS nimbra_xsync nimbra_lru)

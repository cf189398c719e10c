nimbra_bench(pool SOURCES pool_bench.cpp DEPS nimbra_pool)

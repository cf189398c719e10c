nimbra_bench(ssframe SOURCES ssframe_bench.cpp DEPS nimbra_aead nimbra_task)

nimbra_bench(dialer SOURCES dialer_bench.cpp DEPS nimbra_dialer nimbra_net)

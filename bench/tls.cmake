nimbra_bench(tls SOURCES tls_bench.cpp DEPS nimbra_tls nimbra_ca nimbra_task nimbra_net)

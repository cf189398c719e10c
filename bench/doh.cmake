nimbra_bench(doh SOURCES doh_bench.cpp DEPS nimbra_dns_resolver nimbra_ca)

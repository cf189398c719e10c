nimbra_bench(doh3 SOURCES doh3_bench.cpp DEPS nimbra_dns_resolver nimbra_ca)

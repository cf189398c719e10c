nimbra_bench(dnsserver SOURCES dnsserver_bench.cpp DEPS nimbra_dns_server GTest::gtest)

nimbra_bench(tunnel SOURCES tunnel_bench.cpp DEPS nimbra_tunnel)

nimbra_bench(tailnet_map SOURCES tailnet_map_bench.cpp DEPS nimbra_tailscale)

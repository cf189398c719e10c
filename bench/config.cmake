nimbra_bench(config SOURCES config_bench.cpp DEPS nimbra_config nimbra_yaml nimbra_structure)

nimbra_bench(http_body SOURCES http_body_bench.cpp DEPS nimbra_http)

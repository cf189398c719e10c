nimbra_bench(cachefile SOURCES cachefile_bench.cpp DEPS nimbra_fakeip nimbra_cachefile)

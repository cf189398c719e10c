nimbra_bench(matchdata SOURCES matchdata_bench.cpp
  DEPS nimbra_trie nimbra_cidr nimbra_geodata_strmatcher)

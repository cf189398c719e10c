nimbra_bench(rules SOURCES rules_bench.cpp DEPS nimbra_rules_decide nimbra_rules)

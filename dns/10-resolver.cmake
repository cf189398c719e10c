# The resolver, its policies and the upstream construction. The upstream
# clients' fragment adds their sources to this target.
nimbra_library(dns_resolver SOURCES resolver.cpp upstream.cpp policy.cpp
  DEPS nimbra_dns nimbra_resolver nimbra_tunnel nimbra_trie nimbra_cidr nimbra_constant nimbra_singleflight
       nimbra_picker nimbra_lru nimbra_arc nimbra_dnsmsg nimbra_task nimbra_log nimbra_errors fmt::fmt)
nimbra_use_asio_pch(nimbra_dns_resolver)
nimbra_test(dns_resolver SOURCES resolver_test.cpp upstream_test.cpp DEPS nimbra_dns_resolver)
nimbra_use_asio_pch(dns_resolver_test)

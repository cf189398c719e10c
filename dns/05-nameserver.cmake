# The nameserver grammar, below the configuration and the outbounds that
# parse DNS server lists of their own.
nimbra_library(dns_nameserver SOURCES nameserver.cpp DEPS nimbra_trie nimbra_net nimbra_errors Boost::url fmt::fmt)
nimbra_test(dns_nameserver SOURCES nameserver_test.cpp DEPS nimbra_dns_nameserver)

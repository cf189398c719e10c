# The DNS server, its handler chain and the fake-IP enhancer.
nimbra_library(dns_server SOURCES server.cpp enhancer.cpp middleware.cpp
  DEPS nimbra_dns_resolver nimbra_resolver nimbra_resolver_hosts nimbra_fakeip nimbra_context nimbra_inbound
       nimbra_net_packet nimbra_sockopt nimbra_lru nimbra_dnsmsg nimbra_task nimbra_log nimbra_errors)
nimbra_use_asio_pch(nimbra_dns_server)
nimbra_test(dns_server SOURCES server_test.cpp DEPS nimbra_dns_server)
nimbra_use_asio_pch(dns_server_test)

# The upstream clients over TLS, learned by DHCP, of the system, with a fixed
# response code and of a tailnet; built into the resolver, which constructs
# them (and whose system resolver uses the system client).
set(_nimbra_upstream_sources doh.cpp doq.cpp dot.cpp dhcp.cpp system.cpp rcode.cpp tailscale.cpp)
if(TARGET nimbra_dns_resolver)
  get_target_property(_nimbra_resolver_type nimbra_dns_resolver TYPE)
endif()
if(TARGET nimbra_dns_resolver AND _nimbra_resolver_type STREQUAL "STATIC_LIBRARY")
  target_sources(nimbra_dns_resolver PRIVATE ${_nimbra_upstream_sources})
  target_link_libraries(nimbra_dns_resolver PUBLIC nimbra_dhcp nimbra_tls nimbra_ca nimbra_iface nimbra_dialer
    nimbra_json nimbra_http1 nimbra_http2 nimbra_quic nimbra_http3 nimbra_tailscale_node)
  nimbra_test(dns_upstreams SOURCES doh_test.cpp doh3_test.cpp doq_test.cpp dot_test.cpp rcode_test.cpp system_test.cpp tailscale_test.cpp dhcp_test.cpp
    DEPS nimbra_dns_resolver OpenSSL::Crypto)
  nimbra_use_asio_pch(dns_upstreams_test)
endif()

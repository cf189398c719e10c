# The carriers: WebSocket (and the HTTP-upgrade variant), the TLS wrap, the
# HTTP/2 and HTTP/1.1 disguises.
nimbra_library(vmess_carriers SOURCES websocket.cpp h2.cpp
  DEPS nimbra_http1 nimbra_http2 nimbra_netedge nimbra_net nimbra_tls nimbra_ca nimbra_task nimbra_log nimbra_errors OpenSSL::Crypto)
nimbra_use_asio_pch(nimbra_vmess_carriers)
nimbra_test(transport_vmess_carriers SOURCES websocket_test.cpp DEPS nimbra_vmess_carriers nimbra_net)
nimbra_use_asio_pch(transport_vmess_carriers_test)

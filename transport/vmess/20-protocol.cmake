# The VMess protocol: headers, body framing on the shared AEAD chunk stream.
find_package(ZLIB REQUIRED)
nimbra_library(vmess SOURCES crypto.cpp header.cpp conn.cpp
  DEPS nimbra_aead nimbra_socks5 nimbra_net nimbra_net_packet nimbra_pool nimbra_utils nimbra_task nimbra_errors OpenSSL::Crypto ZLIB::ZLIB)
nimbra_use_asio_pch(nimbra_vmess)
nimbra_test(transport_vmess SOURCES vmess_test.cpp DEPS nimbra_vmess nimbra_task nimbra_net)
nimbra_use_asio_pch(transport_vmess_test)
if(TARGET transport_vmess_test)
  target_compile_definitions(transport_vmess_test PRIVATE NIMBRA_VMESS_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
endif()

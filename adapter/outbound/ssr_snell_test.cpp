// Construction of the ssr and snell proxies: the option checks and their
// messages (the wire behaviour is tested with the codecs and end to end).
#include <gtest/gtest.h>

#include "adapter/outbound/snell.h"
#include "adapter/outbound/ssr.h"
#include "common/yaml/yaml.h"

namespace nimbra::outbound {
namespace {

// An empty err means NewSnell must succeed; otherwise the whole message has to match. UDP is
// accepted for versions 3 and 5 and refused for 2.
TEST(SnellAdapter, VersionsUdpAndObfs) {
  struct Case {
    int version;
    bool udp;
    std::string mode;
    std::string err;  // empty: builds
  } cases[] = {
      {0, false, "", ""},
      {5, true, "", ""},
      {3, true, "tls", ""},
      {2, true, "", "snell version 2 not support UDP"},
      {6, false, "", "snell version error: 6"},
      {4, false, "websocket", "snell 1.2.3.4:443 obfs mode error: websocket"},
  };
  for (const auto& k : cases) {
    SnellOption o;
    o.Name = "s";
    o.Server = "1.2.3.4";
    o.Port = 443;
    o.Psk = "k";
    o.Version = k.version;
    o.UDP = k.udp;
    // An empty mode leaves ObfsOpts at its default, which covers options without an obfs setting.
    if (!k.mode.empty()) {
      auto n = yaml::Parse("mode: " + k.mode);
      ASSERT_TRUE(n);
      o.ObfsOpts = *n;
    }
    auto a = NewSnell(o);
    if (k.err.empty()) {
      EXPECT_TRUE(a) << a.error().Message();
    } else {
      // Must be an ASSERT, because the next line reads the error, which a successful result does
      // not hold.
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), k.err);
    }
  }
}

// The failing rows follow the order of construction: cipher name, cipher kind, obfs, protocol. In
// each, the options checked earlier are valid, so the message comes from the stage under test.
// "DUMMY" builds while "NONE" fails, since only IsDummy ignores case.
TEST(SSRAdapter, CipherObfsAndProtocolChecks) {
  struct Case {
    std::string cipher, obfs, protocol, err;
  } cases[] = {
      {"none", "plain", "origin", ""},
      {"DUMMY", "http_simple", "auth_chain_b", ""},
      {"aes-256-cfb", "tls1.2_ticket_auth", "auth_aes128_sha1", ""},
      {"NONE", "plain", "origin", "ssr 1.2.3.4:443 cipher: NONE initialize error: cipher not supported"},
      {"aes-256-gcm", "plain", "origin", "aes-256-gcm is not none or a supported stream cipher in ssr"},
      {"none", "tls1.3", "origin", "ssr 1.2.3.4:443 initialize obfs error: Obfs tls1.3 not supported"},
      {"none", "plain", "auth_chain_c", "ssr 1.2.3.4:443 initialize protocol error: protocol auth_chain_c not supported"},
  };
  for (const auto& k : cases) {
    ShadowSocksROption o;
    o.Name = "r";
    o.Server = "1.2.3.4";
    o.Port = 443;
    o.Password = "pw";
    o.Cipher = k.cipher;
    o.Obfs = k.obfs;
    o.Protocol = k.protocol;
    auto a = NewShadowSocksR(o);
    if (k.err.empty()) {
      // gtest evaluates the streamed message only on failure, so error() is not called on a
      // successful result.
      EXPECT_TRUE(a) << a.error().Message();
    } else {
      ASSERT_FALSE(a) << k.cipher;
      EXPECT_EQ(a.error().Message(), k.err);
    }
  }
}

}  // namespace
}  // namespace nimbra::outbound

#include "common/convert/converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include <boost/json.hpp>

#include "common/convert/internal.h"
#include "log/log.h"

namespace nimbra::convert {
namespace {

namespace json = boost::json;

std::string B64(std::string_view in, bool url = false, bool pad = true) {
  const char* a = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
  }
  if (i < in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    if (i + 1 < in.size()) out.push_back(a[(v >> 6) & 63]);
    if (pad) out.append(i + 1 < in.size() ? 1 : 2, '=');
  }
  return out;
}

// Canonical text of a JSON value: object keys sorted, random user agents
// replaced by a marker once checked for their form.
std::string Canon(const json::value& v) {
  if (v.is_object()) {
    std::map<std::string, const json::value*> sorted;
    for (const auto& e : v.get_object()) sorted[std::string(e.key())] = &e.value();
    std::string out = "{";
    for (const auto& [k, val] : sorted) {
      if (out.size() > 1) out += ",";
      out += json::serialize(json::value(k)) + ":";
      if (k == "User-Agent" && val->is_string() && std::string_view(val->get_string()).starts_with("Mozilla/5.0 (")) {
        out += "\"<ua>\"";
      } else {
        out += Canon(*val);
      }
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (const auto& e : v.get_array()) out += (out.size() > 1 ? "," : "") + Canon(e);
    return out + "]";
  }
  return json::serialize(v);
}

std::string Canon(const yaml::Node& n) { return Canon(yaml::ToJson(n)); }
std::string CanonText(std::string_view text) { return Canon(json::parse(text)); }

std::vector<std::string> Names(const std::vector<yaml::Node>& list) {
  std::vector<std::string> names;
  for (const auto& n : list) names.push_back(n.Get("name")->AsString());
  return names;
}

struct LinkCase {
  const char* what;
  std::string line;
  const char* expected;  // JSON of the mapping; nullptr when the line is dropped
};

void RunCases(const std::vector<LinkCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A valid trailer line keeps the body convertible when the case line drops.
    auto r = ConvertsV2Ray(c.line + "\ntrojan://p@trailer.example:1#trailer");
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (c.expected == nullptr) {
      ASSERT_EQ(r->size(), 1u) << Canon(r->front());
      continue;
    }
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(Canon(r->front()), CanonText(c.expected));
  }
}

TEST(ConvertLinks, ShadowsocksForms) {
  RunCases({
      {"plain user-info", "ss://aes-128-gcm:pass@1.2.3.4:8388#plain",
       R"({"name":"plain","type":"ss","server":"1.2.3.4","port":"8388","cipher":"aes-128-gcm","password":"pass","udp":true})"},
      {"SIP002 url-safe unpadded", "ss://YWVzLTI1Ni1nY206c2VjcmV0@[2001:db8::1]:443#sip",
       R"({"name":"sip","type":"ss","server":"2001:db8::1","port":"443","cipher":"aes-256-gcm","password":"secret","udp":true})"},
      {"SIP002 standard padded", "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwdw==@h.example:8443?uot=1#pad",
       R"({"name":"pad","type":"ss","server":"h.example","port":"8443","cipher":"chacha20-ietf-poly1305",
           "password":"pw","udp":true,"udp-over-tcp":true})"},
      {"legacy unpadded", "ss://YWVzLTI1Ni1nY206cHdAMTAuMC4wLjE6NDQz#legacy",
       R"({"name":"legacy","type":"ss","server":"10.0.0.1","port":"443","cipher":"aes-256-gcm","password":"pw","udp":true})"},
      {"legacy padded", "ss://YWVzLTI1Ni1nY206cHdAMTAuMC4wLjExOjQ0Mw==#legacy",
       R"({"name":"legacy","type":"ss","server":"10.0.0.11","port":"443","cipher":"aes-256-gcm","password":"pw","udp":true})"},
      {"legacy with a stray pad is skipped", "ss://YWVzLTI1Ni1nY206cHdAMTAuMC4wLjExOjQ0Mw=#legacy", nullptr},
      {"SIP002 without colon is skipped", "ss://" + B64("nocolon") + "@h.example:1#x", nullptr},
      {"obfs plugin", "ss://aes-128-gcm:p@h.example:1?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dcdn.example#o",
       R"({"name":"o","type":"ss","server":"h.example","port":"1","cipher":"aes-128-gcm","password":"p","udp":true,
           "plugin":"obfs","plugin-opts":{"mode":"http","host":"cdn.example"}})"},
      {"v2ray plugin falls back to obfs keys, tls from the whole value",
       "ss://aes-128-gcm:p@h.example:1?plugin=v2ray-plugin%3Bobfs%3Dwebsocket%3Bobfs-host%3Dw.example%3Bpath%3D%2Fv%3Btls&udp-over-tcp=true#v",
       R"({"name":"v","type":"ss","server":"h.example","port":"1","cipher":"aes-128-gcm","password":"p","udp":true,
           "udp-over-tcp":true,"plugin":"v2ray-plugin",
           "plugin-opts":{"mode":"websocket","host":"w.example","path":"/v","tls":true}})"},
      {"plugin without options is ignored", "ss://aes-128-gcm:p@h.example:1?plugin=obfs-local#n",
       R"({"name":"n","type":"ss","server":"h.example","port":"1","cipher":"aes-128-gcm","password":"p","udp":true})"},
  });
}

TEST(ConvertLinks, ShadowsocksR) {
  const std::string good =
      "MS4yLjMuNDo4Mzg4OmF1dGhfYWVzMTI4X21kNTphZXMtMjU2LWNmYjp0bHMxLjJfdGlja2V0X2F1dGg6Y0dGemN3Lz9yZW1hcmtzPWJYa2djM055Jm9iZnNwYXJhbT1ZMlJ1TG1WNFlXMXdiR1V1WTI5dCZwcm90b3BhcmFtPQ==";
  RunCases({
      {"six fields", "ssr://" + good,
       R"({"name":"my ssr","type":"ssr","server":"1.2.3.4","port":"8388","protocol":"auth_aes128_md5",
           "cipher":"aes-256-cfb","obfs":"tls1.2_ticket_auth","password":"pass","udp":true,
           "obfs-param":"cdn.example.com"})"},
      {"five fields", "ssr://MS4yLjMuNDo4Mzg4Om9yaWdpbjphZXMtMjU2LWNmYjpjR0Z6Y3cvP3JlbWFya3M9Wm1sMlpR", nullptr},
      {"padded password comes out empty",
       "ssr://MS4yLjMuNDo4Mzg4Om9yaWdpbjphZXMtMjU2LWNmYjpwbGFpbjpjR0U9Lz9yZW1hcmtzPWNHRmtjSGM=",
       R"({"name":"padpw","type":"ssr","server":"1.2.3.4","port":"8388","protocol":"origin","cipher":"aes-256-cfb",
           "obfs":"plain","password":"","udp":true})"},
      {"IPv6 server", "ssr://" + B64("::1:8388:origin:aes-256-cfb:plain:cGFzcw/?remarks=eA"), nullptr},
      {"not base64", "ssr://%%%", nullptr},
  });
}

TEST(ConvertLinks, TrojanTuicHysteria) {
  RunCases({
      {"trojan ws", "Trojan://pw@example.com:443?allowInsecure=1&sni=s.example&alpn=h2,http/1.1&type=WS&path=%2Fws&fp=firefox&pcs=ab#tj",
       R"({"name":"tj","type":"trojan","server":"example.com","port":"443","password":"pw","udp":true,
           "skip-cert-verify":true,"sni":"s.example","alpn":["h2","http/1.1"],"network":"ws",
           "ws-opts":{"path":"/ws","headers":{"User-Agent":"<ua>"}},"client-fingerprint":"firefox","fingerprint":"ab"})"},
      {"trojan grpc, insecure=yes is false", "trojan://pw@example.com?allowInsecure=yes&type=grpc&serviceName=svc#g",
       R"({"name":"g","type":"trojan","server":"example.com","port":"","password":"pw","udp":true,
           "skip-cert-verify":false,"network":"grpc","grpc-opts":{"grpc-service-name":"svc"},"client-fingerprint":"chrome"})"},
      {"tuic v5", "tuic://uuid-1:pw@t.example:443?congestion_control=bbr&alpn=h3&sni=t.example&disable_sni=1&udp_relay_mode=quic#t5",
       R"({"name":"t5","type":"tuic","server":"t.example","port":"443","udp":true,"uuid":"uuid-1","password":"pw",
           "congestion-controller":"bbr","alpn":["h3"],"sni":"t.example","disable-sni":true,"udp-relay-mode":"quic"})"},
      {"tuic token", "tuic://tok@t.example:443?disable_sni=true#t4",
       R"({"name":"t4","type":"tuic","server":"t.example","port":"443","udp":true,"token":"tok"})"},
      {"hysteria", "hysteria://h.example:443?peer=p.example&obfs=xplus&alpn=h3&auth=sec&protocol=udp&upmbps=10&down=50&insecure=True#hy",
       R"({"name":"hy","type":"hysteria","server":"h.example","port":"443","sni":"p.example","obfs":"xplus",
           "alpn":["h3"],"auth_str":"sec","protocol":"udp","up":"10","down":"50","skip-cert-verify":true})"},
      {"hy2 without port", "hy2://user:p%40ss:w@h.example?sni=s&insecure=1&obfs=salamander&obfs-password=op&pinSHA256=ab&up=10&down=20#h2",
       R"({"name":"h2","type":"hysteria2","server":"h.example","port":"443","obfs":"salamander","obfs-password":"op",
           "sni":"s","skip-cert-verify":true,"password":"user:p%40ss:w","fingerprint":"ab","down":"20","up":"10"})"},
      {"hysteria2 with port, no user", "hysteria2://h.example:8443#h3",
       R"({"name":"h3","type":"hysteria2","server":"h.example","port":"8443","obfs":"","obfs-password":"","sni":"",
           "skip-cert-verify":false,"fingerprint":"","down":"","up":""})"},
      {"hysteria2 through a realm",
       "hysteria2+realm://t%40k@rv.example/my-home?auth=p%40ss&sni=s&insecure=1&obfs=salamander&obfs-password=op"
       "&stun=stun1.example:3478&stun=192.0.2.7#rl",
       R"({"name":"rl","type":"hysteria2","server":"rv.example","port":"443","obfs":"salamander","obfs-password":"op",
           "sni":"s","skip-cert-verify":true,"password":"p@ss",
           "realm-opts":{"enable":true,"server-url":"https://rv.example:443","token":"t@k","realm-id":"my-home",
                         "stun-servers":["stun1.example:3478","192.0.2.7"]}})"},
      {"hysteria2 through a plain-HTTP realm", "hysteria2+realm+http://tok@127.0.0.1:8080/r?auth=pw#rh",
       R"({"name":"rh","type":"hysteria2","server":"127.0.0.1","port":"8080","obfs":"","obfs-password":"","sni":"",
           "skip-cert-verify":false,"password":"pw",
           "realm-opts":{"enable":true,"server-url":"http://127.0.0.1:8080","token":"tok","realm-id":"r"}})"},
      {"realm link without a token", "hysteria2+realm://rv.example/r?auth=pw#x", nullptr},
      {"realm link with two path segments", "hysteria2+realm://tok@rv.example/a/b?auth=pw#x", nullptr},
      // A hopping port set maps to "ports"; its first port stands as "port".
      {"hysteria2 port range", "hysteria2://pw@h.example:5000-6000/?sni=s#hr",
       R"({"name":"hr","type":"hysteria2","server":"h.example","port":"5000","ports":"5000-6000","obfs":"",
           "obfs-password":"","sni":"s","skip-cert-verify":false,"password":"pw","fingerprint":"","down":"","up":""})"},
      {"hy2 port list and ranges", "hy2://pw@h.example:443,5000-6000,7044?obfs=salamander&obfs-password=op#hl",
       R"({"name":"hl","type":"hysteria2","server":"h.example","port":"443","ports":"443,5000-6000,7044",
           "obfs":"salamander","obfs-password":"op","sni":"","skip-cert-verify":false,"password":"pw",
           "fingerprint":"","down":"","up":""})"},
      {"hysteria2 IPv6 with a port set", "hysteria2://pw@[2001:db8::1]:443,8443#h6",
       R"({"name":"h6","type":"hysteria2","server":"2001:db8::1","port":"443","ports":"443,8443","obfs":"",
           "obfs-password":"","sni":"","skip-cert-verify":false,"password":"pw","fingerprint":"","down":"","up":""})"},
      {"hysteria2 IPv6 plain port", "hysteria2://[2001:db8::1]:8443#h7",
       R"({"name":"h7","type":"hysteria2","server":"2001:db8::1","port":"8443","obfs":"","obfs-password":"","sni":"",
           "skip-cert-verify":false,"fingerprint":"","down":"","up":""})"},
      {"hysteria2 bad port set", "hysteria2://pw@h.example:5000-x#hb", nullptr},
      {"bad port", "trojan://pw@example.com:44x3#bad", nullptr},
      {"bad fragment escape", "trojan://pw@example.com:443#100%", nullptr},
  });
}

TEST(ConvertLinks, HttpSocksAnytlsMierus) {
  RunCases({
      {"http", "http://user:pass@1.2.3.4:8080",
       R"({"name":"1.2.3.4:8080","type":"http","server":"1.2.3.4","port":"8080","username":"user","password":"pass",
           "skip-cert-verify":false})"},
      {"https with base64 user-info", "https://YWxpY2U6czNjcmV0@p.example:443#sec",
       R"({"name":"sec","type":"http","server":"p.example","port":"443","username":"alice","password":"s3cret",
           "skip-cert-verify":false,"tls":true})"},
      {"two colons: empty password", "http://a:b:c@p.example:1#c",
       R"({"name":"c","type":"http","server":"p.example","port":"1","username":"a","password":"","skip-cert-verify":false})"},
      {"socks5h", "socks5h://[::1]:1080#s",
       R"({"name":"s","type":"socks5","server":"::1","port":"1080","username":"","password":"","skip-cert-verify":false})"},
      {"socks without port", "socks://u:p@p.example#s", nullptr},
      {"anytls", "anytls://pw@a.example:443?sni=s&hpkp=h&insecure=1",
       R"({"name":"a.example:443","type":"anytls","server":"a.example","port":"443","username":"pw","password":"pw",
           "sni":"s","fingerprint":"h","skip-cert-verify":true,"udp":true})"},
      {"anytls without port", "anytls://pw@a.example#a", nullptr},
  });

  auto r = ConvertsV2Ray(
      "mierus://user:pw@1.2.3.4?profile=prof&port=100-200&port=abc&port=443&protocol=TCP&protocol=UDP&protocol=UDP"
      "&multiplexing=MULTIPLEXING_HIGH\n"
      "mierus://user:pw@1.2.3.4?port=1&port=2&protocol=TCP\n"
      "mierus://u@5.6.7.8?port=9&protocol=TCP\n");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(Canon((*r)[0]),
            CanonText(R"({"name":"prof:100-200/TCP","type":"mieru","server":"1.2.3.4","transport":"TCP","udp":true,
                          "username":"user","password":"pw","port-range":"100-200","multiplexing":"MULTIPLEXING_HIGH"})"));
  EXPECT_EQ(Canon((*r)[1]),
            CanonText(R"({"name":"prof:443/UDP","type":"mieru","server":"1.2.3.4","transport":"UDP","udp":true,
                          "username":"user","password":"pw","port":443,"multiplexing":"MULTIPLEXING_HIGH"})"));
  EXPECT_EQ((*r)[2].Get("name")->AsString(), "5.6.7.8:9/TCP");
  EXPECT_EQ((*r)[2].Get("password")->AsString(), "");
}

TEST(ConvertLinks, VlessSecurityAndNetworks) {
  RunCases({
      {"reality without sid", "vless://id-1@v.example:443?security=reality&pbk=PK&sni=s.example&fp=safari&flow=XTLS-RPRX-Vision&encryption=none#r",
       R"({"name":"r","type":"vless","server":"v.example","port":"443","uuid":"id-1","udp":true,"tls":true,
           "client-fingerprint":"safari","servername":"s.example","reality-opts":{"public-key":"PK","short-id":""},
           "xudp":true,"network":"tcp","flow":"xtls-rprx-vision","encryption":"none"})"},
      {"xtls, alpn, pcs, packet encoding", "vless://id@v.example:443?security=xtls&alpn=h2&pcs=ff&packetEncoding=packet#x",
       R"({"name":"x","type":"vless","server":"v.example","port":"443","uuid":"id","udp":true,"tls":true,
           "client-fingerprint":"chrome","alpn":["h2"],"fingerprint":"ff","packet-addr":true,"network":"tcp"})"},
      {"no security, sni kept, encoding none", "vless://id@v.example:443?security=none&sni=s&packetEncoding=none#n",
       R"({"name":"n","type":"vless","server":"v.example","port":"443","uuid":"id","udp":true,"servername":"s",
           "network":"tcp"})"},
      {"tcp with http header", "vless://id@v.example:80?type=tcp&headerType=HTTP&host=h.example&method=GET#th",
       R"({"name":"th","type":"vless","server":"v.example","port":"80","uuid":"id","udp":true,"xudp":true,
           "network":"http","http-opts":{"path":["/"],"method":"GET","headers":{"Host":["h.example"]}}})"},
      {"type http is h2", "vless://id@v.example:443?type=http#h2",
       R"({"name":"h2","type":"vless","server":"v.example","port":"443","uuid":"id","udp":true,"xudp":true,
           "network":"h2","h2-opts":{"path":"/"}})"},
      {"grpc", "vless://id@v.example:443?type=grpc#g",
       R"({"name":"g","type":"vless","server":"v.example","port":"443","uuid":"id","udp":true,"xudp":true,
           "network":"grpc","grpc-opts":{"grpc-service-name":""}})"},
      {"ws with early data", "vless://id@v.example:443?type=ws&path=%2Fws&host=w.example&ed=2048#ws",
       R"({"name":"ws","type":"vless","server":"v.example","port":"443","uuid":"id","udp":true,"xudp":true,
           "network":"ws","ws-opts":{"path":"/ws","headers":{"User-Agent":"<ua>","Host":"w.example"},
           "max-early-data":2048,"early-data-header-name":"Sec-WebSocket-Protocol"}})"},
      {"httpupgrade with ed and eh", "vless://id@v.example:443?type=httpupgrade&ed=10&eh=X-Ed#hu",
       R"({"name":"hu","type":"vless","server":"v.example","port":"443","uuid":"id","udp":true,"xudp":true,
           "network":"httpupgrade","ws-opts":{"path":"","headers":{"User-Agent":"<ua>","Host":""},
           "v2ray-http-upgrade-fast-open":true,"early-data-header-name":"X-Ed"}})"},
      {"ws with bad ed", "vless://id@v.example:443?type=ws&ed=abc#bad", nullptr},
      {"base64 host and port", "vless://id@aC5leGFtcGxlOjQ0Mw==?type=tcp#b",
       R"({"name":"b","type":"vless","server":"h.example","port":"443","uuid":"id","udp":true,"xudp":true,
           "network":"tcp"})"},
  });
}

TEST(ConvertLinks, VlessXhttpExtra) {
  const std::string extra =
      R"({"scMaxEachPostBytes":1000000.7,"uplinkChunkSize":-3.9,"noGRPCHeader":true,"xPaddingObfsMode":false,
          "xPaddingBytes":"","sessionKey":"sk","seqKey":5,"xmux":{"maxConnections":4,"maxConcurrency":"16-32",
          "hKeepAlivePeriod":30.5,"cMaxReuseTimes":""},
          "downloadSettings":{"address":"d.example","port":443,"security":"TLS",
            "tlsSettings":{"serverName":"sn","alpn":["h2",1],"allowInsecure":true},
            "realitySettings":{"publicKey":"ignored"},
            "xhttpSettings":{"path":"/d","headers":{"X":"1"},"extra":{"xmux":{"hMaxRequestTimes":600}}}}})";
  std::string encoded;
  for (unsigned char c : extra) {
    if (std::isalnum(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  RunCases({
      {"extra object", "vless://id@v.example:443?type=xhttp&path=%2Fx&mode=auto&extra=" + encoded + "#xh",
       R"({"name":"xh","type":"vless","server":"v.example","port":"443","uuid":"id","udp":true,"xudp":true,
           "network":"xhttp","xhttp-opts":{"path":"/x","mode":"auto","sc-max-each-post-bytes":1000000,
           "uplink-chunk-size":-3,"no-grpc-header":true,"x-padding-obfs-mode":false,"session-key":"sk",
           "reuse-settings":{"max-connections":"4","max-concurrency":"16-32","h-keep-alive-period":30},
           "download-settings":{"server":"d.example","port":443,"tls":true,"servername":"sn","alpn":["h2"],
             "skip-cert-verify":true,"path":"/d","headers":{"X":"1"},
             "reuse-settings":{"h-max-request-times":"600"}}}})"},
      {"extra that is not an object", "vless://id@v.example:443?type=xhttp&extra=%5B1%5D#xe",
       R"({"name":"xe","type":"vless","server":"v.example","port":"443","uuid":"id","udp":true,"xudp":true,
           "network":"xhttp","xhttp-opts":{}})"},
  });
}

TEST(ConvertLinks, VmessForms) {
  auto vm = [](std::string_view json_text) { return "vmess://" + B64(json_text); };
  RunCases({
      {"URL form", "vmess://id@m.example:443?type=grpc&serviceName=svc&encryption=aes-128-gcm&sni=s#vu",
       R"({"name":"vu","type":"vmess","server":"m.example","port":"443","uuid":"id","udp":true,"xudp":true,
           "servername":"s","network":"grpc","grpc-opts":{"grpc-service-name":"svc"},"alterId":0,
           "cipher":"aes-128-gcm"})"},
      {"URL form defaults", "vmess://id@m.example:443#vd",
       R"({"name":"vd","type":"vmess","server":"m.example","port":"443","uuid":"id","udp":true,"xudp":true,
           "network":"tcp","alterId":0,"cipher":"auto"})"},
      {"JSON ws with ed in the path",
       vm(R"({"ps":"j","add":"m.example","port":443,"id":"uuid","aid":"0","net":"ws","path":"/ws?ed=2048&a=b c",
              "host":"w.example","tls":"TLS","sni":"s","alpn":"h2,http/1.1"})"),
       R"({"name":"j","type":"vmess","server":"m.example","port":443.0,"uuid":"uuid","alterId":"0","udp":true,
           "xudp":true,"tls":true,"skip-cert-verify":false,"cipher":"auto","servername":"s","network":"ws",
           "alpn":["h2","http/1.1"],"ws-opts":{"path":"/ws?a=b+c","headers":{"Host":"w.example"},
           "max-early-data":2048,"early-data-header-name":"Sec-WebSocket-Protocol"}})"},
      {"JSON ws bare path after ed", vm(R"({"ps":"j2","net":"ws","path":"/ws?ed=2048"})"),
       R"({"name":"j2","type":"vmess","server":null,"port":null,"uuid":null,"alterId":0,"udp":true,"xudp":true,
           "tls":false,"skip-cert-verify":false,"cipher":"auto","network":"ws",
           "ws-opts":{"path":"/ws","headers":{},"max-early-data":2048,"early-data-header-name":"Sec-WebSocket-Protocol"}})"},
      {"JSON tcp with http type", vm(R"({"ps":"t","net":"tcp","type":"http","host":"h","scy":"none"})"),
       R"({"name":"t","type":"vmess","server":null,"port":null,"uuid":null,"alterId":0,"udp":true,"xudp":true,
           "tls":false,"skip-cert-verify":false,"cipher":"none","network":"http",
           "http-opts":{"path":["/"],"headers":{"Host":["h"]}}})"},
      {"JSON http net is h2, empty tls keeps alpn", vm(R"({"ps":"h","net":"http","type":"none","tls":"","alpn":"h2"})"),
       R"({"name":"h","type":"vmess","server":null,"port":null,"uuid":null,"alterId":0,"udp":true,"xudp":true,
           "tls":false,"skip-cert-verify":false,"cipher":"auto","network":"h2","alpn":["h2"],"h2-opts":{"path":"/"}})"},
      {"JSON grpc copies path as is", vm(R"({"ps":"g","net":"grpc","path":7,"aid":2})"),
       R"({"name":"g","type":"vmess","server":null,"port":null,"uuid":null,"alterId":2.0,"udp":true,"xudp":true,
           "tls":false,"skip-cert-verify":false,"cipher":"auto","network":"grpc","grpc-opts":{"grpc-service-name":7.0}})"},
      {"JSON: only the first value is read", vm(R"({"ps":"first","net":7} {"ps":"second"})"),
       R"({"name":"first","type":"vmess","server":null,"port":null,"uuid":null,"alterId":0,"udp":true,"xudp":true,
           "tls":false,"skip-cert-verify":false,"cipher":"auto"})"},
      {"JSON without ps", vm(R"({"add":"m.example"})"), nullptr},
      {"JSON with numeric ps", vm(R"({"ps":5})"), nullptr},
      {"JSON array", vm("[1]"), nullptr},
  });
}

TEST(ConvertNames, DuplicatesAndGeneratedNames) {
  auto r = ConvertsV2Ray(
      "trojan://p@h:1#a\ntrojan://p@h:1#a\ntrojan://p@h:1#a\ntrojan://p@h:1#a-01\n"
      "trojan://p@h:1\ntrojan://p@h:1\ntrojan://p@h:1\n"
      "http://h.example:80\nhttp://h.example:80\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Names(*r), (std::vector<std::string>{"a", "a-01", "a-02", "a-01", "", "-01", "-02", "h.example:80",
                                                  "h.example:80-01"}));
}

TEST(ConvertNames, DroppedVlessKeepsItsNameAndIsLogged) {
  auto sub = log::Subscribe();
  auto r = ConvertsV2Ray("vless://secret-uuid@v.example#dup\nvless://id@v.example:443#dup\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Names(*r), std::vector<std::string>{"dup-01"});
  bool seen = false;
  for (int i = 0; i < 1000; ++i) {
    auto e = sub->TryReceive();
    if (!e) break;
    if (e->Payload.find("url.Port() is empty") != std::string::npos) {
      seen = true;
      EXPECT_EQ(e->Payload, "error:url.Port() is empty line:vless://v.example#dup");
      EXPECT_EQ(e->LogLevel, log::LogLevel::WARNING);
    }
  }
  log::UnSubscribe(sub);
  EXPECT_TRUE(seen);
}

// Every skipped link is logged once, with its reason, and with neither its
// user info, its query nor an encoded authority (where secrets ride).
TEST(ConvertNames, EverySkippedLinkIsLoggedOnceWithoutSecrets) {
  const std::string vmess_json = "vmess://eyJhZGQiOiJoLmV4YW1wbGUiLCJpZCI6InMzY3JldCJ9";  // {"add":...,"id":"s3cret"}
  struct Case {
    std::string line, logged;
  };
  const std::vector<Case> cases = {
      {"trojan://s3cret@h.example:44x3?sni=x#tj",
       "error:invalid port \":44x3\" after host line:trojan://h.example:44x3?(query)#tj"},
      {"hysteria2://s3cret@h.example:5000-x/?obfs-password=s3cret#hb",
       "error:hysteria2: port set: invalid range: 5000-x line:hysteria2://h.example:5000-x/?(query)#hb"},
      {"ss://czNjcmV0#ssbad", "error:ss: the user info is no method:password line:ss://(encoded)#ssbad"},
      {vmess_json, "error:vmess: the decoded link is no JSON object with a name (ps) line:vmess://(encoded)"},
      {"hysteria2+realm://rv.example/r?auth=s3cret#rl",
       "error:hysteria2+realm: a token, a rendezvous host and one realm are needed "
       "line:hysteria2+realm://rv.example/r?(query)#rl"},
      {"wireguard://s3cret@h.example:51820#wg", "error:unsupported scheme \"wireguard\" line:wireguard://h.example:51820#wg"},
      {"mierus://u:s3cret@h.example?port=1&port=2&protocol=TCP#mi",
       "error:mierus: \"port\" and \"protocol\" must come in pairs line:mierus://h.example?(query)#mi"},
  };
  std::string body = "trojan://p@kept.example:1#kept\n";
  for (const auto& c : cases) body += c.line + "\n";
  auto sub = log::Subscribe();
  auto r = ConvertsV2Ray(body);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Names(*r), std::vector<std::string>{"kept"});
  std::vector<std::string> logged;
  for (int i = 0; i < 1000; ++i) {
    auto e = sub->TryReceive();
    if (!e) break;
    if (e->Payload.starts_with("error:")) logged.push_back(e->Payload);
  }
  log::UnSubscribe(sub);
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.logged);
  EXPECT_EQ(logged, want);
  for (const auto& l : logged) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST(ConvertBody, Base64BodiesAndLineRules) {
  const std::string links = "ss://aes-128-gcm:p@h.example:1#one\r\nTROJAN://p@h.example:2#two  \n";
  auto plain = ConvertsV2Ray(links);
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(Names(*plain), (std::vector<std::string>{"one", "two"}));

  std::string wrapped = B64(links);
  ASSERT_NE(wrapped.find('='), std::string::npos);
  wrapped.insert(10, "\r\n");
  wrapped.insert(30, "\n");
  for (const std::string& body : {B64(links), B64(links, false, false), wrapped}) {
    SCOPED_TRACE(body);
    auto r = ConvertsV2Ray(body);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), plain->size());
    for (size_t i = 0; i < r->size(); ++i) EXPECT_EQ(Canon((*r)[i]), Canon((*plain)[i]));
  }

  // The URL alphabet is not tried on whole bodies: this one stays text.
  std::string url_body = B64("trojan://p@h.example:1#\xfb\xff\xfe", true, false);
  ASSERT_NE(url_body.find_first_of("-_"), std::string::npos);
  EXPECT_FALSE(ConvertsV2Ray(url_body).has_value());

  // Leading blanks keep the scheme from matching.
  auto r = ConvertsV2Ray("  trojan://p@h.example:1#lead\ntrojan://p@h.example:1#ok");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Names(*r), std::vector<std::string>{"ok"});
}

TEST(ConvertBody, NothingConvertsIsAnError) {
  for (std::string_view body : {"", "# comment\n\n   \n", "foo://bar\nnope\nvless://id@h.example#x\nss://%zz@h:1",
                                "proxies:\n  - name: a\n"}) {
    SCOPED_TRACE(body);
    auto r = ConvertsV2Ray(body);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrFormatInvalid));
    EXPECT_EQ(r.error().Message(), "convert v2ray subscribe error: format invalid");
  }
}

TEST(ConvertBase64, TryDecodeRules) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"aGk=", "hi"},          // padded standard
      {"aGk", "hi"},           // length not a multiple of four: unpadded
      {"-_8", "\xfb\xff"},     // unpadded URL alphabet
      {"-_-_", "\xfb\xff\xbf"},// padded path, URL alphabet
      {"aG\r\nk", "hi"},       // line breaks skipped...
      {"aG\r\nk=", std::nullopt},  // ...but counted in the length that picks the decodings
      {"aGk==", std::nullopt}, // padding in an unpadded decoding
      {"a", std::nullopt},
      {"a!bc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = TryDecodeBase64(c.in);
    if (!c.out) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "invalid base64-encoded string");
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.out);
    }
  }
}

TEST(ConvertRandom, HostAndUserAgent) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string h = RandHost();
    // "xxx---yy-zzzzzzzz" then a suffix that starts with "." or "-".
    ASSERT_GT(h.size(), 18u) << h;
    EXPECT_EQ(h.substr(3, 3), "---") << h;
    EXPECT_EQ(h[8], '-') << h;
    EXPECT_TRUE(h[17] == '.' || h[17] == '-') << h;
    for (char c : h.substr(0, 17)) EXPECT_FALSE(c >= 'A' && c <= 'Z') << h;
    seen.insert(h);
  }
  EXPECT_GT(seen.size(), 1u);

  Header h;
  SetUserAgent(h);
  ASSERT_EQ(h["User-Agent"].size(), 1u);
  EXPECT_TRUE(h["User-Agent"][0].starts_with("Mozilla/5.0 (")) << h["User-Agent"][0];
  Header mine{{"User-Agent", {"mine/1"}}};
  SetUserAgent(mine);
  EXPECT_EQ(mine["User-Agent"], std::vector<std::string>{"mine/1"});
  Header empty{{"User-Agent", {""}}};
  SetUserAgent(empty);
  EXPECT_NE(empty["User-Agent"][0], "");
}

TEST(ConvertURL, ParsesLikeLinksAreWritten) {
  using detail::ParseURL;
  auto u = ParseURL("vless://us%40er:p%3Aw@[::1]:443/p%2Fq?x=1&y=a+b&bad=%zz&s=a;b#na%20me \xf0\x9f\x9a\x80");
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_EQ(u->scheme, "vless");
  EXPECT_EQ(u->username, "us@er");
  EXPECT_EQ(u->password, "p:w");
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "443");
  EXPECT_EQ(u->fragment, "na me \xf0\x9f\x9a\x80");
  EXPECT_EQ(u->UserInfoText(), "us%40er:p:w");
  const auto q = u->Query();
  EXPECT_EQ(detail::Get(q, "y"), "a b");
  EXPECT_EQ(q.count("bad"), 0u);
  EXPECT_EQ(q.count("s"), 0u);
  for (std::string_view bad : {"ss://h:12a", "ss://u ser@h:1", "ss://h\x01:1", "ss://h ost:1", "ss://[::1:1",
                               "ss://h:1/%zz"}) {
    EXPECT_FALSE(ParseURL(bad).has_value()) << bad;
  }
}

TEST(ConvertShadowsocks, MethodCheck) {
  using detail::ShadowsocksMethodAccepts;
  EXPECT_TRUE(ShadowsocksMethodAccepts("aes-128-gcm", "x"));
  EXPECT_FALSE(ShadowsocksMethodAccepts("aes-128-gcm", ""));
  EXPECT_TRUE(ShadowsocksMethodAccepts("none", ""));
  EXPECT_FALSE(ShadowsocksMethodAccepts("rot13", "x"));
  EXPECT_TRUE(ShadowsocksMethodAccepts("2022-blake3-aes-128-gcm", B64(std::string(16, 'k'))));
  EXPECT_TRUE(ShadowsocksMethodAccepts("2022-blake3-aes-256-gcm",
                                       B64(std::string(32, 'a')) + ":" + B64(std::string(32, 'b'))));
  EXPECT_FALSE(ShadowsocksMethodAccepts("2022-blake3-aes-256-gcm", B64(std::string(16, 'k'))));
  EXPECT_FALSE(ShadowsocksMethodAccepts("2022-blake3-aes-128-gcm", "not-base64"));
}

}  // namespace
}  // namespace nimbra::convert

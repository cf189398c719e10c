/*
 * Checks the OpenVPN client in layers: first the pure byte functions of codec.h, with hand-counted
 * sizes and error texts, then the reliable control channel and the client itself. The upper tests
 * open no socket: MemoryIO stands in for the link, PacketMux reads what Deliver has queued and
 * passes it to ControlChannel, and whatever the channel sends ends up in MemoryIO's written list,
 * which the tests decode again. Those tests are coroutines run to completion by RunSyncVoid, and
 * the mux task has to be spawned before a Read can return anything. Server packets are built with
 * the client's own encoder, so the expected sizes and literal bytes in the packet tests are what
 * pin the wire format.
 */
#include <gtest/gtest.h>
#include <set>
#include <lzo/lzo1x.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/openvpn/client.h"
#include "transport/openvpn/codec.h"

namespace nimbra::openvpn {
namespace {

// The body is a few base64 characters and no real certificate, so the settings tests that use it
// can pass on the PEM framing alone.
const char* kPEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

// A config that Prepare accepts as it is; each caller then changes the fields it wants to test.
// The spaces around the host are there so that Prepare has something to trim, and Proto, Dev,
// Cipher and Auth stay empty to get their defaults.
ClientConfig Base() {
  ClientConfig c;
  c.RemoteHost = " 192.0.2.10 ";
  c.RemotePort = 1194;
  c.CA = kPEM;
  c.Cert = kPEM;
  c.Key = kPEM;
  return c;
}

// Builds a static key file whose byte i has the value i & 0xff, so a decoder that drops or
// reorders bytes shows up in the values. The eol argument gives LF and CRLF forms of the same key.
std::string StaticKeyText(size_t bytes, const std::string& eol) {
  std::string s = "#\n# 2048 bit OpenVPN static key" + eol + "#" + eol + "-----BEGIN OpenVPN Static key V1-----" + eol;
  for (size_t i = 0; i < bytes; i++) {
    char h[3];
    std::snprintf(h, sizeof h, "%02x", static_cast<unsigned>(i & 0xff));
    s += h;
    // Breaks the line after 16 bytes, that is 32 hex digits. With 256 bytes the last line is full
    // and the eol below adds a blank line before the END marker; with 255 the last line is one
    // byte short.
    if (i % 16 == 15) s += eol;
  }
  return s + eol + "-----END OpenVPN Static key V1-----" + eol;
}

// Runs Prepare over one row per spelling. The rows with an empty and a blank Dev show an order
// that matters: an empty Dev becomes "tun", while "  " is not taken as empty, is trimmed to "" and
// is then refused.
TEST(OpenVPNConfig, Normalisation) {
  struct Case {
    std::string proto, dev, cipher, auth, lzo;
    std::string want_proto, want_cipher, want_auth, want_lzo, err;
  } cases[] = {
      {" TCP4-Client ", "", "", "", "", "tcp", "AES-128-GCM", "SHA256", "", ""},
      {"", "", "aes-cbc", "sha-1", "Adaptive", "udp", "AES-128-CBC", "SHA1", "yes", ""},
      {"udp", "", "aes-256-gcm", "", "no", "udp", "AES-256-GCM", "SHA256", "no", ""},
      {"udp6", "", "", "", "", "", "", "", "", "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
      {"", "TAP", "", "", "", "", "", "", "", "unsupported openvpn dev \"tap\": only dev tun is supported"},
      {"", "  ", "", "", "", "", "", "", "", "unsupported openvpn dev \"\": only dev tun is supported"},
      {"", "", "bf-cbc", "", "", "", "", "", "",
       "unsupported openvpn cipher \"BF-CBC\": only AES-128-GCM, AES-192-GCM, AES-256-GCM, AES-128-CBC, AES-192-CBC, "
       "AES-256-CBC and CHACHA20-POLY1305 are supported"},
      {"", "", "", "sha224", "", "", "", "", "", "unsupported openvpn auth \"SHA224\": only MD5, SHA1, SHA256, SHA384 and "
                                                   "SHA512 are supported"},
  };
  for (const auto& k : cases) {
    auto c = Base();
    c.Proto = k.proto, c.Dev = k.dev, c.Cipher = k.cipher, c.Auth = k.auth, c.CompLZO = k.lzo;
    auto r = c.Prepare();
    // A row with an err text must fail with exactly that message, in which the offending value
    // appears already trimmed and in its normal case, such as "tap" for "TAP". Its want columns
    // stay empty and are not looked at.
    if (!k.err.empty()) {
      ASSERT_FALSE(r) << k.proto;
      EXPECT_EQ(r.error().Message(), k.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(c.RemoteHost, "192.0.2.10");
    EXPECT_EQ(c.Proto, k.want_proto);
    EXPECT_EQ(c.Dev, "tun");
    EXPECT_EQ(c.Cipher, k.want_cipher);
    EXPECT_EQ(c.Auth, k.want_auth);
    EXPECT_EQ(c.CompLZO, k.want_lzo);
    // LZO() compares with "yes" alone, so it holds for "Adaptive" only because Prepare has
    // rewritten that to "yes" first.
    EXPECT_EQ(c.LZO(), k.want_lzo == "yes");
  }
}

TEST(OpenVPNConfig, Credentials) {
  auto c = Base();
  c.Cert = c.Key = "";
  // A user name of blanks counts as none, so with cert and key gone as well no way to log in is
  // left.
  c.Username = "  ";
  EXPECT_EQ(c.Prepare().error().Message(), "openvpn requires either cert+key or username (auth-user-pass)");
  c = Base();
  c.Key = "";
  // The user name does not excuse half a certificate pair: the missing key is reported even though
  // password login would be possible.
  c.Username = "u";
  EXPECT_EQ(c.Prepare().error().Message(), "openvpn cert and key must both be set when using client certificate auth");
  c = Base();
  c.CA = " ";
  EXPECT_EQ(c.Prepare().error().Message(), "openvpn config requires inline <ca> block");
  c = Base();
  c.CA = "not pem";
  EXPECT_EQ(c.Prepare().error().Message(), "inline <ca> block is not PEM");
  c = Base();
  c.PingRestart = std::chrono::seconds(-1);
  EXPECT_EQ(c.Prepare().error().Message(), "openvpn ping restart must be positive");
  c = Base();
  c.Cert = c.Key = "";
  // A user name alone is enough; Password is still empty here and Prepare does not ask for it.
  c.Username = "user";
  EXPECT_TRUE(c.Prepare());
}

TEST(OpenVPNConfig, StaticKeyAndDerivedValues) {
  auto k = DecodeStaticKey(StaticKeyText(256, "\r\n"));
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(k->size(), 256u);
  // Byte 255 was written as "ff", so the last byte checks that the CRLF line ends shifted nothing.
  EXPECT_EQ((*k)[255], 255);
  EXPECT_EQ(DecodeStaticKey(StaticKeyText(255, "\n")).error().Message(),
            "invalid static key length 255, expected 256 bytes");
  auto c = Base();
  // Text after the END line is not passed over: the lone "a" makes the key fail to parse, and
  // Prepare puts its own prefix in front of the decoder's message.
  c.TLSCrypt = StaticKeyText(256, "\n") + "a\n";
  auto r = c.Prepare();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("parse tls-crypt key: ")) << r.error().Message();
  c = Base();
  c.TLSCrypt = StaticKeyText(256, "\n");
  ASSERT_TRUE(c.Prepare());
  EXPECT_EQ(c.TLSCryptKey.size(), 256u);

  // Prepare is not run on this config: RemoteAddress and DataCipherKeyLength work straight from
  // the fields, so the cipher has to be given in its normal upper-case name.
  ClientConfig a;
  a.RemoteHost = "2001:db8::1", a.RemotePort = 1194;
  // An IPv6 host gets brackets, as the port could not be told from the address otherwise.
  EXPECT_EQ(a.RemoteAddress(), "[2001:db8::1]:1194");
  a.RemoteHost = "192.0.2.10", a.RemotePort = 443;
  EXPECT_EQ(a.RemoteAddress(), "192.0.2.10:443");
  a.Cipher = "AES-192-GCM";
  EXPECT_EQ(a.DataCipherKeyLength(), 24u);
  a.Cipher = "CHACHA20-POLY1305";
  EXPECT_EQ(a.DataCipherKeyLength(), 32u);
}

TEST(OpenVPNPackets, OpcodesAndPlainForms) {
  EXPECT_EQ(OpcodeString(9), "P_DATA_V2");
  EXPECT_EQ(OpcodeString(0), "P_UNKNOWN");
  EXPECT_EQ(OpcodeString(12), "P_UNKNOWN");
  ControlPacket ack;
  ack.Op = kAckV1;
  ack.AckIDs = {7};
  auto e = ack.Encode(nullptr, 0, 0);
  ASSERT_TRUE(e);
  // 22 bytes: opcode 1, own session 8, acknowledgement count 1, one id 4, and the remote session 8
  // that follows when the count is not zero.
  EXPECT_EQ(e->size(), 22u);
  auto d = DecodeControlPacket(nullptr, *e);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->packet.AckIDs, std::vector<uint32_t>{7});
  // An acknowledgement ends after the remote session, so one more byte must be refused and not
  // returned as payload.
  e->push_back(0);
  EXPECT_EQ(DecodeControlPacket(nullptr, *e).error().Message(), "ack packet has trailing payload");

  ControlPacket ctl;
  ctl.Op = kControlV1;
  ctl.MessageID = 3;
  e = ctl.Encode(nullptr, 0, 0);
  ASSERT_TRUE(e);
  // 14 bytes: opcode 1, session 8, acknowledgement count 1 and message id 4. With no ids to
  // acknowledge the remote session is left out.
  EXPECT_EQ(e->size(), 14u);
  d = DecodeControlPacket(nullptr, *e);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->packet.Payload.empty());
  EXPECT_EQ(d->packet.MessageID, 3u);

  for (Opcode op : {kDataV1, kDataV2}) {
    ControlPacket bad;
    bad.Op = op;
    EXPECT_EQ(bad.Encode(nullptr, 0, 0).error().Message(), "opcode " + OpcodeString(op) + " is not a control opcode");
  }
  // The count byte says three ids, which need 12 bytes, but 8 follow. The decoder has to compare
  // the two before it reads the ids.
  Bytes three = {3, 0, 0, 0, 1, 0, 0, 0, 2};
  EXPECT_EQ(DecodeControlPlain(kControlV1, three).error().Message(), "control ack array truncated");
}

TEST(OpenVPNPackets, TLSCryptWrapsBothWays) {
  Bytes key(256);
  // As 7 is odd, i * 7 modulo 256 gives 256 different values, so the parts of the key used for
  // each direction differ and a mix-up cannot go unnoticed.
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 7);
  auto client = *TLSCrypt::New(key, true);
  auto server = *TLSCrypt::New(key, false);
  // Has the same key and the same role as the sender, so it opens packets with the server's
  // sending keys and must refuse a packet made by a client.
  auto other = *TLSCrypt::New(key, true);
  ControlPacket ack;
  ack.Op = kAckV1;
  auto w = ack.Encode(client.get(), 1, 1700000000);
  ASSERT_TRUE(w);
  // 50 bytes: opcode 1, session 8, packet id 4, time 4, tag 32 and one encrypted byte, the
  // acknowledgement count of zero.
  EXPECT_EQ(w->size(), 50u);
  auto d = DecodeControlPacket(server.get(), *w);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->packet_id, 1u);
  EXPECT_EQ(d->time, 1700000000u);
  EXPECT_FALSE(DecodeControlPacket(other.get(), *w));
  // Flips one bit in each byte in turn, so header, id, time, tag and ciphertext must all be
  // covered by the tag. In the first byte 0x28 becomes 0x38, opcode 7 in place of 5, which is
  // still a control opcode and so gets as far as the authentication.
  for (size_t i = 0; i < w->size(); i++) {
    Bytes f = *w;
    f[i] ^= 0x10;
    auto r = DecodeControlPacket(server.get(), f);
    ASSERT_FALSE(r) << i;
    EXPECT_TRUE(r.error().Is(ErrTLSCryptAuth)) << i;
  }
  EXPECT_EQ(TLSCrypt::New(Bytes(255), true).error().Message(), "invalid tls-crypt static key length 255, expected 256");
}

TEST(OpenVPNKeyMethod, RecordsAndStrings) {
  KeyMethod2Record r;
  r.Options = "x";
  auto b = r.MarshalClient();
  // 127 bytes: 4 zero bytes, the method byte, 48 + 32 + 32 of key source (117 so far), then four
  // strings. "x" takes 4, as its length of 2 counts the closing zero byte; the three empty ones
  // take 2 each, a length of 0 without a terminator.
  ASSERT_EQ(b.size(), 127u);
  EXPECT_EQ(Bytes(b.begin() + 117, b.end()), (Bytes{0, 2, 'x', 0, 0, 0, 0, 0, 0, 0}));

  // The shortest head a server record can have: 4 + 1 + 32 + 32 bytes. The server sends no
  // PreMaster, so it is 48 bytes shorter than the client's.
  Bytes s(69, 0);
  s[4] = 2;
  EXPECT_EQ(ParseServerKeyMethod2Record(s).error().Message(), "read options: openvpn string truncated");
  // The method is still 2 with bit 0x10 set, so the whole byte must not be compared with 2.
  s[4] = 0x12;
  // The string has length 5 and no closing zero byte, and must come back without losing its last
  // letter. The record also ends here, so a server may leave out the strings that follow the
  // options.
  s.insert(s.end(), {0, 5, 'a', 'b', 'c', 'd', 'e'});
  auto p = ParseServerKeyMethod2Record(s);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Options, "abcde");
  s[4] = 1;
  EXPECT_EQ(ParseServerKeyMethod2Record(s).error().Message(), "unsupported key method 1");
  EXPECT_EQ(ParseServerKeyMethod2Record(Bytes(68)).error().Message(), "key method 2 packet too short");

  // The peer compares this string with its own, so order and spelling count. "tcp" turns into
  // TCPv4_CLIENT, the keysize follows from the cipher, and comp-lzo appears here but not in the
  // next case, where the setting is empty.
  EXPECT_EQ(InstallScriptOptionsString("tcp", "AES-256-GCM", "SHA256", "yes"),
            "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto TCPv4_CLIENT,comp-lzo,cipher AES-256-GCM,auth SHA256,"
            "keysize 256,key-method 2,tls-client");
  EXPECT_EQ(InstallScriptOptionsString("udp", "AES-128-GCM", "SHA1", ""),
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-128-GCM,auth SHA1,keysize 128,"
            "key-method 2,tls-client");
}

TEST(OpenVPNKeyMethod, PRFKnownAnswer) {
  // TLS 1.0 PRF test vector (secret 48 x 0xab, label "PRF Testvector", seed 64 x 0xcd).
  Bytes secret(48, 0xab), seed(64, 0xcd);
  // 104 is a multiple of neither the 16 bytes of MD5 nor the 20 of SHA1, so both streams end in a
  // part block. The last two bytes checked below lie in those parts.
  auto out = OpenVPNPRF(secret, "PRF Testvector", {seed}, 104);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{0xd3, 0xd4, 0xd1, 0xe3}));
  EXPECT_EQ(out[102], 0xa0);
  EXPECT_EQ(out[103], 0x13);
  KeySource2 src;
  auto km = DeriveClientKeyMaterial(16, src, SessionID{}, SessionID{});
  ASSERT_TRUE(km);
  EXPECT_EQ(km->SendCipherKey.size(), 16u);
  // The HMAC keys have 64 bytes whatever the cipher key length is.
  EXPECT_EQ(km->SendHMACKey.size(), 64u);
  EXPECT_EQ(DeriveClientKeyMaterial(20, src, {}, {}).error().Message(), "unsupported data cipher key length 20");
}

// The keys of one end, or with swap those of its peer: what one sends with, the other receives
// with. Each of the four keys is filled with its own value, so using the wrong one fails to
// authenticate.
KeyMaterial Keys(bool swap) {
  KeyMaterial k;
  Bytes a(32, 1), b(64, 2), c(32, 3), d(64, 4);
  k.SendCipherKey = swap ? c : a, k.SendHMACKey = swap ? d : b, k.RecvCipherKey = swap ? a : c,
  k.RecvHMACKey = swap ? b : d;
  return k;
}

TEST(OpenVPNData, SealOpenAndSizes) {
  struct Case {
    const char* cipher;
    uint32_t peer;
    size_t want;
  } cases[] = {{"AES-256-GCM", 7, 124}, {"CHACHA20-POLY1305", 7, 124}, {"AES-256-CBC", 7, 164},
               {"AES-128-GCM", kNoPeerID, 121}};
  for (const auto& k : cases) {
    auto ka = Keys(false), kb = Keys(true);
    // Keys() hands out 32 bytes, so for AES-128 both ends are cut to 16 to match the cipher.
    auto key_len = std::string(k.cipher).starts_with("AES-128") ? 16 : 32;
    ka.SendCipherKey.resize(key_len), ka.RecvCipherKey.resize(key_len);
    kb.SendCipherKey.resize(key_len), kb.RecvCipherKey.resize(key_len);
    auto a = DataChannel::New(ka, k.cipher, "SHA256", k.peer);
    auto b = DataChannel::New(kb, k.cipher, "SHA256", k.peer);
    ASSERT_TRUE(a && b) << k.cipher;
    Bytes payload(100, 0x5a), pkt;
    ASSERT_TRUE((*a)->Encrypt(payload, pkt));
    // AEAD: header 4, packet id 4, tag 16 and payload 100 make 124; without a peer id the header
    // is 1 byte, hence 121. CBC: header 4, HMAC 32, IV 16, then id and payload, 104 bytes padded
    // to 112, make 164.
    EXPECT_EQ(pkt.size(), k.want) << k.cipher;
    // 0x48 is opcode 9 shifted left by 3 with key id 0, followed by the peer id in three bytes,
    // high byte first. Without a peer id the older opcode 6 is used, which gives 0x30.
    if (k.peer == 7) EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 4), (Bytes{0x48, 0, 0, 7}));
    else EXPECT_EQ(pkt[0], 0x30);
    // Decrypt overwrites its input, so it gets a copy; pkt has to stay intact for the replay and
    // the damaged packet below.
    Bytes copy = pkt;
    auto got = (*b)->Decrypt(copy);
    ASSERT_TRUE(got) << k.cipher << got.error().Message();
    EXPECT_EQ(Bytes(got->begin(), got->end()), payload);
    // A second delivery is a replay; a flipped ciphertext byte fails first.
    copy = pkt;
    EXPECT_TRUE((*b)->Decrypt(copy).error().Message().starts_with("openvpn replayed data packet id 1"));
    copy = pkt;
    copy.back() ^= 1;
    auto bad = (*b)->Decrypt(copy);
    ASSERT_FALSE(bad);
    if (std::string(k.cipher).ends_with("CBC")) {
      // The packet is both damaged and a repeat of id 1. Getting the HMAC error shows that
      // authentication comes before the replay check, which CBC needs because the id is itself
      // encrypted.
      EXPECT_EQ(bad.error().Message(), "openvpn CBC data packet HMAC authentication failed");
    }
  }
  auto cbc = DataChannel::New(Keys(false), "AES-256-CBC", "SHA256", 7);
  Bytes pkt;
  ASSERT_TRUE((*cbc)->Encrypt(Bytes(12), pkt));
  EXPECT_EQ(pkt.size(), 4u + 32 + 16 + 32);  // 12 + 4 gets a full padding block
}

TEST(OpenVPNData, ReplayWindowAndHeaders) {
  auto sender = *DataChannel::New(Keys(false), "AES-256-GCM", "SHA256", kNoPeerID);
  auto receiver = *DataChannel::New(Keys(true), "AES-256-GCM", "SHA256", kNoPeerID);
  std::vector<Bytes> sent;
  // The sender numbers from 1, so sent[0] is packet 1 and the last one is packet 70.
  for (int i = 0; i < 70; i++) {
    Bytes p;
    ASSERT_TRUE(sender->Encrypt(Bytes{1, 2, 3}, p));
    sent.push_back(p);
  }
  // Opens the packet with the given id on a copy, so that the same id can be tried again.
  auto open = [&](int id) {
    Bytes c = sent[id - 1];
    return receiver->Decrypt(c).has_value();
  };
  EXPECT_TRUE(open(5));
  // Packet 3 is two behind the highest so far and not yet seen: late packets are taken once, then
  // refused.
  EXPECT_TRUE(open(3));
  EXPECT_FALSE(open(3));
  EXPECT_TRUE(open(70));
  EXPECT_FALSE(open(6));  // 64 behind
  // 63 behind 70 is the oldest id that the 64-bit window still holds, as the distances run from 0
  // to 63.
  EXPECT_TRUE(open(7));
  EXPECT_EQ(DataPacketHeaderSize(Bytes{0x48, 0, 0}).error().Message(), "openvpn P_DATA_V2 packet missing peer id");
  // 0x20 is opcode 4 shifted left by 3, a control packet.
  EXPECT_EQ(DataPacketHeaderSize(Bytes{0x20}).error().Message(), "not an openvpn data packet: P_CONTROL_V1");
  // The marker 0xFA means not compressed: it is dropped and the rest is returned as it is.
  Bytes framed{0xFA, 0x45, 0x00}, scratch;
  auto f = LZO1XDecompressSafe(framed, scratch);
  ASSERT_TRUE(f);
  EXPECT_EQ(Bytes(f->begin(), f->end()), (Bytes{0x45, 0}));
  // 1 is neither of the two markers; the case after it has the right marker with a broken stream.
  // Both give the same error.
  EXPECT_EQ(LZO1XDecompressSafe(Bytes{1, 2}, scratch).error().Message(), "lzo decompression failed");
  EXPECT_EQ(LZO1XDecompressSafe(Bytes{0x66, 0xff, 0xff}, scratch).error().Message(), "lzo decompression failed");
  // A compressed marker with nothing behind it is an empty packet and no error.
  EXPECT_TRUE(LZO1XDecompressSafe(Bytes{0x66}, scratch).value().empty());
  // A packet the server compressed comes back whole.
  Bytes packet(1400, 0);
  for (size_t i = 0; i < packet.size(); i += 7) packet[i] = static_cast<uint8_t>(i);
  // LZO1X can make data longer, by up to n / 16 + 64 + 3 bytes, and one more is needed for the
  // marker: 1 + 1400 + 87 + 64 + 3 = 1555.
  Bytes compressed(1 + packet.size() + packet.size() / 16 + 64 + 3), work(LZO1X_1_MEM_COMPRESS);
  lzo_uint clen = compressed.size() - 1;
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  ASSERT_EQ(lzo1x_1_compress(packet.data(), packet.size(), compressed.data() + 1, &clen, work.data()), LZO_E_OK);
  compressed[0] = kLZOCompressed;
  // Cuts the buffer to the marker and the length that LZO reported, as trailing bytes would not
  // belong to the stream.
  compressed.resize(1 + clen);
  EXPECT_LT(compressed.size(), packet.size());
  auto plain = LZO1XDecompressSafe(compressed, scratch);
  ASSERT_TRUE(plain);
  EXPECT_EQ(Bytes(plain->begin(), plain->end()), packet);
  EXPECT_TRUE(IsPingPacket(kPingPayload));
}

TEST(OpenVPNPush, Options) {
  std::string m = "PUSH_REPLY,route 10.10.0.0 255.255.0.0,topology subnet,ifconfig 10.8.0.2 255.255.255.0,peer-id 3";
  // The message arrives with a closing zero byte. It follows the peer-id directly here, so the
  // number parses only if that byte is removed first.
  m.push_back('\0');
  auto r = ParsePushReply(m);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Prefixes.size(), 1u);
  EXPECT_EQ(r->Prefixes[0].String(), "10.8.0.2/24");
  ASSERT_EQ(r->Routes.size(), 1u);
  EXPECT_EQ(r->Routes[0].String(), "10.10.0.0/16");
  EXPECT_EQ(r->PeerID, 3u);

  struct Case {
    std::string msg, prefix, err;
  } cases[] = {
      {"PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5", "10.8.0.6/32", ""},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.0.255.0,route 10.9.0.0 255.0.255.0", "10.8.0.2/32", ""},
      {"PUSH_REPLY,ifconfig 10.8.0.2", "", "openvpn push reply missing ifconfig address"},
      {"PUSH_REPLY,ifconfig fd00::2 255.255.255.0", "", "openvpn ifconfig requires ipv4 address and mask"},
      {"PUSH_REPLY,ifconfig-ipv6 fd00::1000/64 fd00::1", "fd00::1000/64", ""},
      {"PUSH_REPLY,ifconfig-ipv6 fd00::1000", "", "parse pushed ipv6 address"},
      {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 16777216", "", "parse pushed peer-id \"16777216\""},
      {"AUTH_FAILED", "", "unexpected openvpn push message \"AUTH_FAILED\""},
  };
  for (const auto& k : cases) {
    auto p = ParsePushReply(k.msg);
    if (!k.err.empty()) {
      ASSERT_FALSE(p) << k.msg;
      // Compares the beginning only, since a message may go on with the reason from the parser
      // below.
      EXPECT_TRUE(p.error().Message().starts_with(k.err)) << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p) << k.msg << ": " << p.error().Message();
    EXPECT_EQ(p->Prefixes[0].String(), k.prefix);
    EXPECT_TRUE(p->Routes.empty());
  }
  auto d = ParsePushReply(
      "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,dhcp-option DNS 10.8.0.1,dhcp-option DNS fd00::1,"
      "dhcp-option dns 10.8.0.1,dhcp-option DNS6 fd00::1,route 10.10.0.1 255.255.0.0,redirect-gateway def1,"
      "peer-id 16777215");
  ASSERT_TRUE(d);
  // Four DNS options name two different addresses, so repeats are removed, also across the DNS and
  // DNS6 forms.
  EXPECT_EQ(d->DNS.size(), 2u);
  EXPECT_EQ(d->Routes[0].String(), "10.10.0.1/16");
  EXPECT_TRUE(d->Redirect);
  EXPECT_FALSE(d->BlockIPv6);
  // 16777215 is 0xFFFFFF, the largest value allowed and the same as kNoPeerID, so it reads as if
  // no peer id had been pushed.
  EXPECT_EQ(d->PeerID, kNoPeerID);
}

}  // namespace
}  // namespace nimbra::openvpn

namespace nimbra::openvpn {
namespace {

// The reliable channel over an in-memory packet IO: what the server sends
// is queued by the test, what the channel writes is recorded.

class MemoryIO final : public PacketIO {
 public:
  explicit MemoryIO(Executor ex) : ex_(ex), in_(ex, 64) {}
  // Closing the channel also ends a ReadPacket that is waiting, which then returns ErrClosed.
  Result<> Close() override {
    in_.close();
    return Ok();
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Executor GetExecutor() const override { return ex_; }
  // The link claims to be a datagram one because the channel re-sends its messages over such
  // links, and several tests below depend on that.
  bool IsDatagram() const override { return true; }
  Task<Result<pool::Buffer>> ReadPacket(task::Context) override {
    auto [ec, b] = co_await in_.async_receive(use_nothrow);
    if (ec) co_return Fail(ErrClosed);
    co_return std::move(b);
  }
  // Keeps a copy, as the view is the caller's memory, and finishes at once. Packets therefore
  // stand in written in the order they were sent, and the tests may index them.
  Task<Result<>> WritePacket(task::Context, View p) override {
    written.emplace_back(p.begin(), p.end());
    co_return Ok();
  }
  // Queues a packet without waiting, so a test can deliver before anyone reads. The queue takes 64
  // packets; the largest batch in these tests is 20.
  void Deliver(const Bytes& p) {
    pool::Buffer b(p.size());
    b.Reset();
    b.Write(std::as_bytes(std::span<const uint8_t>(p)));
    in_.try_send(boost::system::error_code{}, std::move(b));
  }
  std::vector<Bytes> written;

 private:
  Executor ex_;
  task::Channel<pool::Buffer> in_;
};

// The payload is one letter derived from the id, 'b' for message 1, so a test can tell which
// message it was handed.
Bytes ServerMessage(uint32_t id, Opcode op = kControlV1) {
  ControlPacket p;
  p.Op = op;
  p.LocalSession = {9, 9, 9, 9, 9, 9, 9, 9};
  p.MessageID = id;
  p.Payload = {static_cast<uint8_t>('a' + id)};
  return *p.Encode(nullptr, 0, 0);
}

// Follows one channel through loss, reordering and repeats. The counts of written packets build on
// each other, so a step added in the middle shifts the later ones.
TEST(OpenVPNControl, OrderingAcksAndRetransmits) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto io = std::make_shared<MemoryIO>(ex);
    auto mux = std::make_shared<PacketMux>(io);
    auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
    task::Spawn(ex, mux->Run(ctx), "mux");
    // No tls-crypt here, so the test can decode what was written without a key. The session id is
    // fixed because the server's acknowledgement has to name it.
    auto ch = std::make_shared<ControlChannel>(mux, nullptr, [] { return std::chrono::system_clock::now(); },
                                               SessionID{1, 1, 1, 1, 1, 1, 1, 1});
    NIMBRA_CO_ASSERT(co_await ch->SendReset(ctx));
    NIMBRA_CO_ASSERT((io->written.size()) == (1u));
    EXPECT_EQ(io->written[0][0], OpcodeKeyID(kHardResetClientV2, 0));
    // Unacknowledged: a retransmit writes the reset again.
    NIMBRA_CO_ASSERT(co_await ch->RetransmitPending(ctx));
    EXPECT_EQ(io->written.size(), 2u);

    // Message 1 ahead of 0: kept and acknowledged at once; 0 is returned,
    // then 1 without another packet.
    io->Deliver(ServerMessage(1));
    Bytes m0 = ServerMessage(0, kHardResetServerV2);
    // The server's reset acknowledges ours.
    {
      // The acknowledgement has two parts: the id of our reset, 0, and our own session as the
      // remote one.
      ControlPacket p;
      p.Op = kHardResetServerV2;
      p.LocalSession = {9, 9, 9, 9, 9, 9, 9, 9};
      p.AckIDs = {0};
      p.AckRemoteSession = {1, 1, 1, 1, 1, 1, 1, 1};
      p.MessageID = 0;
      m0 = *p.Encode(nullptr, 0, 0);
    }
    io->Deliver(m0);
    auto r0 = co_await ch->Read(ctx);
    NIMBRA_CO_ASSERT(r0);
    EXPECT_EQ(r0->Op, kHardResetServerV2);
    EXPECT_EQ(ch->RemoteSessionID(), (SessionID{9, 9, 9, 9, 9, 9, 9, 9}));
    // The reset, its retransmission and one acknowledgement. Message 0 has been returned, but its
    // own acknowledgement is still held back until SendAck or a message that can carry it.
    NIMBRA_CO_ASSERT((io->written.size()) == (3u));  // the ack for 1
    auto ack = DecodeControlPacket(nullptr, io->written[2]);
    NIMBRA_CO_ASSERT(ack);
    EXPECT_EQ(ack->packet.Op, kAckV1);
    EXPECT_EQ(ack->packet.AckIDs, std::vector<uint32_t>{1});
    auto r1 = co_await ch->Read(ctx);
    NIMBRA_CO_ASSERT(r1);
    EXPECT_EQ(r1->MessageID, 1u);
    EXPECT_EQ(r1->Payload, Bytes{'b'});
    // The reset was acknowledged: nothing is pending any more.
    NIMBRA_CO_ASSERT(co_await ch->SendAck(ctx));  // the ack for 0
    // Taken after SendAck, which writes a packet itself; from here a retransmit must add nothing.
    size_t before = io->written.size();
    NIMBRA_CO_ASSERT(co_await ch->RetransmitPending(ctx));
    EXPECT_EQ(io->written.size(), before);

    // A repeat of 1 is not returned again but acknowledged; the stream
    // then hands over message 2's payload in pieces.
    io->Deliver(ServerMessage(1));
    ControlPacket big;
    big.Op = kControlV1;
    big.LocalSession = {9, 9, 9, 9, 9, 9, 9, 9};
    big.MessageID = 2;
    big.Payload = Bytes(25, 'z');
    io->Deliver(*big.Encode(nullptr, 0, 0));
    ControlConn conn(ch);
    uint8_t buf[10];
    std::vector<size_t> sizes;
    // 25 bytes through a buffer of 10: Read hands out what is left of the current message and
    // returns the last 5 without waiting to fill the buffer.
    for (int i = 0; i < 3; i++) {
      auto n = co_await conn.Read(std::as_writable_bytes(std::span<uint8_t>(buf)));
      NIMBRA_CO_ASSERT(n);
      sizes.push_back(*n);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
    bool acked_repeat = false;
    // Searches all packets written since, because the acknowledgement's position and its company
    // of other ids are not fixed.
    for (size_t i = before; i < io->written.size(); i++) {
      auto d = DecodeControlPacket(nullptr, io->written[i]);
      if (d && d->packet.Op == kAckV1 &&
          std::find(d->packet.AckIDs.begin(), d->packet.AckIDs.end(), 1u) != d->packet.AckIDs.end())
        acked_repeat = true;
    }
    EXPECT_TRUE(acked_repeat);
    // An acknowledgement has no message id, so it could be neither ordered nor acknowledged in
    // turn; Send has to refuse it.
    auto bad = co_await ch->Send(ctx, kAckV1, {});
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "opcode P_ACK_V1 cannot carry a reliable message");
    cancel();
    (void)mux->Close();
  });
}

TEST(OpenVPNClient, ServerResetFormsAndReadiness) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto cfg = Base();
    NIMBRA_CO_ASSERT(cfg.Prepare());
    auto io = std::make_shared<MemoryIO>(ex);
    auto c = Client::New(&cfg, io);
    NIMBRA_CO_ASSERT(c);
    // Neither direction may wait for the handshake here: both fail at once, or the test would
    // hang.
    auto w = co_await (*c)->WriteIPPacket(task::Context::Background(), Bytes(20));
    EXPECT_EQ(w.error().Message(), "openvpn data channel is not ready");
    auto r = co_await (*c)->ReadIPPacket(task::Context::Background());
    EXPECT_EQ(r.error().Message(), "openvpn data channel is not ready");
    // A key-method 1 server is refused; other messages before it are passed over.
    io->Deliver(ServerMessage(0, kControlV1));
    io->Deliver(ServerMessage(1, kHardResetServerV1));
    auto h = co_await (*c)->Handshake(task::Context::Background());
    NIMBRA_CO_ASSERT(!h);
    EXPECT_EQ(h.error().Message(), "openvpn server replied with unsupported key method 1 reset");
    // The hard reset went out first, with message id 0.
    auto first = DecodeControlPacket(nullptr, io->written.at(0));
    NIMBRA_CO_ASSERT(first);
    EXPECT_EQ(first->packet.Op, kHardResetClientV2);
    EXPECT_EQ(first->packet.MessageID, 0u);
    (void)(*c)->Close();
  });
}

// TestLink's channel uses the client session and ServerPacket acknowledges to it, so the two must
// stay the same value.
const SessionID kServerSession{9, 9, 9, 9, 9, 9, 9, 9}, kClientSession{1, 1, 1, 1, 1, 1, 1, 1};

// A control channel over a memory link, its mux running on the test's
// executor.
struct TestLink {
  // The tests unpack these fields by position into io, mux, ctx, cancel and ch; a field added or
  // moved here changes each of those lines.
  std::shared_ptr<MemoryIO> io;
  std::shared_ptr<PacketMux> mux;
  task::Context ctx;
  task::CancelFunc cancel;
  std::shared_ptr<ControlChannel> ch;
  // Without a crypt the packets are plain, which Copies relies on. The caller has to cancel and
  // close the mux at the end, as its task runs on until then.
  static Task<TestLink> Open(std::shared_ptr<const TLSCrypt> crypt = nullptr) {
    auto ex = co_await asio::this_coro::executor;
    TestLink l;
    l.io = std::make_shared<MemoryIO>(ex);
    l.mux = std::make_shared<PacketMux>(l.io);
    std::tie(l.ctx, l.cancel) = task::Context::WithCancel(task::Context::Background());
    task::Spawn(ex, l.mux->Run(l.ctx), "mux");
    l.ch = std::make_shared<ControlChannel>(l.mux, std::move(crypt), [] { return std::chrono::system_clock::now(); },
                                            kClientSession);
    co_return l;
  }
};

// Waits on the test's executor until pred holds (at most 10 s).
Task<bool> Until(std::function<bool()> pred) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  // 2000 rounds of 5 ms. The wait gives the executor to the mux, reader and retransmit tasks,
  // without which pred could not change.
  for (int i = 0; i < 2000 && !pred(); i++) {
    t.expires_after(std::chrono::milliseconds(5));
    co_await t.async_wait(use_nothrow);
  }
  // Asks once more, so a condition that came true during the last wait still counts.
  co_return pred();
}

Bytes ServerPacket(Opcode op, uint8_t key_id, uint32_t id, std::vector<uint32_t> acks = {}, Bytes payload = {},
                   const TLSCrypt* crypt = nullptr) {
  ControlPacket p;
  p.Op = op;
  p.KeyID = key_id;
  p.LocalSession = kServerSession;
  p.AckIDs = std::move(acks);
  // Set in every packet, but it goes out only when there are ids to acknowledge.
  p.AckRemoteSession = kClientSession;
  p.MessageID = id;
  p.Payload = std::move(payload);
  return *p.Encode(crypt, 0, 0);
}

// How many times the message `id` of key `key_id` was written.
size_t Copies(const std::vector<Bytes>& written, uint8_t key_id, uint32_t id) {
  size_t n = 0;
  for (const auto& w : written) {
    auto d = DecodeControlPacket(nullptr, w);
    // Acknowledgements are left out because their MessageID stays 0 after decoding and they would
    // be counted as copies of message 0.
    if (d && d->packet.Op != kAckV1 && d->packet.KeyID == key_id && d->packet.MessageID == id) n++;
  }
  return n;
}

// Over a datagram link every message is re-sent, each time after twice the
// wait before, until its acknowledgement has been read.
TEST(OpenVPNControl, UnacknowledgedMessagesAreResentUntilAcknowledged) {
  task::RunSyncVoid([]() -> Task<void> {
    auto l = co_await TestLink::Open();
    auto& [io, mux, ctx, cancel, ch] = l;
    auto ex = co_await asio::this_coro::executor;
    ch->StartRetransmit(ctx, std::chrono::milliseconds(10));
    // The owner reads all the while, as the client's control task does.
    task::Spawn(ex, [](std::shared_ptr<ControlChannel> ch, task::Context ctx) -> Task<void> {
      while (!ctx.IsDone()) {
        auto r = co_await ch->Read(ctx);
        if (!r) co_return;
      }
    }(ch, ctx), "reader");
    const uint8_t a = 'a', b = 'b';
    NIMBRA_CO_ASSERT(co_await ch->Send(ctx, kControlV1, View(&a, 1)));
    auto& w = io->written;
    // Three copies are the first sending and two repeats, after 10 and then 20 ms.
    NIMBRA_CO_ASSERT(co_await Until([&] { return Copies(w, 0, 0) >= 3; }));
    io->Deliver(ServerPacket(kAckV1, 0, 0, {0}));
    NIMBRA_CO_ASSERT(co_await ch->Send(ctx, kControlV1, View(&b, 1)));
    const size_t first = Copies(w, 0, 0);
    // Message 1 goes out four more times (10 + 20 + 40 + 80 ms); message 0,
    // were it still pending, would have been due twice meanwhile.
    NIMBRA_CO_ASSERT(co_await Until([&] { return Copies(w, 0, 1) >= 5; }));
    EXPECT_EQ(Copies(w, 0, 0), first);
    // Two repeats of message 0 and four of message 1.
    EXPECT_GE(ch->Retransmits(), 6u);
    cancel();
    (void)mux->Close();
  });
}

// A TLS write longer than one control packet leaves as several messages of
// at most the control MTU, tls-crypt and piggy-backed acknowledgements
// included; their payloads are the write, and every packet is filled with
// acknowledgements, due ones first, then the latest again.
TEST(OpenVPNControl, LongWritesAreCutToTheControlMTU) {
  task::RunSyncVoid([]() -> Task<void> {
    Bytes key(256);
    for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 13);
    std::shared_ptr<const TLSCrypt> client_crypt = *TLSCrypt::New(key, true);
    auto server_crypt = *TLSCrypt::New(key, false);
    auto l = co_await TestLink::Open(client_crypt);
    auto& [io, mux, ctx, cancel, ch] = l;
    // Twenty messages read and not yet acknowledged.
    for (uint32_t i = 0; i < 20; i++) io->Deliver(ServerPacket(kControlV1, 0, i, {}, {1}, server_crypt.get()));
    for (int i = 0; i < 20; i++) NIMBRA_CO_ASSERT(co_await ch->Read(ctx));
    ControlConn conn(ch);
    Bytes data(5000);
    // The i / 7 term keeps the pattern from repeating every 256 bytes, so swapped or lost pieces
    // show in the comparison.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 31 + i / 7);
    // No acknowledgement for these messages is delivered, so Write has to return without waiting
    // for one.
    auto n = co_await conn.Write(std::as_bytes(std::span<const uint8_t>(data)));
    NIMBRA_CO_ASSERT(n);
    EXPECT_EQ(*n, data.size());
    Bytes joined;
    std::set<uint32_t> acks;
    size_t carried = 0;  // recent acknowledgements ride again where room is left
    EXPECT_GE(io->written.size(), 5u);
    for (const auto& pkt : io->written) {
      EXPECT_LE(pkt.size(), kControlMTU);
      auto d = DecodeControlPacket(server_crypt.get(), pkt);
      NIMBRA_CO_ASSERT(d);
      EXPECT_LE(d->packet.AckIDs.size(), kMaxPiggyAcks);
      acks.insert(d->packet.AckIDs.begin(), d->packet.AckIDs.end());
      carried += d->packet.AckIDs.size();
      joined.insert(joined.end(), d->packet.Payload.begin(), d->packet.Payload.end());
    }
    EXPECT_EQ(joined, data);
    EXPECT_EQ(acks.size(), 20u);
    // 20 different ids with 19 as the largest can only be 0 to 19, so none was left out.
    EXPECT_EQ(*acks.rbegin(), 19u);
    // No packet exceeds the limit, so the total reaches this product only if each one is full.
    EXPECT_EQ(carried, io->written.size() * kMaxPiggyAcks);
    cancel();
    (void)mux->Close();
  });
}

// The server's soft reset on key 1 opens that key: messages are numbered
// from 0 again, the reset is acknowledged on it, and the old key's late
// acknowledgements and repeats are still taken and answered on key 0.
TEST(OpenVPNControl, ASoftResetOpensTheNextKey) {
  task::RunSyncVoid([]() -> Task<void> {
    auto l = co_await TestLink::Open();
    auto& [io, mux, ctx, cancel, ch] = l;
    io->Deliver(ServerPacket(kHardResetServerV2, 0, 0));
    NIMBRA_CO_ASSERT(co_await ch->Read(ctx));
    const uint8_t x = 'x';
    // Left unacknowledged on purpose, to see what becomes of it once the key changes.
    NIMBRA_CO_ASSERT(co_await ch->Send(ctx, kControlV1, View(&x, 1)));  // key 0, message 0

    io->Deliver(ServerPacket(kSoftResetV1, 1, 0));
    auto reset = co_await ch->Read(ctx);
    NIMBRA_CO_ASSERT(reset);
    EXPECT_EQ(reset->Op, kSoftResetV1);
    EXPECT_EQ(reset->KeyID, 1);
    // Read only reports the reset; the channel stays on key 0 until its owner calls StartKey with
    // that packet.
    ch->StartKey(*reset);
    EXPECT_EQ(ch->KeyID(), 1);
    NIMBRA_CO_ASSERT(co_await ch->Send(ctx, kSoftResetV1, {}));
    auto ours = DecodeControlPacket(nullptr, io->written.back());
    NIMBRA_CO_ASSERT(ours);
    EXPECT_EQ(io->written.back()[0], OpcodeKeyID(kSoftResetV1, 1));
    EXPECT_EQ(ours->packet.MessageID, 0u);
    // This 0 is the server's soft reset on key 1, not its hard reset, which had id 0 on the old
    // key.
    EXPECT_EQ(ours->packet.AckIDs, std::vector<uint32_t>{0});
    // The old key's unacknowledged message is not sent again; the new
    // key's reset is.
    size_t sent = io->written.size();
    NIMBRA_CO_ASSERT(co_await ch->RetransmitPending(ctx));
    // Exactly one packet more: had key 0's message been sent again too, there would be two.
    NIMBRA_CO_ASSERT(io->written.size() == sent + 1);
    EXPECT_EQ(io->written.back()[0], OpcodeKeyID(kSoftResetV1, 1));

    // Key 0: the acknowledgement of our message and a repeat of the
    // server's reset; then key 1's first message after the reset.
    size_t before = io->written.size();
    io->Deliver(ServerPacket(kAckV1, 0, 0, {0}));
    io->Deliver(ServerPacket(kHardResetServerV2, 0, 0));
    io->Deliver(ServerPacket(kControlV1, 1, 1, {0}, {'b'}));
    // One Read goes through all three packets: the two for key 0 are dealt with inside it, and the
    // first message for key 1 is what it returns.
    auto m = co_await ch->Read(ctx);
    NIMBRA_CO_ASSERT(m);
    EXPECT_EQ(m->KeyID, 1);
    EXPECT_EQ(m->MessageID, 1u);
    EXPECT_EQ(m->Payload, Bytes{'b'});
    bool old_acked = false;
    for (size_t i = before; i < io->written.size(); i++) {
      auto d = DecodeControlPacket(nullptr, io->written[i]);
      // The key id has to match as well as the id, since key 1 has a message 0 of its own.
      if (d && d->packet.Op == kAckV1 && d->packet.KeyID == 0 && d->packet.AckIDs == std::vector<uint32_t>{0})
        old_acked = true;
    }
    EXPECT_TRUE(old_acked);
    // Both keys' messages were acknowledged: nothing is left to re-send.
    NIMBRA_CO_ASSERT(co_await ch->SendAck(ctx));
    before = io->written.size();
    NIMBRA_CO_ASSERT(co_await ch->RetransmitPending(ctx));
    EXPECT_EQ(io->written.size(), before);
    cancel();
    (void)mux->Close();
  });
}

}  // namespace
}  // namespace nimbra::openvpn

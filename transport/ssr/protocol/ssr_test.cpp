// ShadowsocksR against a server written here from the protocol's
// description (the obfs server sides, the stream cipher's server side and
// each protocol's server role), over loopback sockets; plus tables for the
// shared pieces.
#include <gtest/gtest.h>

#include <cstring>

#include <openssl/evp.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "transport/shadowsocks/core/cipher.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"

namespace nimbra::ssrprotocol {
namespace {

using net::testing::TcpPair;
using ssrtools::GetBE16;
using ssrtools::GetLE16;
using ssrtools::GetLE32;
using ssrtools::PutLE16;
using ssrtools::PutLE32;

// Takes a string_view, so a plain literal stops at its first zero byte; input with an embedded
// zero has to come as a std::string of explicit length.
Buf B(std::string_view s) { return Buf(net::AsBytes(s).begin(), net::AsBytes(s).end()); }
std::string S(Bytes b) { return std::string(net::AsText(b)); }

std::string Pattern(size_t n) {
  // i * 13 % 26 is 0 for even i and 13 for odd i, so the text alternates 'A' and 'N'.
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('A' + i * 13 % 26);
  return s;
}

// --- tables ------------------------------------------------------------------------

TEST(SSR, HeadSizeAndDataLength) {
  // A lone byte is too short to size and gives the default of 30. Otherwise the first byte picks
  // the address form: 1 + 4 + 2 = 7 for IPv4, 1 + 1 + 11 + 2 = 15 for a name of 0x0b bytes, 1 + 16
  // + 2 = 19 for IPv6.
  EXPECT_EQ(HeadSize(B("\x01")), 30);
  EXPECT_EQ(HeadSize(B("\x01\x02")), 7);
  EXPECT_EQ(HeadSize(B("\x03\x0b")), 15);
  EXPECT_EQ(HeadSize(B(std::string("\x04\x00", 2))), 19);
  Buf dom = B("\x03\x0b" + std::string(100, 'x'));
  // The result is random, so the range is sampled repeatedly: the 15-byte address head plus 0 to
  // 31 bytes.
  for (int i = 0; i < 50; ++i) {
    size_t n = DataLength(dom);
    EXPECT_GE(n, 15u);
    EXPECT_LE(n, 46u);
  }
  // Input shorter than the head it implies is taken whole; the result must not exceed what is
  // there.
  EXPECT_EQ(DataLength(B("x")), 1u);
}

TEST(SSR, PickersAndOverhead) {
  // Starts at 5 to show that the picker adds to the overhead already present: 5 + 4 = 9. The
  // failed pick below must leave that 9 alone.
  Base b{B("0123456789abcdef"), 5, ""};
  auto p = PickProtocol("auth_chain_a", b);
  ASSERT_TRUE(p);
  EXPECT_EQ(b.Overhead, 9);
  auto bad = PickProtocol("auth_chain_z", b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "protocol auth_chain_z not supported");
  EXPECT_EQ(b.Overhead, 9);
  // The TLS disguises cost 5 bytes, the size of a record header; the others add nothing to each
  // chunk.
  for (auto [name, overhead] : {std::pair{"plain", 0}, std::pair{"http_simple", 0}, std::pair{"http_post", 0},
                                std::pair{"random_head", 0}, std::pair{"tls1.2_ticket_auth", 5},
                                std::pair{"tls1.2_ticket_fastauth", 5}}) {
    auto o = ssrobfs::PickObfs(name, {});
    ASSERT_TRUE(o) << name;
    EXPECT_EQ(o->overhead, overhead);
  }
  // Names match case-sensitively, so the capital P is enough to miss "plain".
  auto ob = ssrobfs::PickObfs("Plain", {});
  ASSERT_FALSE(ob);
  EXPECT_EQ(ob.error().Message(), "Obfs Plain not supported");
}

TEST(SSR, XorShiftSeededWithLength) {
  ssrtools::XorShift128Plus g;
  Buf zero(16);
  g.InitFromBinAndLength(zero, 0x1234);
  ssrtools::XorShift128Plus h;
  // The expected state is built by hand: the length sits in the low bits of the first word, and
  // four steps are discarded after seeding. Both ends have to discard the same number or their
  // padding lengths drift apart.
  h.s = {0x1234, 0};
  for (int i = 0; i < 4; ++i) h.Next();
  EXPECT_EQ(g.s, h.s);
  ssrtools::XorShift128Plus k;
  // Input shorter than 16 bytes is padded with zeros and read little-endian, so a single 0x01
  // makes the first word 1 and the second 0.
  k.InitFromBin(B("\x01"));
  EXPECT_EQ(k.s[0], 1u);
  EXPECT_EQ(k.s[1], 0u);
}

TEST(SSR, IdentityCountsAndRenews) {
  AuthIdentity id;
  auto a = id.Next();
  auto b = id.Next();
  EXPECT_EQ(a.clientID, b.clientID);
  EXPECT_EQ(b.connectionID, a.connectionID + 1);
  EXPECT_LE(a.connectionID, 0x1000000u);
  // One past the 0xFF000000 limit, so the next call must draw a new identity instead of counting
  // on. A fresh counter is at most 0x1000000, which tells the two outcomes apart.
  id.SetForTest({a.clientID, 0xFF000001u});
  auto c = id.Next();
  EXPECT_LE(c.connectionID, 0x1000000u);
}

TEST(SSR, HttpHeadsAndTLSHello) {
  ssrobfs::Base b{"example.com", 8080, B("k"), 16, ""};
  const std::string data = Pattern(200);
  auto head = ssrobfs::HTTPHead(b, false, net::AsBytes(data));
  EXPECT_EQ(head.rfind("GET /%", 0), 0u);
  EXPECT_NE(head.find("\r\nHost: example.com:8080\r\n"), std::string::npos);
  // Subtracts the 5 characters of "GET /". Each data byte takes three characters as %xx, so the
  // bounds 138 and 330 stand for 46 and 110 bytes carried in the path.
  const size_t path = head.find(" HTTP/1.1") - 5;
  EXPECT_GE(path, 138u);
  EXPECT_LE(path, 330u);
  b.Port = 80;
  // Hosts are separated by commas before the '#'; the text after it replaces the default headers.
  // The doubled backslash puts a literal \n in the parameter, which must come out as CRLF. Port 80
  // is left out of the Host line.
  b.Param = "a.com,b.com#X-A: 1\\nX-B: 2";
  auto custom = ssrobfs::HTTPHead(b, true, net::AsBytes(std::string(100, 'q')));
  EXPECT_EQ(custom.rfind("POST /", 0), 0u);
  // One of the listed hosts is picked at random, so either is accepted.
  EXPECT_TRUE(custom.find("\r\nHost: a.com\r\nX-A: 1\r\nX-B: 2\r\n\r\n") != std::string::npos ||
              custom.find("\r\nHost: b.com\r\nX-A: 1\r\nX-B: 2\r\n\r\n") != std::string::npos)
      << custom;
  EXPECT_EQ(custom.find("boundary"), std::string::npos);
  // A server address ending in a digit sends an empty server name.
  ssrobfs::Base ip{"10.0.0.1", 443, B("k"), 16, ""};
  Buf id(32, std::byte{7});
  auto hello = ssrobfs::TLSClientHello(ip, id);
  // The server name extension with nothing in it: type 0 (2 bytes), extension length 5, list
  // length 3, name type 0, name length 0.
  const std::byte sni[] = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{5}, std::byte{0},
                           std::byte{3}, std::byte{0}, std::byte{0}, std::byte{0}};
  EXPECT_NE(std::search(hello.begin(), hello.end(), std::begin(sni), std::end(sni)), hello.end());
  // The record's length field at offset 3 counts what follows the 5-byte header.
  EXPECT_EQ(GetBE16(hello.data() + 3), hello.size() - 5);
}

// --- the server side, from the description ---------------------------------------------

Task<Buf> ReadN(net::Conn& c, size_t n) {
  Buf b(n);
  auto r = co_await net::ReadFull(c, b);
  // Failure shows as an empty buffer, not a partly filled one, so the size is the only sign of it.
  if (!r) b.clear();
  co_return b;
}

// HMAC-SHA1 keyed with key followed by session id, cut to the first 10 of its 20 bytes. All the
// TLS disguise's tags have this form.
std::array<std::byte, 10> Tag10(Bytes key, Bytes id, Bytes data) {
  Buf k(key.begin(), key.end());
  ssrtools::Append(k, id);
  auto h = ssrtools::HmacSHA1(k, data);
  std::array<std::byte, 10> t;
  std::memcpy(t.data(), h.data(), 10);
  return t;
}

// The obfs servers: each undoes its disguise and dresses the answers.
class ObfsServer final : public net::WrapperConn {
 public:
  ObfsServer(net::ConnPtr c, std::string mode, Buf key) : WrapperConn(std::move(c)), mode_(std::move(mode)), key_(std::move(key)) {}

  Task<Result<size_t>> Read(net::MutableBytes b) override {
    if (!opened_) {
      // Set before Open suspends, so the opening exchange runs once even when it fails.
      opened_ = true;
      auto o = co_await Open();
      if (!o) co_return Fail(o.error());
    }
    for (;;) {
      // Leftovers go out first: bytes recovered from the HTTP head, or the part of a TLS record
      // that did not fit the caller's buffer. Reading on before they are drained would reorder the
      // stream.
      if (!held_.empty()) {
        size_t n = std::min(b.size(), held_.size());
        std::memcpy(b.data(), held_.data(), n);
        held_.erase(held_.begin(), held_.begin() + long(n));
        co_return n;
      }
      // Outside TLS mode there is no framing after the opening, so reads pass straight through.
      if (mode_ != "tls") co_return co_await conn_->Read(b);
      auto h = co_await ReadN(*conn_, 5);
      // 0x17 marks application data; another record type or a closed connection ends the stream.
      if (h.size() != 5 || h[0] != std::byte{0x17}) co_return Fail(ErrEOF);
      // A whole record is taken at once. If it is empty or its read fails, held_ stays empty and
      // the loop goes on to the next header.
      held_ = co_await ReadN(*conn_, GetBE16(h.data() + 3));
    }
  }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    Buf out;
    // The response head goes in front of the first write only; answered_ keeps later writes bare.
    if (mode_ == "http" && !answered_) ssrtools::Append(out, net::AsBytes("HTTP/1.1 200 OK\r\nServer: x\r\n\r\n"));
    answered_ = true;
    if (mode_ == "tls") {
      // The length has two bytes, so b may hold at most 65535 bytes.
      out.insert(out.end(), {std::byte{0x17}, std::byte{3}, std::byte{3}, std::byte(b.size() >> 8), std::byte(b.size())});
    }
    ssrtools::Append(out, b);
    auto w = co_await conn_->Write(out);
    if (!w) co_return Fail(w.error());
    // Reports the payload size, not the framed size, because the caller counts its own bytes.
    co_return b.size();
  }
  // Stays true in modes that have nothing to check; random_head and TLS set it from their digests
  // in Open.
  bool verified = true;

 private:
  Task<Result<>> Open() {
    pool::Buffer buf(65536);
    if (mode_ == "http") {
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto r = co_await conn_->Read(buf.Storage());
        if (!r) co_return Fail(r.error());
        head.append(reinterpret_cast<const char*>(buf.Data()), *r);
      }
      // Undoes the %xx path three characters at a time. For "GET /%41%42 HTTP/1.1" start is 5 and
      // stop is 11: i = 5 reads 41, i = 8 reads 42, and i = 11 fails the bound.
      const size_t start = head.find('/') + 1, stop = head.find(" HTTP/1.1");
      for (size_t i = start; i + 2 < stop + 1; i += 3)
        held_.push_back(std::byte(std::stoi(head.substr(i + 1, 2), nullptr, 16)));
      // Whatever followed the blank line is the rest of the stream, so it goes behind the path
      // bytes to restore the order.
      ssrtools::Append(held_, net::AsBytes(std::string_view(head).substr(head.find("\r\n\r\n") + 4)));
    } else if (mode_ == "random_head") {
      auto r = co_await conn_->Read(buf.Storage());
      if (!r) co_return Fail(r.error());
      const std::byte* p = buf.Data();
      // The last four bytes are the complement of the CRC32 of everything before them,
      // little-endian. The head is then dropped: nothing of it enters held_, so the next read
      // starts at the real stream.
      verified = *r >= 8 && GetLE32(p + *r - 4) == ~ssrtools::CRC32(Bytes(p, *r - 4));
      Buf noise(20, std::byte{9});
      (void)co_await conn_->Write(noise);
    } else if (mode_ == "tls") {
      auto h = co_await ReadN(*conn_, 5);
      auto hello = co_await ReadN(*conn_, GetBE16(h.data() + 3));
      // Offsets count from after the record header: 6 bytes of handshake header and version, 32 of
      // random (6 to 37), the id's length at 38, the id at 39. The random's last 10 bytes, from
      // 28, are a tag over its first 22.
      const Bytes id(hello.data() + 39, 32);
      id_.assign(id.begin(), id.end());
      auto t = Tag10(key_, id_, Bytes(hello.data() + 6, 22));
      verified = std::memcmp(t.data(), hello.data() + 28, 10) == 0;
      Buf sh(100);
      aead::RandomBytes(sh);
      // The answer's random starts at 11, as this buffer includes the 5-byte record header. This
      // tag must be in place before the next one, which covers the first 90 bytes and so includes
      // it.
      auto t1 = Tag10(key_, id_, Bytes(sh.data() + 11, 22));
      std::memcpy(sh.data() + 33, t1.data(), 10);
      auto t2 = Tag10(key_, id_, Bytes(sh.data(), 90));
      std::memcpy(sh.data() + 90, t2.data(), 10);
      (void)co_await conn_->Write(sh);
      auto fin = co_await ReadN(*conn_, 43);
      // The client closes the handshake with 43 bytes, whose last 10 are a tag over the first 33.
      auto t3 = Tag10(key_, id_, Bytes(fin.data(), 33));
      verified = verified && fin.size() == 43 && std::memcmp(t3.data(), fin.data() + 33, 10) == 0;
    }
    co_return Ok();
  }
  std::string mode_;
  Buf key_, id_, held_;
  bool opened_ = false, answered_ = false;
};

std::string Base64(Bytes b) {
  // Four characters for every three bytes begun: 16 bytes give 4 * (18 / 3) = 24. EVP_EncodeBlock
  // also writes a terminating zero, which lands on the string's own terminator.
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                    reinterpret_cast<const unsigned char*>(b.data()), int(b.size()))));
  return out;
}

// The protocol servers: read the client's first `want` plaintext bytes
// (checking the authentication packet), then answer `reply`.
struct ProtoServer {
  std::string name;
  Buf key, iv;
  Buf user_key;  // the key-derived user (no protocol-param)
  // Has to equal the client's total after PickProtocol, because auth_chain_b's padding is computed
  // from payload size plus overhead.
  int overhead = 4;
  bool verified = true;
  std::string got{};

  Task<void> Run(net::Conn& c, size_t want, std::string reply) {
    if (name == "origin") {
      auto b = co_await ReadN(c, want);
      got = S(b);
      (void)co_await c.Write(net::AsBytes(reply));
    } else if (name == "auth_sha1_v4") {
      co_await SHA1(c, want, reply);
    } else if (name.rfind("auth_aes128", 0) == 0) {
      co_await AES(c, want, reply);
    } else {
      co_await Chain(c, want, reply);
    }
  }

  static void Pad(Buf& out, size_t r, bool be) {
    // The count byte includes itself, so r = 1 writes 2 and then one random byte. A count of 0xFF
    // would announce the long form, so r must stay below 0xFE.
    out.push_back(std::byte(r + 1));
    (void)be;
    ssrtools::AppendRandBytes(out, r);
  }

  Task<void> SHA1(net::Conn& c, size_t want, const std::string& reply) {
    auto head = co_await ReadN(c, 2);
    // The length is big-endian and counts the whole packet, its own two bytes included.
    const size_t t = GetBE16(head.data());
    auto rest = co_await ReadN(c, t - 2);
    Buf pkt = head;
    ssrtools::Append(pkt, rest);
    // The CRC covers the two length bytes, the protocol name and the key, so a peer with another
    // key fails here before the HMAC is looked at.
    Buf crc(pkt.begin(), pkt.begin() + 2);
    ssrtools::Append(crc, net::AsBytes("auth_sha1_v4"));
    ssrtools::Append(crc, key);
    verified = GetLE32(pkt.data() + 2) == ssrtools::CRC32(crc);
    Buf ivkey = iv;
    ssrtools::Append(ivkey, key);
    auto h = ssrtools::HmacSHA1(ivkey, Bytes(pkt.data(), t - 10));
    verified = verified && std::memcmp(h.data(), pkt.data() + t - 10, 10) == 0;
    // The padding count includes its own bytes: one byte, or 0xFF followed by a big-endian 16-bit
    // count. After the padding come 12 bytes of time, client id and connection id. With t = 60 and
    // pad = 5 the payload starts at 23 and has 27 bytes, ending where the 10-byte HMAC begins.
    const size_t pad = pkt[6] == std::byte{0xFF} ? GetBE16(pkt.data() + 7) : size_t(pkt[6]);
    got = S(Bytes(pkt.data() + 6 + pad + 12, t - 10 - 6 - pad - 12));
    while (got.size() < want) {
      auto ch = co_await ReadN(c, 2);
      const size_t n = GetBE16(ch.data());
      auto body = co_await ReadN(c, n - 2);
      Buf all = ch;
      ssrtools::Append(all, body);
      // The checksum covers the chunk except its own last four bytes.
      verified = verified && ssrtools::Adler32(Bytes(all.data(), n - 4)) == GetLE32(all.data() + n - 4);
      // Payload starts after the 2-byte length, the 2-byte CRC and the padding, whose count
      // includes itself.
      const size_t start = all[4] != std::byte{0xFF} ? size_t(all[4]) + 4 : size_t(GetBE16(all.data() + 5)) + 4;
      got += S(Bytes(all.data() + start, n - 4 - start));
    }
    Buf out(4);
    // Ten bytes of framing: 4 of header, 2 of padding, 4 of checksum. The 10-byte answer thus
    // announces 20.
    ssrtools::PutBE16(out.data(), uint16_t(reply.size() + 1 + 9));
    PutLE16(out.data() + 2, uint16_t(ssrtools::CRC32(Bytes(out.data(), 2))));
    Pad(out, 1, true);
    ssrtools::Append(out, net::AsBytes(reply));
    Buf sum(4);
    PutLE32(sum.data(), ssrtools::Adler32(out));
    ssrtools::Append(out, sum);
    (void)co_await c.Write(out);
  }

  // Returns a vector because the digests differ in size, 20 bytes for SHA1 and 16 for MD5; callers
  // use only a prefix.
  std::vector<std::byte> H(Bytes k, Bytes d) const {
    if (name == "auth_aes128_sha1") {
      auto h = ssrtools::HmacSHA1(k, d);
      return {h.begin(), h.end()};
    }
    auto h = ssrtools::HmacMD5(k, d);
    return {h.begin(), h.end()};
  }
  static Buf Counter(Bytes k, uint32_t v) {
    // The chunk number goes behind the key in little-endian, giving each chunk its own MAC key.
    // Each direction counts from 1 on its own.
    Buf out(k.begin(), k.end());
    out.resize(out.size() + 4);
    PutLE32(out.data() + out.size() - 4, v);
    return out;
  }

  Task<void> AES(net::Conn& c, size_t want, const std::string& reply) {
    // The fixed part: 1 random byte, 6 of MAC, 4 of user id, the 16-byte encrypted block, 4 of
    // MAC. Both MACs are keyed with IV and key and can be checked before the total length is
    // known.
    auto a = co_await ReadN(c, 31);
    Buf ivkey = iv;
    ssrtools::Append(ivkey, key);
    verified = std::memcmp(H(ivkey, Bytes(a.data(), 1)).data(), a.data() + 1, 6) == 0 &&
               std::memcmp(H(ivkey, Bytes(a.data() + 7, 20)).data(), a.data() + 27, 4) == 0;
    // The encrypted block: time, client id, connection id, total, padding.
    auto bk = sscore::Kdf(Base64(user_key) + name, 16);
    EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
    std::byte plain[32];
    int n = 0;
    EVP_DecryptInit_ex(x, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(bk.data()), nullptr);
    // With padding on, OpenSSL would hold the single block back for the final call, and this
    // update would yield nothing.
    EVP_CIPHER_CTX_set_padding(x, 0);
    EVP_DecryptUpdate(x, reinterpret_cast<unsigned char*>(plain), &n, reinterpret_cast<const unsigned char*>(a.data() + 11), 16);
    EVP_CIPHER_CTX_free(x);
    // total counts the whole packet including the 31 bytes already read; r is the padding in front
    // of the payload. Both are little-endian, unlike auth_sha1_v4's lengths.
    const size_t total = GetLE16(plain + 12), r = GetLE16(plain + 14);
    auto rest = co_await ReadN(c, total - 31);
    Buf pkt = a;
    ssrtools::Append(pkt, rest);
    verified = verified && std::memcmp(H(user_key, Bytes(pkt.data(), total - 4)).data(), pkt.data() + total - 4, 4) == 0;
    got = S(Bytes(pkt.data() + 31 + r, total - 35 - r));
    // The request's closing MAC uses the bare user key, so numbering begins with the first chunk
    // after it.
    uint32_t id = 1;
    while (got.size() < want) {
      auto ch = co_await ReadN(c, 2);
      const size_t len = GetLE16(ch.data());
      auto body = co_await ReadN(c, len - 2);
      Buf all = ch;
      ssrtools::Append(all, body);
      auto k = Counter(user_key, id++);
      verified = verified && std::memcmp(H(k, Bytes(all.data(), len - 4)).data(), all.data() + len - 4, 4) == 0;
      const size_t start = all[4] < std::byte{0xFF} ? size_t(all[4]) + 4 : size_t(GetLE16(all.data() + 5)) + 4;
      got += S(Bytes(all.data() + start, len - 4 - start));
    }
    // Back to 1: this is the server's first chunk, however many the client has sent.
    auto k = Counter(user_key, 1);
    Buf out(4);
    PutLE16(out.data(), uint16_t(reply.size() + 1 + 9));
    std::memcpy(out.data() + 2, H(k, Bytes(out.data(), 2)).data(), 2);
    Pad(out, 1, false);
    ssrtools::Append(out, net::AsBytes(reply));
    auto sum = H(k, out);
    out.insert(out.end(), sum.begin(), sum.begin() + 4);
    (void)co_await c.Write(out);
  }

  // auth_chain: the padding rule of each member, recomputed here.
  size_t ChainRand(size_t n, Bytes h, ssrtools::XorShift128Plus& g, int overhead) const {
    // Larger payloads get less padding: n = 1000 draws 0 to 126, n = 200 draws 0 to 1020. Each
    // call takes exactly one number from g, and both ends must stay in step on that.
    auto band = [&] {
      if (n > 1300) return size_t(g.Next() % 31);
      if (n > 900) return size_t(g.Next() % 127);
      if (n > 400) return size_t(g.Next() % 521);
      return size_t(g.Next() % 1021);
    };
    if (name == "auth_chain_a") {
      // Here 1440 itself is still padded, while the other branch stops at 1440. Returning early
      // also leaves g unseeded for this chunk.
      if (n > 1440) return 0;
      g.InitFromBinAndLength(h, uint16_t(n));
      return band();
    }
    if (n >= 1440) return 0;
    // The size lists depend only on the key, so both ends build the same ones. The order of draws
    // matters: count then entries of the first list (4 to 11), then the same for the second (8 to
    // 23).
    ssrtools::XorShift128Plus s;
    s.InitFromBin(key);
    std::vector<int> l1, l2;
    for (size_t i = 0, c = (s.Next() & 7) + 4; i < c; ++i) l1.push_back(int(s.Next() % 2340 % 2040 % 1440));
    for (size_t i = 0, c = (s.Next() & 15) + 8; i < c; ++i) l2.push_back(int(s.Next() % 2340 % 2040 % 1440));
    std::sort(l1.begin(), l1.end());
    std::sort(l2.begin(), l2.end());
    g.InitFromBinAndLength(h, uint16_t(n));
    const int need = int(n) + overhead;
    // Pads up to a listed size. With need = 509 and l1 = {300, 700, 1000, 1400}, p1 is 1; a draw
    // of 0 picks 700 and pads 191, while a draw of 3 runs off the end and falls to the second
    // list.
    size_t p1 = size_t(std::lower_bound(l1.begin(), l1.end(), need) - l1.begin()), f1 = p1 + g.Next() % l1.size();
    if (f1 < l1.size()) return size_t(l1[f1] - need);
    size_t p2 = size_t(std::lower_bound(l2.begin(), l2.end(), need) - l2.begin()), f2 = p2 + g.Next() % l2.size();
    if (f2 < l2.size()) return size_t(l2[f2] - need);
    // Past the end of the second list the padding is 0, except for the largest possible draw,
    // which falls back to the bands.
    if (f2 < p2 + l2.size() - 1) return 0;
    return band();
  }

  Task<void> Chain(net::Conn& c, size_t want, const std::string& reply) {
    // 4 random bytes, 8 of the client hash, 4 of user id, 16 encrypted, 4 of the server hash. Both
    // hashes are kept whole, since they seed the chains of the two directions.
    auto a = co_await ReadN(c, 36);
    Buf ivkey = iv;
    ssrtools::Append(ivkey, key);
    auto client_hash = ssrtools::HmacMD5(ivkey, Bytes(a.data(), 4));
    auto server_hash = ssrtools::HmacMD5(user_key, Bytes(a.data() + 12, 20));
    verified = std::memcmp(client_hash.data(), a.data() + 4, 8) == 0 && std::memcmp(server_hash.data(), a.data() + 32, 4) == 0;
    // Uses the first client hash, so it must run before the loop replaces it. Both directions
    // share the key but have their own RC4 state, which runs on across chunks.
    auto rc4 = sscore::Kdf(Base64(user_key) + Base64(client_hash), 16);
    auto dec = shadowstream::NewRC4(rc4), enc = shadowstream::NewRC4(rc4);
    ssrtools::XorShift128Plus g;
    uint32_t id = 1;
    while (got.size() < want) {
      auto ch = co_await ReadN(c, 2);
      // The length is masked with bytes 14 and 15 of the previous hash in this direction, so one
      // lost or altered chunk makes the following lengths unreadable.
      const size_t n = GetLE16(ch.data()) ^ GetLE16(client_hash.data() + 14);
      const size_t r = ChainRand(n, client_hash, g, overhead);
      auto body = co_await ReadN(c, n + r + 2);
      Buf all = ch;
      ssrtools::Append(all, body);
      auto h = ssrtools::HmacMD5(Counter(user_key, id++), Bytes(all.data(), n + r + 2));
      verified = verified && std::memcmp(h.data(), all.data() + n + r + 2, 2) == 0;
      client_hash = h;
      // The data sits inside the padding at an offset drawn from g right after the padding length;
      // taking the draws in another order gives a wrong offset. With r = 10 and a remainder of 3,
      // data starts at 2 + 3 = 5.
      const size_t start = (n > 0 && r > 0) ? 2 + size_t(g.Next() % 8589934609ull % r) : 2;
      dec->XOR(Bytes(all.data() + start, n), all.data() + start);
      got += S(Bytes(all.data() + start, n));
    }
    // One chunk back: two leading bytes, then the reply.
    Buf data = B("..");
    ssrtools::Append(data, net::AsBytes(reply));
    const size_t n = data.size();
    // The reply's chain starts from the server hash; the loop above advanced only the client's.
    const size_t r = ChainRand(n, server_hash, g, overhead);
    const size_t p = (r == 0 || n == 0) ? 0 : size_t(g.Next() % 8589934609ull % r);
    Buf out(2);
    PutLE16(out.data(), uint16_t(n ^ GetLE16(server_hash.data() + 14)));
    ssrtools::AppendRandBytes(out, p);
    const size_t d = out.size();
    ssrtools::Append(out, data);
    enc->XOR(Bytes(out.data() + d, n), out.data() + d);
    // The rest of the padding, so that both parts add up to r. Only the data between them is
    // encrypted.
    ssrtools::AppendRandBytes(out, r - p);
    auto h = ssrtools::HmacMD5(Counter(user_key, 1), out);
    out.insert(out.end(), h.begin(), h.begin() + 2);
    (void)co_await c.Write(out);
  }
};

struct Combo {
  std::string obfs, protocol, cipher;
};

// Client stack as the adapter builds it, against the server above.
TEST(SSR, EveryPluginAgainstTheServer) {
  const Combo combos[] = {{"plain", "origin", "aes-128-cfb"},
                          {"http_simple", "auth_sha1_v4", "dummy"},
                          {"tls1.2_ticket_auth", "auth_aes128_md5", "chacha20-ietf"},
                          {"random_head", "auth_aes128_sha1", "rc4-md5"},
                          {"http_post", "auth_chain_a", "aes-256-ctr"},
                          {"tls1.2_ticket_fastauth", "auth_chain_b", "dummy"},
                          {"plain", "auth_sha1_v4", "aes-128-ctr"}};
  task::RunSyncVoid([&]() -> Task<void> {
    for (const auto& k : combos) {
      SCOPED_TRACE(k.obfs + " " + k.protocol + " " + k.cipher);
      auto cipher = *sscore::PickCipher(k.cipher, {}, "pw");
      // The dummy cipher has no StreamCipher to take the key from, so it is derived from the
      // password directly.
      Buf key = k.cipher == "dummy" ? sscore::Kdf("pw", 16) : dynamic_cast<const sscore::StreamCipher&>(*cipher).key;
      const int iv_size =
          k.cipher == "dummy" ? 0 : int(dynamic_cast<const sscore::StreamCipher&>(*cipher).cipher->IVSize());
      auto obfs = *ssrobfs::PickObfs(k.obfs, {"example.com", 443, key, iv_size, ""});
      // The obfs must be picked first: its overhead is the starting value to which PickProtocol
      // adds its own.
      Base pb{key, obfs.overhead, ""};
      auto proto = *PickProtocol(k.protocol, pb);
      auto [a, b] = co_await TcpPair();
      // From the socket outward: obfs, then cipher, then protocol, so the protocol's frames are
      // what gets encrypted and disguised.
      net::ConnPtr c = cipher->StreamConn(obfs.obfs->StreamConn(a));
      Buf iv;
      // The IV is fetched before the protocol wraps the connection because the first packet's MAC
      // keys include it. Without a stream cipher the cast gives null and the IV stays empty.
      if (auto* s = dynamic_cast<shadowstream::Conn*>(c.get())) iv = s->ObtainWriteIV();
      c = proto->StreamConn(c, iv);
      // The target first, then a payload of several chunks.
      const std::string target("\x03\x0b" "example.com\x01\xbb", 15);
      const std::string payload = Pattern(20000);
      // Server side.
      auto obs = std::make_shared<ObfsServer>(b, k.obfs == "http_simple" || k.obfs == "http_post" ? "http"
                                                 : k.obfs.rfind("tls", 0) == 0                     ? "tls"
                                                                                                    : k.obfs,
                                              key);
      net::ConnPtr sc = cipher->StreamConn(obs);
      // The user key equals the key because the protocol parameter is empty, and the overhead is
      // the sum PickProtocol left in pb.
      ProtoServer server{k.protocol, key, iv, key, pb.Overhead};
      task::Event done;
      auto ex = co_await asio::this_coro::executor;
      // Captures nothing: the lambda object is gone while its coroutine still runs, so state comes
      // in as parameters. The server is held by reference and must outlive the task, which the
      // wait on done below sees to.
      task::Spawn(ex, [](ProtoServer& s, net::ConnPtr c, size_t want, task::Event done) -> Task<void> {
        co_await s.Run(*c, want, "the answer");
        done.Set();
      }(server, sc, target.size() + payload.size(), done), "ssr-server");
      auto w1 = co_await c->Write(net::AsBytes(target));
      NIMBRA_CO_ASSERT(w1);
      auto w2 = co_await c->Write(net::AsBytes(payload));
      NIMBRA_CO_ASSERT(w2);
      // The disguises that hold data until the server answered need a read.
      std::string answer(10, '\0');
      auto r = co_await net::ReadFull(*c, net::MutableBytes(reinterpret_cast<std::byte*>(answer.data()), 10));
      NIMBRA_CO_ASSERT(r);
      EXPECT_EQ(answer, "the answer");
      EXPECT_TRUE(co_await net::testing::WaitFor(done));
      EXPECT_EQ(server.got, target + payload);
      EXPECT_TRUE(server.verified);
      EXPECT_TRUE(obs->verified);
    }
  });
}

// A server chunk that fails its check fails the read and every later one;
// nothing of it reaches the reader, not even a well-formed chunk after it.
TEST(SSR, FailedChecksNeverPassBytesThrough) {
  struct Case {
    const char* name;
    bool length_digest;  // junk whose length check itself fails (a CRC or a MAC)
  };
  const Case cases[] = {{"auth_sha1_v4", false}, {"auth_sha1_v4", true}, {"auth_aes128_md5", true},
                        {"auth_chain_a", false}};
  for (const auto& c : cases) {
    const std::string name = c.name;
    SCOPED_TRACE(name + (c.length_digest ? " length digest" : " length"));
    Base pb{B("0123456789abcdef"), 0, ""};
    auto proto = *PickProtocol(name, pb);
    auto codec = proto->NewCodec({});
    const Buf head = B("\x01\x01\x02\x03\x04\x00\x50");
    Buf out;
    ASSERT_TRUE(codec->Encode(out, head));
    // A well-formed chunk of the same key and counter, as a server sends it:
    // another codec's first data chunk after its request.
    auto other = proto->NewCodec({});
    Buf valid;
    ASSERT_TRUE(other->Encode(valid, head));
    // Drops the request, leaving only the data chunk, which carries number 1 as a server's first
    // chunk would.
    valid.clear();
    ASSERT_TRUE(other->Encode(valid, B("hello")));
    if (name != "auth_chain_a") {  // its chunks chain on the request's hashes
      // Shows that the chunk decodes on a codec that has not failed, so its later rejection is due
      // to the earlier failure and not to the chunk. Decode consumes its input, hence the copy.
      auto fresh = proto->NewCodec({});
      Buf req, plain, copy = valid;
      ASSERT_TRUE(fresh->Encode(req, head));
      ASSERT_TRUE(fresh->Decode(plain, copy));
      EXPECT_EQ(S(plain), "hello");
    }
    Buf decoded;
    // A long run of bytes that is no frame: a length or checksum error.
    Buf junk(5000, std::byte{0x41});
    // Big-endian this reads 4096, less than the 5000 bytes present, so auth_sha1_v4 has a full
    // chunk and cannot simply wait for more.
    junk[0] = std::byte{0x10};
    junk[1] = std::byte{0x00};
    // With a correct CRC over the length the first check passes, so the error has to come from a
    // later one.
    if (name == "auth_sha1_v4" && !c.length_digest)
      PutLE16(junk.data() + 2, uint16_t(ssrtools::CRC32(Bytes(junk.data(), 2))));
    Buf got = junk;
    auto r = codec->Decode(decoded, got);
    ASSERT_FALSE(r);
    if (name == "auth_aes128_md5") {
      EXPECT_TRUE(r.error().Is(ErrAESMac));
    } else if (name == "auth_sha1_v4" && c.length_digest) {
      EXPECT_TRUE(r.error().Is(ErrSHA1CRC));
    }
    EXPECT_TRUE(decoded.empty());
    for (Buf more : {B("plain bytes"), valid}) {
      auto again = codec->Decode(decoded, more);
      EXPECT_FALSE(again);
      EXPECT_TRUE(decoded.empty()) << S(decoded);
    }
  }
}

TEST(SSR, PacketForms) {
  // User id 12, and a user key that is the MD5 of "secret".
  Base pb{B("0123456789abcdef"), 0, "12:secret"};
  auto aes = *PickProtocol("auth_aes128_md5", pb);
  auto c = aes->NewPacketCodec();
  Buf out;
  ASSERT_TRUE(c->EncodePacket(out, B("dgram")));
  // Payload, then 4 bytes of user id and 4 of digest. The digest covers payload and id, the first
  // 9 bytes.
  ASSERT_EQ(out.size(), 5u + 8);
  EXPECT_EQ(GetLE32(out.data() + 5), 12u);
  auto uk = ssrtools::MD5Sum(net::AsBytes("secret"));
  auto h = ssrtools::HmacMD5(uk, Bytes(out.data(), 9));
  EXPECT_EQ(std::memcmp(h.data(), out.data() + 9, 4), 0);
  // Server to client: payload and a digest under the key.
  Buf reply = B("back");
  // Replies carry no user id and are signed with the main key rather than the user key.
  auto rh = ssrtools::HmacMD5(pb.Key, reply);
  reply.insert(reply.end(), rh.begin(), rh.begin() + 4);
  auto d = c->DecodePacket(reply);
  ASSERT_TRUE(d);
  // d points into reply, so the buffer has to outlive it.
  EXPECT_EQ(S(*d), "back");
  // Shorter than the 4-byte digest itself.
  Buf short3 = B("abc");
  auto bad = c->DecodePacket(short3);
  EXPECT_TRUE(!bad && bad.error().Is(ErrAESLength));

  auto chain = *PickProtocol("auth_chain_a", pb);
  auto cc = chain->NewPacketCodec();
  // The two sizes bracket the minimum: 8 bytes fail on length, while 9 pass it and fail on the
  // checksum.
  Buf eight(8, std::byte{1});
  auto e8 = cc->DecodePacket(eight);
  EXPECT_TRUE(!e8 && e8.error().Is(ErrChainLength));
  Buf nine(9, std::byte{1});
  auto e9 = cc->DecodePacket(nine);
  EXPECT_TRUE(!e9 && e9.error().Is(ErrChainChecksum));
}

}  // namespace
}  // namespace nimbra::ssrprotocol

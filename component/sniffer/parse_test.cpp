/*
 * Feeds the HTTP, TLS and QUIC readers bytes with known answers and compares what comes back,
 * errors included. HTTP requests are plain literals and TLS records are assembled length by
 * length, while encrypted QUIC packets come from a hex fixture file. The QUIC path runs packet by
 * packet: decrypt into a work buffer, copy the CRYPTO frames into a stream, and parse the name
 * once the stream is complete. The reassembly stream is also driven directly, without any packets.
 */
#include "component/sniffer/parse.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

namespace nimbra::sniffer {
namespace {

using namespace std::string_literals;

// The view borrows the characters, so the string must outlive it; a temporary is good only until
// the end of the full expression.
View V(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Folds success and failure into one string, so a table row can state either outcome in its `want`
// column.
std::string Host(const Result<std::string>& r) { return r ? *r : "error: " + r.error().Message(); }

TEST(SniffHTTP, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: WWW.Example.COM:8080\r\nAccept: */*\r\n\r\n", "www.example.com"},
      {"post /x HTTP/1.0\r\nhost: a.test\r\n\r\nbody", "a.test"},
      {"GET / HTTP/1.1\r\nHOST:b.test \r\n\r\n", "b.test"},
      {"GE", "error: not enough information for making a decision"},
      {"DELET", "error: not enough information for making a decision"},
      {"FOO / HTTP/1.1\r\n\r\n", "error: not an HTTP method"},
      // The request line must be well formed: GETX is no method.
      {"GETX / HTTP/1.1\r\nHost: a.test\r\n\r\n", "error: not an HTTP request"},
      {"GET /\r\nHost: a.test\r\n\r\n", "error: not an HTTP request"},
      // Line feeds alone end lines too, mixed with CRLF or not.
      {"GET / HTTP/1.1\nHost: a.test\n\n", "a.test"},
      {"GET / HTTP/1.1\nHOST: Mixed.Test:81\n", "mixed.test"},
      {"GET / HTTP/1.1\r\nX: y\nHost: a.test\r\n", "a.test"},
      {"GET / HTTP/1.1\r\nHost: a\rb.test\r\n\r\n", "error: not an HTTP request"},
      // The first whole Host line decides; what follows need not be there yet.
      {"GET / HTTP/1.1\r\nHost: a.test\r\n", "a.test"},
      {"GET / HTTP/1.1\r\nHost: a.test\r\nCookie: " + std::string(6000, 'c'), "a.test"},
      {"GET / HTTP/1.1\r\nHost: a.test\r\nHost: b.test\r\n\r\n", "a.test"},
      // A Host line or request line not yet ended gives no answer.
      {"GET / HTTP/1.1\r\nHost: a.test", "error: not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nCookie: " + std::string(6000, 'c'), "error: not enough information for making a decision"},
      {"GET /" + std::string(6000, 'p'), "error: not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nHost: 1.2.3.4:80\r\n\r\n", "error: host is ip"},
      {"GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "error: host is ip"},
      {"GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "error: host is ip"},
      {"GET / HTTP/1.1\r\nHost: ::1\r\n\r\n", "error: address ::1: too many colons in address"},
      {"GET / HTTP/1.1\r\nHost : a.test\r\n\r\n", "error: not an HTTP request"},
      {"GET / HTTP/1.1\r\nX-Host: a.test\r\n\r\n", "error: not enough information for making a decision"},
      // Search ends at the blank line: a Host in the body is not read.
      {"POST / HTTP/1.1\r\nX: y\r\n\r\nHost: body.test\r\n\r\n",
       "error: not enough information for making a decision"},
      {"POST / HTTP/1.1\nX: y\n\nHost: body.test\n\n", "error: not enough information for making a decision"},
  };
  for (const auto& c : cases) EXPECT_EQ(Host(SniffHTTP(V(c.in))), c.want) << c.in;
}

// A ClientHello record; the server-name extension holds `name` unless empty.
std::string Hello(std::string_view name, size_t session_id = 32, bool odd_suites = false) {
  // Two bytes, high byte first, as TLS writes its lengths: 517 becomes 02 05.
  auto u16 = [](size_t v) { return std::string{char(v >> 8), char(v & 0xff)}; };
  std::string ext;
  if (!name.empty()) {
    std::string list = std::string(1, '\0') + u16(name.size()) + std::string(name);
    // Each length counts what follows it. For "a.test" the entry is 1 + 2 + 6 = 9 bytes, so the
    // list length is 9 and the extension length 11.
    ext = u16(0) + u16(list.size() + 2) + u16(list.size()) + list;
  }
  // This extension is present even without a name, so the extension block is never empty.
  ext += u16(43) + u16(3) + "\x02\x03\x04";
  // A session id of 33 exceeds the 32 bytes TLS allows, yet the length byte still matches the
  // bytes written, so the size alone is at fault.
  std::string body = "\x03\x03" + std::string(32, 'r') + char(session_id) + std::string(session_id, 's');
  // Suites are two bytes wide, so a list of 3 bytes cannot be split evenly.
  body += odd_suites ? u16(3) + "\x13\x01\x13" : u16(4) + "\x13\x01\x13\x02";
  // The explicit size keeps the zero byte, at which a plain literal conversion would stop.
  body += std::string("\x01\x00", 2) + u16(ext.size()) + ext;
  // The handshake length has three bytes; the first is fixed at zero, which holds while the body
  // stays under 65536 bytes.
  std::string msg = "\x01" + std::string(1, '\0') + u16(body.size()) + body;
  return "\x16\x03\x01" + u16(msg.size()) + msg;
}

TEST(SniffTLS, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {Hello("www.example.com"), "www.example.com"},
      {Hello(""), "error: not TLS header"},
      {Hello("end.with.dot."), "error: not client hello"},
      {Hello("a.test", 33), "error: not enough information for making a decision"},
      {Hello("a.test", 32, true), "error: not client hello"},
      {"\x16\x03\x01", "error: not enough information for making a decision"},
      {"\x17\x03\x01\x00\x10"s, "error: not TLS header"},
      {"\x16\x02\x01\x00\x10"s, "error: not TLS header"},
  };
  for (const auto& c : cases) EXPECT_EQ(Host(SniffTLS(V(c.in))), c.want);

  // The header announces 0x0200 = 512 bytes but 100 follow; with the 5 header bytes the whole
  // record needs 517.
  std::string partial = std::string("\x16\x03\x01\x02\x00", 5) + std::string(100, 'x');
  size_t need = 0;
  // One error has to answer to both kinds: callers test for ErrNoClue, and the second kind says
  // that `need` was filled in.
  auto r = SniffTLS(V(partial), &need);
  ASSERT_FALSE(r);
  EXPECT_EQ(need, 517u);
  EXPECT_TRUE(r.error().Is(ErrNeedAtLeastData));
  EXPECT_TRUE(r.error().Is(ErrNoClue));
  EXPECT_EQ(r.error().Message(), "not enough information for making a decision, need at least length: 517");
}

TEST(SniffDomainName, Validity) {
  for (auto ok : {"a.test", "x_y.example", "a-b.c", "host.", "1a.2"}) EXPECT_TRUE(IsDomainName(ok)) << ok;
  for (const std::string bad : {".", "", "a..b", "-a.b", "a-.b", "1.2.3.4", "a b.c", "x.aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})
    EXPECT_FALSE(IsDomainName(bad)) << bad;
}

// Reads pairs of a name and a hex string separated by white space. A file that cannot be opened
// yields an empty map, which the size check in the QUIC test catches.
std::map<std::string, std::vector<uint8_t>> Fixtures() {
  std::ifstream f(NIMBRA_SNIFFER_TESTDATA "/quic_initials.txt");
  std::map<std::string, std::vector<uint8_t>> out;
  std::string name, hex;
  while (f >> name >> hex) {
    std::vector<uint8_t> b;
    // Two digits make one byte; the bound `i + 1` drops an odd last digit instead of reading a
    // half pair.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    out[name] = std::move(b);
  }
  return out;
}

// Feeds packets through ReadQuicInitial into one stream; the name once whole.
Result<std::string> Reassemble(const std::vector<std::vector<uint8_t>>& packets) {
  CryptoStream s;
  std::vector<uint8_t> work(kQuicWorkSize);
  for (const auto& p : packets) {
    std::vector<CryptoFrame> frames;
    auto kind = ReadQuicInitial(p, work, frames);
    if (!kind) return Fail(kind.error());
    // Frames point into `work`, which the next packet overwrites, so they must be copied into the
    // stream before the loop goes on.
    for (const auto& f : frames) NIMBRA_TRY_VOID(s.Add(f.offset, f.data));
    if (s.Complete()) return ReadClientHello(s.Bytes());
  }
  return Fail(ErrNoClue);
}

TEST(SniffQUIC, GeneratedInitials) {
  auto fx = Fixtures();
  // Must stop the test here: `fx[...]` would quietly insert an empty packet for a name the file
  // lacks.
  ASSERT_EQ(fx.size(), 4u);
  EXPECT_EQ(Host(Reassemble({fx["whole"]})), "quic.sniff.test");
  EXPECT_EQ(Host(Reassemble({fx["draft29"]})), "quic.sniff.test");
  EXPECT_EQ(Host(Reassemble({fx["part1"], fx["part2"]})), "quic.sniff.test");
  // Frame offsets place the bytes, so arrival order must not change the name.
  EXPECT_EQ(Host(Reassemble({fx["part2"], fx["part1"]})), "quic.sniff.test");
  EXPECT_EQ(Host(Reassemble({fx["part1"]})), "error: not enough information for making a decision");

  auto tampered = fx["whole"];
  // Flipping one bit always changes the byte, and the packet's authentication must then fail.
  tampered[tampered.size() - 1] ^= 1;
  EXPECT_EQ(Host(Reassemble({tampered})), "error: cipher: message authentication failed");
  auto v2 = fx["whole"];
  v2[4] = 2;  // version 2 is not watched
  EXPECT_EQ(Host(Reassemble({v2})), "error: not QUIC");
  auto no_dcid = fx["whole"];
  // Byte 5, right after the four version bytes, is the length of the destination connection id.
  no_dcid[5] = 0;
  EXPECT_EQ(Host(Reassemble({no_dcid})), "error: not QUIC");

  std::vector<uint8_t> work(kQuicWorkSize);
  std::vector<CryptoFrame> frames;
  auto handshake = fx["whole"];
  handshake[0] = 0xe1;  // a Handshake packet is ignored
  // The fallback is kInitial, so an error fails the comparison instead of passing as kOther.
  EXPECT_EQ(ReadQuicInitial(handshake, work, frames).value_or(QuicPacket::kInitial), QuicPacket::kOther);
  // 0x41 has its top bit clear, which marks a short header.
  std::vector<uint8_t> short_header = {0x41, 0, 0, 0, 1};
  EXPECT_EQ(ReadQuicInitial(short_header, work, frames).error().Message(), "not QUIC initial packet");
}

TEST(SniffQUIC, CryptoStreamStretches) {
  CryptoStream s;
  // The literal is split because `\x06a` would read on as a longer hex escape; the suffix covers
  // both pieces and keeps the zero bytes. The message is type 1, length 6 and six bytes of body,
  // 10 in all.
  std::string msg = "\x01\x00\x00\x06" "abcdef"s;
  ASSERT_TRUE(s.Add(0, V(msg).first(4)));
  ASSERT_TRUE(s.Add(5, V(msg).subspan(5)));
  EXPECT_EQ(s.Stretches(), 2u);  // one byte missing keeps them apart
  EXPECT_FALSE(s.Complete());
  // Byte 4 closes the gap between [0,4) and [5,10), leaving the single stretch [0,10) that a
  // complete message needs.
  ASSERT_TRUE(s.Add(4, V(msg).subspan(4, 1)));
  EXPECT_EQ(s.Stretches(), 1u);
  EXPECT_TRUE(s.Complete());
  // The frame would end at 16000 + 500 = 16500, beyond the limit of 16384.
  EXPECT_TRUE(s.Add(16000, V(std::string(500, 'x'))).error().Is(ErrShortBuffer));
  s.Clear();
  EXPECT_EQ(s.Bytes().size(), 0u);
}

}  // namespace
}  // namespace nimbra::sniffer

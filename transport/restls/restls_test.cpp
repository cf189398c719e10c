/*
 * Checks the RESTLS client's parts against fixed byte vectors, then its data stream over a
 * loopback TCP pair. The vector tests share a session with a fixed key and server random, and copy
 * it to change one property at a time. In the stream tests the test itself plays the server: it
 * reads raw records off the accepted socket, opens them with the same session, and seals its own
 * replies. Both ends number records from 0 in each direction, so the counters passed by hand have
 * to follow the exact order in which records go out.
 */
#include "transport/restls/restls.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::restls {
namespace {

// Two digits make one byte, so "62e0" gives 0x62, 0xe0; a lone last digit is dropped by the i + 1
// bound.
Bytes Hex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The server random is 1, 2, ... 32. The other fields keep their defaults, which describe a full
// TLS 1.2 handshake without explicit nonces; a test that needs TLS 1.3, a bound Finished or a
// nonce sets it on its copy.
Session Fixture() {
  Session s;
  s.key = DeriveKey("example-password");
  for (size_t i = 0; i < 32; i++) s.server_random[i] = static_cast<uint8_t>(i + 1);
  return s;
}

TEST(Restls, KeyAndSessionIdMatchThePublishedVectors) {
  auto k = DeriveKey("example-password");
  EXPECT_EQ(Bytes(k.begin(), k.end()), Hex("62e092052e365668a64e73abb196f8abea6e86e62f2363cfdcf8787afe695bb1"));
  // A key share extension body: list length 36 = 2 (group) + 2 (key length) + 32 (key), with group
  // 0x001d, X25519. The 32 key bytes are appended next.
  Bytes ks = {0, 36, 0x00, 0x1d, 0, 32};
  ks.insert(ks.end(), 32, 0x11);
  auto sid = SessionId13(k, ks, {});
  ASSERT_TRUE(sid) << sid.error().Message();
  // Only the first 16 bytes can be compared with a constant, as they are the tag.
  EXPECT_EQ(Bytes(sid->begin(), sid->begin() + 16), Hex("a88be5b0d3cffbaa4d0e5ae3d737f391"));
  // The second half is random.
  auto again = SessionId13(k, ks, {});
  EXPECT_NE(Bytes(sid->begin() + 16, sid->end()), Bytes(again->begin() + 16, again->end()));
  // A PSK identity changes the tag.
  Bytes psk = {0, 9, 0, 3, 'a', 'b', 'c', 0, 0, 0, 0, 0, 0};
  // In the PSK body above, the identity list is 9 bytes long: 2 of length, 3 of identity and 4 of
  // ticket age. No binders follow, so the tag has to be computable from the identities alone.
  auto with_psk = SessionId13(k, ks, psk);
  ASSERT_TRUE(with_psk);
  EXPECT_NE(Bytes(sid->begin(), sid->begin() + 16), Bytes(with_psk->begin(), with_psk->begin() + 16));
  // Lengths that overrun the body are an error: the first claims a list of 37 bytes where 2
  // follow, the second a key of 9 bytes where none follow.
  for (Bytes bad : {Bytes{0, 37, 0, 0x1d}, Bytes{0, 4, 0, 0x1d, 0, 9}}) EXPECT_FALSE(SessionId13(k, bad, {}));
}

TEST(Restls, Tls12SessionIdMatchesThePublishedVector) {
  auto k = DeriveKey("example-password");
  Bytes x(32, 0x22), p256(65, 0x33), p384(97, 0x44);
  // The NIST curve keys are uncompressed points, marked by a leading 4: 1 + 2 * 32 = 65 bytes and
  // 1 + 2 * 48 = 97.
  p256[0] = p384[0] = 4;
  auto sid = SessionId12(k, x, p256, p384);
  // All 32 bytes are compared, since this form has no random half; the literal is 11 + 11 + 10
  // bytes.
  EXPECT_EQ(Bytes(sid.begin(), sid.end()),
            Hex("469431ac782be2b858c4df" "e2ed6650b93ac09b6093b0" "d24e54ea20db69e33058"));
}

TEST(Restls, ServerHelloFactsFromTheFirstRecord) {
  // TLS 1.2 (no supported_versions), then TLS 1.3, then not a hello.
  Bytes sh12 = {0x16, 3, 3, 0, 0, 2, 0, 0, 0, 3, 3};
  // With the random counting from 0 to 31, checking that its last byte is 31 also checks that the
  // parser starts at the right offset. The record and handshake lengths above stay 0, so parsing
  // has to go by the bytes given.
  for (int i = 0; i < 32; i++) sh12.push_back(static_cast<uint8_t>(i));
  Bytes sh13 = sh12;
  // An empty session id, the suite 0xc02f and null compression, shared by both hellos.
  for (auto* b : {&sh12, &sh13}) b->insert(b->end(), {0, 0xc0, 0x2f, 0});
  sh12.insert(sh12.end(), {0, 0});
  // Six bytes of extensions: type 43 (supported_versions), length 2, value 0x0304. The legacy
  // version field stays 3, 3 in both hellos, so this extension is what tells TLS 1.3 apart.
  sh13.insert(sh13.end(), {0, 6, 0, 43, 0, 2, 3, 4});
  auto f12 = ParseServerHello(sh12), f13 = ParseServerHello(sh13);
  ASSERT_TRUE(f12 && f13);
  EXPECT_FALSE(f12->tls13);
  EXPECT_TRUE(f13->tls13);
  EXPECT_EQ(f12->suite, 0xc02f);
  EXPECT_EQ(f13->random[31], 31);
  EXPECT_TRUE(GcmSuite12(f12->suite));
  // 30 bytes end inside the random: 5 of record header, 4 of handshake header and 2 of version
  // leave only 19 of its 32.
  EXPECT_FALSE(ParseServerHello(Bytes(sh12.begin(), sh12.begin() + 30)));
  auto not_hello = sh12;
  // Byte 5 is the handshake type, right after the record header; 1 is a ClientHello.
  not_hello[5] = 1;
  EXPECT_FALSE(ParseServerHello(not_hello));
}

TEST(Restls, OpensThePublishedRecordAndRefusesEveryAlteration) {
  const auto s = Fixture();
  const Bytes rec = Hex("170303001461b7e1a1efa10cbdc193c7f06869000000000000");
  auto o = OpenRecord(rec, s, Direction::kServerToClient, 0, false);
  ASSERT_TRUE(o);
  EXPECT_EQ(Bytes(o->data.begin(), o->data.end()), (Bytes{'h', 'i'}));
  EXPECT_EQ(o->cmd.kind, 0);
  // Another counter, direction or a bound Finished: not ours.
  EXPECT_FALSE(OpenRecord(rec, s, Direction::kServerToClient, 1, false));
  EXPECT_FALSE(OpenRecord(rec, s, Direction::kClientToServer, 0, false));
  auto bound = s;
  bound.client_finished = {1, 2, 3};
  // The Finished counts only when `first` is true, so this call passes true where the others pass
  // false.
  EXPECT_FALSE(OpenRecord(rec, bound, Direction::kServerToClient, 0, true));
  // Every position is tried, the TLS header and the padding included: a change there has to be
  // refused as much as one in the data.
  for (size_t i = 0; i < rec.size(); i++) {
    auto flipped = rec;
    flipped[i] ^= 0x40;
    EXPECT_FALSE(OpenRecord(flipped, s, Direction::kServerToClient, 0, false)) << "byte " << i;
  }
  // Nothing at all, the TLS header alone, one byte short of both headers (5 + 12 = 17), and the
  // last padding byte missing.
  for (size_t n : {size_t{0}, size_t{5}, size_t{16}, rec.size() - 1})
    EXPECT_FALSE(OpenRecord(ByteView(rec).first(n), s, Direction::kServerToClient, 0, false)) << n;
}

TEST(Restls, SealedRecordsOpenWithTheirDataAndCommand) {
  auto s = Fixture();
  s.client_finished = {0x17, 3, 3, 0, 2, 9, 9};
  struct Case {
    Bytes data;
    size_t pad;
    Command cmd;
    bool first;
  };
  // The largest body, 16384 - 12 = 16372 bytes, so that the record's own header still fits in a
  // TLS plaintext.
  const Bytes big(kMaxBody, 'x');
  // The cases cover a record with neither data nor padding, an empty one that still carries a
  // command, the largest response count and a full body.
  for (const auto& c : std::vector<Case>{{{}, 0, {}, false},
                                         {{}, 40, {1, 3}, true},
                                         {{'a', 'b'}, 0, {1, 127}, false},
                                         {Bytes(40, 'z'), 100, {}, true},
                                         {big, 0, {}, false}}) {
    Bytes rec;
    SealRecord(rec, s, Direction::kClientToServer, 5, c.first, c.data, c.pad, c.cmd);
    ASSERT_EQ(rec.size(), kTlsHeader + kRecordHeader + c.data.size() + c.pad);
    // TLS 1.2 AES-GCM: the explicit nonce is counter + 1 and part of the tag.
    auto gcm = s;
    gcm.nonce_to_server = true;
    Bytes nonced;
    SealRecord(nonced, gcm, Direction::kClientToServer, 5, c.first, c.data, c.pad, c.cmd);
    ASSERT_EQ(nonced.size(), rec.size() + 8);
    EXPECT_EQ(Bytes(nonced.begin() + 5, nonced.begin() + 13), (Bytes{0, 0, 0, 0, 0, 0, 0, 6}));
    EXPECT_TRUE(OpenRecord(nonced, gcm, Direction::kClientToServer, 5, c.first));
    // Both ends have to agree on the nonce: a record with one does not open in a session without,
    // nor the reverse.
    EXPECT_FALSE(OpenRecord(nonced, s, Direction::kClientToServer, 5, c.first));
    EXPECT_FALSE(OpenRecord(rec, gcm, Direction::kClientToServer, 5, c.first));
    // Byte 12 is the nonce's last, after 5 of header and 7 zeros. Turning 6 into 5 makes it
    // disagree with counter 5, which calls for 6.
    nonced[12] = 5;
    EXPECT_FALSE(OpenRecord(nonced, gcm, Direction::kClientToServer, 5, c.first));
    // The TLS length counts what follows the 5-byte header.
    EXPECT_EQ((size_t{rec[3]} << 8 | rec[4]), rec.size() - kTlsHeader);
    auto o = OpenRecord(rec, s, Direction::kClientToServer, 5, c.first);
    ASSERT_TRUE(o);
    EXPECT_EQ(Bytes(o->data.begin(), o->data.end()), c.data);
    EXPECT_EQ(o->cmd.kind, c.cmd.kind);
    EXPECT_EQ(o->cmd.n, c.cmd.n);
    // Only the first record binds the Finished.
    EXPECT_FALSE(OpenRecord(rec, s, Direction::kClientToServer, 5, !c.first));
  }
}

TEST(Restls, ScriptsParseWithinTheirBounds) {
  std::mt19937_64 rng(7);
  // Spaces and the empty item between the two commas are dropped, which leaves four lines.
  auto sc = ParseScript(" 200?10, 300~50 ,70<2,,100~1000<1", rng);
  ASSERT_TRUE(sc) << sc.error().Message();
  ASSERT_EQ(sc->size(), 4u);
  EXPECT_GE((*sc)[0].length, 200);
  // "200?10" is drawn once while parsing, from 200 to 209, and leaves no range for later; "300~50"
  // keeps its range to be drawn per record.
  EXPECT_LT((*sc)[0].length, 210);
  EXPECT_EQ((*sc)[0].range, 0);
  EXPECT_EQ((*sc)[1].length, 300);
  EXPECT_EQ((*sc)[1].range, 50);
  EXPECT_EQ((*sc)[2].length, 70);
  EXPECT_EQ((*sc)[2].response, 2);
  EXPECT_EQ((*sc)[3].range, 1000);
  EXPECT_EQ((*sc)[3].response, 1);
  EXPECT_TRUE(ParseScript(kDefaultScript, rng));
  EXPECT_TRUE(ParseScript("", rng)->empty());
  std::string many;
  // The loop runs to kMaxScriptLines inclusive, giving 1025 lines, one too many.
  for (size_t i = 0; i <= kMaxScriptLines; i++) many += "1,";
  // The bound is on length plus range: 16372 + 1 exceeds kMaxBody, while 16371 + 1 below just
  // meets it. A response of 128 is likewise one over kMaxResponse.
  for (const std::string& bad : std::vector<std::string>{"x", "10~", "10<", "10<128", "16372~1", "99999999", "10~5~5", "-1", "10?5<1x", many})
    EXPECT_FALSE(ParseScript(bad, rng)) << bad;
  EXPECT_TRUE(ParseScript("16371~1,0<127", rng));
}

TEST(Restls, ConfigurationNeedsItsOptionsAndAKnownHint) {
  // The fields are host, password, version hint, script and fingerprint. The hint is matched
  // without regard to case, and an empty script stands for kDefaultScript.
  EXPECT_TRUE(NewClientConfig({"example.com", "pw", "TLS13", "", ""}));
  EXPECT_FALSE(NewClientConfig({"", "pw", "tls13", "", ""}));
  EXPECT_FALSE(NewClientConfig({"example.com", "", "tls13", "", ""}));
  EXPECT_TRUE(NewClientConfig({"example.com", "pw", "tls12", "", ""}));
  EXPECT_FALSE(NewClientConfig({"example.com", "pw", "tls14", "", ""}));
  EXPECT_FALSE(NewClientConfig({"example.com", "pw", "tls13", "10<", ""}));
}

// The server's side of the data phase, read straight off the socket.
Task<Result<Opened>> NextRecord(net::Conn& c, Bytes& keep, const Session& s, uint64_t counter, bool first) {
  uint8_t head[kTlsHeader];
  auto h = co_await net::ReadFull(c, net::MutableBytes(reinterpret_cast<std::byte*>(head), kTlsHeader));
  if (!h) co_return Fail(h.error());
  // `keep` holds the whole record because the opened data is a view into it: use that data before
  // the next call overwrites the buffer. It is filled even when the tag fails, so callers can
  // still inspect a record that did not open.
  keep.assign(head, head + kTlsHeader);
  keep.resize(kTlsHeader + (size_t{head[3]} << 8 | head[4]));
  auto b = co_await net::ReadFull(c, net::MutableBytes(reinterpret_cast<std::byte*>(keep.data() + kTlsHeader),
                                                       keep.size() - kTlsHeader));
  if (!b) co_return Fail(b.error());
  co_return OpenRecord(keep, s, Direction::kClientToServer, counter, first);
}

Task<Result<>> Send(net::Conn& c, const Bytes& b) {
  auto w = co_await c.Write(net::ConstBytes(reinterpret_cast<const std::byte*>(b.data()), b.size()));
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

std::string Text(ByteView v) { return std::string(v.begin(), v.end()); }

TEST(RestlsStream, HoldsDataUntilAnsweredAndAnswersWhatIsAsked) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [dialled, accepted] = co_await net::testing::TcpPair();
    auto s = Fixture();
    s.tls13 = true;
    s.client_finished = {0x17, 3, 3, 0, 1, 7};
    auto cfg = std::make_shared<ClientConfig>();
    std::mt19937_64 rng(1);
    // A single line: ten bytes, then wait for one answering record. After it the script is spent
    // and lengths are no longer shaped.
    cfg->script = *ParseScript("10<1", rng);
    auto c = NewDataConn(dialled, s, cfg);
    const std::string msg = "0123456789 and the rest";
    // The write returns although the rest waits for an answer.
    auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(msg.data()), msg.size()));
    // All 23 bytes are reported as written, though 10 went out and 13 are held.
    NIMBRA_CO_ASSERT(w && *w == msg.size());
    Bytes rec;
    auto first = co_await NextRecord(*accepted, rec, s, 0, true);
    NIMBRA_CO_ASSERT(first);
    EXPECT_EQ(Text(first->data), "0123456789");
    EXPECT_EQ(rec.size(), kTlsHeader + kRecordHeader + 10);
    EXPECT_EQ(first->cmd.kind, 1);
    EXPECT_EQ(first->cmd.n, 1);
    // Our answer asks for two records: the held rest, then an empty one.
    Bytes out;
    // This is the server's first record, hence counter 0; the client has its own count, already at
    // 1.
    SealRecord(out, s, Direction::kServerToClient, 0, false, Bytes{'o', 'k'}, 5, Command{1, 2});
    NIMBRA_CO_ASSERT(co_await Send(*accepted, out));
    // The held data is sent from inside this read, once it has opened the reply, so the read has
    // to come before the next records are awaited on the other end.
    EXPECT_EQ(co_await net::testing::ReadOnce(*c), "ok");
    auto second = co_await NextRecord(*accepted, rec, s, 1, false);
    NIMBRA_CO_ASSERT(second);
    EXPECT_EQ(Text(second->data), " and the rest");
    auto third = co_await NextRecord(*accepted, rec, s, 2, false);
    NIMBRA_CO_ASSERT(third);
    EXPECT_TRUE(third->data.empty());
    EXPECT_GE(rec.size(), kTlsHeader + kRecordHeader + 19);  // padded all the same
    // Records without our tag (the web site's) are skipped but counted.
    out.clear();
    for (int i = 0; i < 3; i++) out.insert(out.end(), {0x17, 3, 3, 0, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20});
    // Skipped records use up counters too: the reply took 0 and the three foreign ones 1 to 3, so
    // this one has to be sealed with 4.
    SealRecord(out, s, Direction::kServerToClient, 4, false, Bytes{'!'}, 0, {});
    NIMBRA_CO_ASSERT(co_await Send(*accepted, out));
    EXPECT_EQ(co_await net::testing::ReadOnce(*c), "!");
    // A half-close sends what looks like the web site's close_notify: a
    // record of its size without our tag.
    NIMBRA_CO_ASSERT(c->CloseWrite());
    // CloseWrite returns before its record is written, from a coroutine of its own; reading here
    // waits for it.
    auto closing = co_await NextRecord(*accepted, rec, s, 3, false);
    EXPECT_FALSE(closing);
    EXPECT_EQ(rec.size(), kTlsHeader + 19);
    (void)c->Close();
  });
}

// The half-close is the web site's close_notify for the version in use:
// an application-data record of an alert's size under TLS 1.3, an alert
// record under TLS 1.2 (after its explicit nonce, which goes on counting
// under AES-GCM), never a record the server would have to reset.
TEST(RestlsStream, CloseWriteSendsTheVersionsCloseNotify) {
  struct Case {
    const char* name;
    bool tls13, nonce;
    uint8_t type;
    size_t length;
  };
  // The lengths are a 2-byte alert and a 16-byte tag, 18 in all; TLS 1.3 adds a content type byte
  // for 19, and AES-GCM under TLS 1.2 an 8-byte nonce for 26.
  for (const auto& k : std::vector<Case>{{"TLS 1.3", true, false, 0x17, 19},
                                         {"TLS 1.2 AES-GCM", false, true, 0x15, 26},
                                         {"TLS 1.2 ChaCha20", false, false, 0x15, 18}}) {
    task::RunSyncVoid([&k]() -> Task<void> {
      auto [dialled, accepted] = co_await net::testing::TcpPair();
      auto s = Fixture();
      s.tls13 = k.tls13;
      s.nonce_to_server = k.nonce;
      if (k.tls13) s.client_finished = {0x17, 3, 3, 0, 1, 7};
      // With an empty script each write goes out at once as one unpadded record, and nothing is
      // held.
      auto c = NewDataConn(dialled, s, std::make_shared<ClientConfig>());
      // Two data records first, so the close is not the first record.
      Bytes rec;
      for (uint64_t i = 0; i < 2; i++) {
        const std::string msg = "data " + std::to_string(i);
        auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(msg.data()), msg.size()));
        NIMBRA_CO_ASSERT(w);
        auto got = co_await NextRecord(*accepted, rec, s, i, i == 0);
        NIMBRA_CO_ASSERT(got);
        EXPECT_EQ(Text(got->data), msg) << k.name;
      }
      NIMBRA_CO_ASSERT(c->CloseWrite());
      auto closing = co_await NextRecord(*accepted, rec, s, 2, false);
      EXPECT_FALSE(closing) << k.name;
      EXPECT_EQ(rec.size(), kTlsHeader + k.length) << k.name;
      // The nonce check below reads up to byte 12, so a shorter record has to stop the test here.
      NIMBRA_CO_ASSERT(rec.size() >= kTlsHeader + 8);
      EXPECT_EQ(rec[0], k.type) << k.name;
      EXPECT_EQ(rec[1], 3);
      EXPECT_EQ(rec[2], 3);
      if (k.nonce) {
        // Records 0 and 1 carried nonces 1 and 2, so the alert goes on with 3.
        EXPECT_EQ(Bytes(rec.begin() + kTlsHeader, rec.begin() + kTlsHeader + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 3}))
            << k.name;
      }
      (void)c->Close();
    });
  }
}

TEST(RestlsStream, PeerBytesAreBounded) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes foreign;
  // One more than the 64 foreign records a connection puts up with. Each body is 12 bytes, the
  // size of a record header with no data behind it.
  for (int i = 0; i < 65; i++) foreign.insert(foreign.end(), {0x17, 3, 3, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  Bytes huge = {0x17, 3, 3, 0xff, 0xff};
  // The body is there in full, so the error has to come from the length and not from missing
  // bytes.
  huge.resize(huge.size() + 0xffff);
  // A fatal handshake_failure alert. Its record type alone gets it refused, as the data phase
  // takes only type 0x17.
  Bytes plain_alert = {0x15, 3, 3, 0, 2, 2, 40};
  for (const auto& c : std::vector<Case>{{"a stream of foreign records", foreign},
                                         {"a record over the TLS bound", huge},
                                         {"a plaintext alert", plain_alert}}) {
    task::RunSyncVoid([&c]() -> Task<void> {
      auto [dialled, accepted] = co_await net::testing::TcpPair();
      auto cfg = std::make_shared<ClientConfig>();
      auto conn = NewDataConn(dialled, Fixture(), cfg);
      NIMBRA_CO_ASSERT(co_await Send(*accepted, c.bytes));
      // One read goes through all the foreign records by itself, as it returns only with data or
      // an error.
      auto r = co_await net::testing::ReadOnce(*conn);
      EXPECT_TRUE(r.starts_with("error:")) << c.name << ": " << r;
      (void)conn->Close();
    });
  }
}

}  // namespace
}  // namespace nimbra::restls

/*
 * Checks the settings texts, the record framing and both handshakes, the last of these over TCP
 * pairs with a client and a server instance. Make builds the two instances from one key list, and
 * Exchange carries a request and its answer through them. The handshake tests keep a Pair across
 * exchanges: the first exchange leaves a ticket in the client and a session in the server, and
 * later steps use, purge or replay it. SessionCount tells the handshakes apart, since a 0-RTT one
 * adds no session.
 */
#include "transport/vless/encryption/encryption.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/http1/http1.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::vless::encryption {
namespace {

using net::testing::TcpPair;

std::string B64(Bytes b) { return http1::Base64Encode(std::as_bytes(b), true, false); }

struct Keys {
  std::string client, server;  // the key items of both settings
};

// The server's item is the raw private key and the client's the public key derived from it, so the
// two texts differ but belong together.
Keys X25519Keys() {
  std::array<uint8_t, 32> priv;
  RAND_bytes(priv.data(), 32);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), 32);
  std::array<uint8_t, 32> pub;
  size_t n = 32;
  EVP_PKEY_get_raw_public_key(k, pub.data(), &n);
  EVP_PKEY_free(k);
  return {B64(pub), B64(priv)};
}

// The 64-byte seed itself is the server's item: ServerInstance::Init expands it again and must
// arrive at the public key the client was given.
Keys MlkemKeys() {
  std::array<uint8_t, 64> seed;
  RAND_bytes(seed.data(), 64);
  auto kp = mlkem::GenerateKeyPair(seed);
  return {B64(kp.public_key), B64(seed)};
}

TEST(VlessEncryptionSettings, TextsAndPadding) {
  const auto x = X25519Keys();
  struct Case {
    std::string text;
    bool client;
    std::string error;  // empty: accepted
  };
  // Errors are matched as substrings. The item 99-111-1111 is refused in spite of its lower bound
  // of 111, because at 99 percent it is not certain to be there. The total case adds 35 + 65519 =
  // 65554, one above the limit: a total of 65553 less the 18 bytes of the sealed length is 65535,
  // the most that two bytes can announce.
  const Case cases[] = {
      {"", true, ""},
      {"none", true, ""},
      {"mlkem768x25519plus.native.0rtt", true, "invaild vless encryption value: mlkem768x25519plus.native.0rtt"},
      {"mlkem768x25519plus.native.0rtt." + x.client, true, ""},
      {"mlkem768x25519plus.fancy.0rtt." + x.client, true, "invaild vless encryption value"},
      {"mlkem768x25519plus.native.2rtt." + x.client, true, "invaild vless encryption value"},
      {"mlkem768x25519plus.native.1rtt.100-35-35.75-0-111." + x.client, true, ""},
      {"mlkem768x25519plus.native.1rtt.99-111-1111." + x.client, true, "first padding length must not be smaller than 35"},
      {"mlkem768x25519plus.native.1rtt.100-35-35.0-0-0.100-0-65519." + x.client, true,
       "total padding length must not be larger than 65553"},
      {"mlkem768x25519plus.native.1rtt.100-35." + x.client, true, "invalid padding lenth/gap parameter: 100-35"},
      {"mlkem768x25519plus.native.1rtt.short", true, "failed to use encryption: empty nfsPKeysBytes"},
      {"mlkem768x25519plus.random.600s." + x.server, false, ""},
      {"mlkem768x25519plus.random.300-600s." + x.server, false, ""},
      {"mlkem768x25519plus.random.0s." + x.server, false, ""},
      {"mlkem768x25519plus.random.ten." + x.server, false, "invaild vless decryption value"},
      {"mlkem768x25519plus.random.600s." + x.server + "x", false, "invaild vless decryption value"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    Result<> r = Ok();
    if (tc.client) {
      auto c = NewClient(tc.text);
      if (!c) r = Fail(c.error());
    } else {
      auto s = NewServer(tc.text);
      if (!s) r = Fail(s.error());
    }
    if (tc.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      // A row accepted by mistake holds no error to read, so the test stops here instead of going
      // on to the message.
      ASSERT_FALSE(r.has_value());
      EXPECT_NE(r.error().Message().find(tc.error), std::string::npos) << r.error().Message();
    }
  }
}

TEST(VlessEncryptionRecords, HeaderBoundsAndSplitting) {
  // The smallest length is one plaintext byte and its 16-byte tag, 17. The third header holds
  // 0x4269 = 17001, one above the upper bound.
  const uint8_t ok[5] = {0x17, 3, 3, 0, 17}, small[5] = {0x17, 3, 3, 0, 16}, big[5] = {0x17, 3, 3, 0x42, 0x69};
  EXPECT_EQ(DecodeHeader(ok).value(), 17u);
  EXPECT_EQ(DecodeHeader(small).error().Message(), "invalid header: [23 3 3 0 16]");
  EXPECT_EQ(DecodeHeader(big).error().Message(), "invalid header: [23 3 3 66 105]");
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    // As long as a real united key: 64 forward-secret bytes and the 32 of the relay key.
    const std::vector<uint8_t> key(96, 7);
    auto w = std::make_shared<CommonConn>(a, true);
    w->united_key_ = key;
    w->aead_.emplace(Bytes(key.data(), 16), key, true);
    // One byte more than kMaxPlain, the shortest text that needs a second record.
    std::string data(8193, 'z');
    NIMBRA_CO_ASSERT(co_await w->Write(net::AsBytes(data)));
    // Two records: 8192 + 16 and 1 + 16 sealed bytes.
    std::array<std::byte, 5 + 8208 + 5 + 17> raw;
    NIMBRA_CO_ASSERT(co_await net::ReadFull(*b, raw));
    EXPECT_EQ((size_t(raw[3]) << 8 | size_t(raw[4])), 8208u);
    EXPECT_EQ((size_t(raw[5 + 8208 + 3]) << 8 | size_t(raw[5 + 8208 + 4])), 17u);
    // A small reader gets the rest of a record before the next one is read.
    auto [c, d] = co_await TcpPair();
    auto w2 = std::make_shared<CommonConn>(c, false);
    // Writer and reader need the same context, key and cipher, one as aead_ and the other as
    // peer_aead_. False selects ChaCha20-Poly1305, where the first half of the test used AES.
    w2->aead_.emplace(Bytes(key.data(), 16), key, false);
    auto r2 = std::make_shared<CommonConn>(d, false);
    r2->peer_aead_.emplace(Bytes(key.data(), 16), key, false);
    NIMBRA_CO_ASSERT(co_await w2->Write(net::AsBytes(std::string(100, 'a'))));
    NIMBRA_CO_ASSERT(co_await w2->Write(net::AsBytes("next")));
    std::array<std::byte, 10> small_buf;
    // The first record holds 100 bytes: 10 go out here and the other 90 must come from the
    // connection's buffer. "next" sits in a record of its own.
    auto n = co_await r2->Read(small_buf);
    NIMBRA_CO_ASSERT(n.has_value());
    EXPECT_EQ(*n, 10u);
    EXPECT_EQ(co_await net::testing::ReadText(*r2, 90), std::string(90, 'a'));
    EXPECT_EQ(co_await net::testing::ReadText(*r2, 4), "next");
  });
}

struct Pair {
  std::shared_ptr<ClientInstance> client;
  std::shared_ptr<ServerInstance> server;
};

// Both texts list the keys in the same order, which the server relies on when it walks the relay
// section of a hello. A rejected setting is reported here and leaves a null pointer on its side of
// the Pair.
Pair Make(const std::string& mode, const std::string& rtt, const std::string& life, const std::vector<Keys>& keys) {
  std::string c = "mlkem768x25519plus." + mode + "." + rtt, s = "mlkem768x25519plus." + mode + "." + life;
  for (const auto& k : keys) {
    c += "." + k.client;
    s += "." + k.server;
  }
  auto cl = NewClient(c);
  auto sv = NewServer(s);
  if (!cl || !sv) ADD_FAILURE() << (cl ? sv.error().Message() : cl.error().Message());
  return {cl ? *cl : nullptr, sv ? *sv : nullptr};
}

// One exchange through both handshakes: the client's bytes reach the
// server and the answer comes back.
Task<Result<>> Exchange(Pair& p, std::string* server_error = nullptr) {
  // The returned error is the client's; the server's text goes to server_error when the client
  // fails while reading.
  auto [a, b] = co_await TcpPair();
  auto ex = co_await asio::this_coro::executor;
  // A 1-RTT hello is written before the server reads it: run the server in
  // its own task and meet at the first payload.
  task::Event done;
  std::optional<Error> serr;
  auto server = p.server;
  // The lambda takes its state as parameters because a coroutine copies those into its frame,
  // while captures would die with the temporary lambda.
  task::Spawn(ex, [](std::shared_ptr<ServerInstance> srv, net::ConnPtr b, task::Event* done,
                     std::optional<Error>* serr) -> Task<void> {
    auto sc = co_await srv->Handshake(b);
    if (!sc) {
      *serr = sc.error();
      (void)b->Close();
      done->Set();
      co_return;
    }
    auto got = co_await net::testing::ReadText(**sc, 5);
    if (got == "hello") {
      // 20000 bytes make three records, 8192 + 8192 + 3616, so the answer also covers splitting.
      auto w = co_await (*sc)->Write(net::AsBytes(std::string(20000, 'r')));
      (void)w;
    } else {
      *serr = Error::New("the server read " + got);
      (void)b->Close();
    }
    done->Set();
  }(server, b, &done, &serr), "server");
  auto cc = co_await p.client->Handshake(a);
  if (!cc) co_return Fail(cc.error());
  auto w = co_await (*cc)->Write(net::AsBytes("hello"));
  if (!w) co_return Fail(w.error());
  // Smaller than a full record, so one record takes several reads.
  std::array<std::byte, 4096> buf;
  std::string got;
  while (got.size() < 20000) {
    auto r = co_await (*cc)->Read(buf);
    // A refused 0-RTT ticket shows up only here: the client's Handshake does no I/O then, and its
    // first write goes out before the server has judged the ticket.
    if (!r) {
      // The server task fills serr before it sets the event, so serr may be read only after this
      // wait.
      co_await done.Wait();
      if (server_error && serr) *server_error = serr->Message();
      co_return Fail(r.error());
    }
    got.append(net::AsText(std::span(buf).first(*r)));
  }
  co_await done.Wait();
  if (got != std::string(20000, 'r')) co_return Fail(Error::New("garbled answer"));
  co_return Ok();
}

TEST(VlessEncryptionHandshake, EveryModeOneAndZeroRtt) {
  // The second chain has a relay after the first, which brings in the hash of the next key and the
  // keystream chained between relays; a single key uses neither.
  const std::vector<std::vector<Keys>> chains = {{X25519Keys()}, {MlkemKeys(), X25519Keys()}};
  for (const auto& chain : chains)
    for (std::string mode : {"native", "xorpub", "random"}) {
      SCOPED_TRACE(mode + " keys " + std::to_string(chain.size()));
      auto p = Make(mode, "0rtt", "600s", chain);
      // Checked outside the coroutine, because the plain return inside ASSERT_TRUE is not allowed
      // in one.
      ASSERT_TRUE(p.client && p.server);
      task::RunSyncVoid([&]() -> Task<void> {
        auto r = co_await Exchange(p);  // 1-RTT, issues a ticket
        EXPECT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_EQ(p.server->SessionCount(), 1u);
        r = co_await Exchange(p);  // 0-RTT with it
        EXPECT_TRUE(r.has_value()) << r.error().Message();
        // Still one session: a second 1-RTT handshake would have issued another ticket and made it
        // two.
        EXPECT_EQ(p.server->SessionCount(), 1u);
        p.server->Close();  // ends the expiry task
      });
    }
}

TEST(VlessEncryptionHandshake, PurgedTicketAndReplayAndNoZeroRtt) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto p = Make("native", "0rtt", "600s", {X25519Keys()});
    NIMBRA_CO_ASSERT(co_await Exchange(p));
    // The server forgets every session: the client gets noise, fails with
    // "new handshake needed", and starts over with 1-RTT.
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count() / 60;
    // The purge marker sits at (issue time + 600) / 60 + 2.
    for (int64_t m = now; m < now + 11; ++m) p.server->Expire(m);
    // The last pass was now + 10 and the marker is at now + 12, or at now + 11 if the minute
    // turned after the ticket was issued, so the session must still be there.
    EXPECT_EQ(p.server->SessionCount(), 1u);
    // Covers both possible marker minutes. The steps are single minutes because Expire acts only
    // on the marker of the exact minute it is given.
    for (int64_t m = now + 11; m < now + 14; ++m) p.server->Expire(m);
    EXPECT_EQ(p.server->SessionCount(), 0u);
    std::string serr;
    // The client's own copy of the ticket has not run out, so it tries 0-RTT again.
    auto r = co_await Exchange(p, &serr);
    NIMBRA_CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().Is(ErrNewHandshake)) << r.error().Message();
    EXPECT_EQ(serr, "expired ticket");
    // Succeeds only if the failed read made the client drop its ticket; otherwise it would offer
    // the purged one again.
    NIMBRA_CO_ASSERT(co_await Exchange(p));
    EXPECT_EQ(p.server->SessionCount(), 1u);
    p.server->Close();

    // A server without 0-RTT grants no ticket, so the client stays 1-RTT.
    auto q = Make("native", "0rtt", "0s", {X25519Keys()});
    NIMBRA_CO_ASSERT(co_await Exchange(q));
    NIMBRA_CO_ASSERT(co_await Exchange(q));
    // A life of 0 stores no session, and the second exchange passing shows that the client did not
    // try 0-RTT, which this server refuses.
    EXPECT_EQ(q.server->SessionCount(), 0u);
    q.server->Close();
  });
}

TEST(VlessEncryptionHandshake, ReplayedZeroRttHelloAndTruncatedHellos) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto p = Make("xorpub", "0rtt", "300-600s", {X25519Keys()});
    NIMBRA_CO_ASSERT(co_await Exchange(p));
    // A 0-RTT hello as the client sends it, captured and sent twice.
    auto [a, b] = co_await TcpPair();
    auto cc = co_await p.client->Handshake(a);
    NIMBRA_CO_ASSERT(cc.has_value());
    // The handshake sent nothing, so this write carries the opening and the first record together.
    NIMBRA_CO_ASSERT(co_await (*cc)->Write(net::AsBytes("hello")));
    std::array<std::byte, 4096> raw;
    // Read from the raw socket: the server instance never sees the original, so the first copy
    // below counts as new and only the second as a replay.
    auto n = co_await b->Read(raw);
    NIMBRA_CO_ASSERT(n.has_value());
    const std::string wire(net::AsText(std::span(raw).first(*n)));
    for (int i = 0; i < 2; ++i) {
      auto [c, d] = co_await TcpPair();
      NIMBRA_CO_ASSERT(co_await c->Write(net::AsBytes(wire)));
      auto s = co_await p.server->Handshake(d);
      if (i == 0) {
        EXPECT_TRUE(s.has_value()) << s.error().Message();
      } else {
        NIMBRA_CO_ASSERT(!s.has_value());
        EXPECT_TRUE(s.error().Is(ErrReplay)) << s.error().Message();
      }
    }
    // Cut hellos fail the handshake, whatever their length.
    for (size_t cut : {size_t(10), size_t(40), wire.size() - 1}) {
      auto [c, d] = co_await TcpPair();
      NIMBRA_CO_ASSERT(co_await c->Write(net::AsBytes(std::string_view(wire).substr(0, cut))));
      (void)c->CloseWrite();
      // The half-close makes the missing bytes a read error instead of an endless wait. 10 and 40
      // bytes end inside the 48-byte head (16 of IV, 32 of key). The last cut only shortens the
      // record behind the 98-byte opening, so the handshake gets all it reads and refuses the
      // relay key it has already seen.
      auto s = co_await p.server->Handshake(d);
      EXPECT_FALSE(s.has_value()) << cut;
    }
    p.server->Close();
  });
}

}  // namespace
}  // namespace nimbra::vless::encryption

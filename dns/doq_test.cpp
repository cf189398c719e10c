// Our DNS-over-QUIC client against a small DoQ server on our own QUIC
// listener: answers, ids, reuse, a connection the server ends, a server that
// never answers.
#include "dns/doq.h"

#include <gtest/gtest.h>

#include <atomic>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::dns::doq_test {
namespace {

enum class Mode { Answer, WrongId, Silent, Big, Empty };

// A DoQ server: one query per stream (read to the FIN), answered with
// 10.1.2.3 for every A question as `mode` says.
struct Server {
  quic::ListenerPtr listener;
  net::AddrPort addr;
  std::shared_ptr<std::atomic<int>> connections = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> resumed = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<Mode>> mode = std::make_shared<std::atomic<Mode>>(Mode::Answer);
  std::shared_ptr<std::atomic<int>> nonzero_ids = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::vector<quic::ConnectionPtr>> accepted = std::make_shared<std::vector<quic::ConnectionPtr>>();

  // Ends every connection as a server does when it idles one out.
  void CloseAll() const {
    for (auto& c : *accepted) (void)c->CloseWithError(0, "");
    accepted->clear();
  }

  static Task<Server> Start() { return StartWith(std::vector<std::string>{"doq"}); }
  static Task<Server> StartWith(std::vector<std::string> alpn) {
    Server s;
    auto pc = co_await net::testing::UdpLoopback();
    quic::ServerConfig sc;
    sc.tls = quic::testing::ServerTls(std::move(alpn));
    auto l = quic::Listen(pc, sc);
    EXPECT_TRUE(l);
    s.listener = *l;
    s.addr = pc->LocalAddr().ip;
    task::Spawn(co_await asio::this_coro::executor, AcceptLoop(s), "doq test server");
    co_return s;
  }

  static Task<void> AcceptLoop(Server s) {
    for (;;) {
      auto c = co_await s.listener->Accept();
      if (!c) co_return;
      ++*s.connections;
      if ((*c)->TlsState().DidResume) ++*s.resumed;
      s.accepted->push_back(*c);
      task::Spawn(co_await asio::this_coro::executor, Streams(s, *c), "doq test conn");
    }
  }

  static Task<void> Streams(Server s, quic::ConnectionPtr c) {
    for (;;) {
      auto st = co_await c->AcceptStream();
      if (!st) co_return;
      task::Spawn(co_await asio::this_coro::executor, Serve(s, c, *st), "doq test stream");
    }
  }

  static Task<void> Serve(Server s, quic::ConnectionPtr c, quic::StreamPtr st) {
    std::string in;
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto n = co_await st->Read(buf);
      if (!n) break;
      in.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    if (in.size() < 2) co_return;
    auto q = msg::Msg::Unpack(std::span(reinterpret_cast<const uint8_t*>(in.data()) + 2, in.size() - 2));
    if (!q) co_return;
    if (q->Id != 0) ++*s.nonzero_ids;
    const Mode mode = *s.mode;
    if (mode == Mode::Silent) {
      // Holds the stream open and never answers.
      (void)co_await c->Done();
      co_return;
    }
    if (mode == Mode::Empty) {
      (void)co_await st->Write(net::AsBytes(std::string(2, '\0')));
      (void)st->CloseWrite();
      co_return;
    }
    msg::Msg r;
    r.SetReply(*q);
    if (mode == Mode::WrongId) r.Id = 7;
    const int records = mode == Mode::Big ? 300 : 1;
    for (int i = 0; i < records; ++i) {
      auto ip = net::IP(asio::ip::make_address_v4(i == 0 ? 0x0a010203u : 0x0a020000u + static_cast<uint32_t>(i)));
      auto rr = msg::RR::A(q->Question[0].Name, 60, ip);
      r.Answer.push_back(rr);
    }
    auto packed = r.Pack();
    std::string out(2, '\0');
    out[0] = static_cast<char>(packed->size() >> 8);
    out[1] = static_cast<char>(packed->size());
    out.append(reinterpret_cast<const char*>(packed->data()), packed->size());
    (void)co_await st->Write(net::AsBytes(out));
    (void)st->CloseWrite();
  }
};

constexpr const char* kName = "a.example.test.";
const std::vector<std::string> kH3{"h3"};
constexpr const char* kBigName = "big.example.test.";

DoQOptions Insecure() {
  DoQOptions o;
  o.SkipCertVerify = true;
  return o;
}

Task<Result<msg::Msg>> Ask(Client& c, const char* name, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), limit);
  msg::Msg q;
  q.SetQuestion(name, msg::TypeA);
  auto r = co_await c.ExchangeContext(ctx, q);
  cancel();
  if (r) {
    EXPECT_EQ(r->Id, q.Id) << "the answer carries the query's own id again";
  }
  co_return r;
}

TEST(DoQ, AnswersOverOneConnection) {
  task::RunSyncVoid([]() -> Task<void> {
    auto s = co_await Server::Start();
    auto c = NewDoQClient(s.addr.String(), nullptr, Insecure());
    EXPECT_EQ(c->Address(), std::string("quic://") + s.addr.String());
    for (int i = 0; i < 3; ++i) {
      auto r = co_await Ask(*c, kName);
      EXPECT_TRUE(r) << (r ? "" : r.error().Message());
      if (!r) break;
      EXPECT_EQ(r->Answer.size(), 1u);
      if (r->Answer.size() != 1) break;
      EXPECT_EQ(r->Answer[0].As<msg::IPData>()->Ip.to_string(), std::string("10.1.2.3"));
    }
    // Later queries reuse the connection, and go out with id 0.
    EXPECT_EQ(s.connections->load(), 1);
    EXPECT_EQ(s.nonzero_ids->load(), 0);
    // An answer far above any UDP size comes whole.
    *s.mode = Mode::Big;
    auto big = co_await Ask(*c, kBigName);
    EXPECT_TRUE(big) << (big ? "" : big.error().Message());
    if (big) {
      EXPECT_EQ(big->Answer.size(), 300u);
    }
    c.reset();
    (void)s.listener->Close();
  });
}

// Each time on a new connection, the later ones resumed with a ticket.
TEST(DoQ, DialsAgainAfterTheServerEndsTheConnection) {
  task::RunSyncVoid([]() -> Task<void> {
    auto s = co_await Server::Start();
    auto c = NewDoQClient(s.addr.String(), nullptr, Insecure());
    for (int i = 0; i < 3; ++i) {
      auto r = co_await Ask(*c, kName);
      EXPECT_TRUE(r) << i << ": " << (r ? "" : r.error().Message());
      s.CloseAll();
    }
    EXPECT_EQ(s.connections->load(), 3);
    EXPECT_GE(s.resumed->load(), 1) << "a later connection resumes with the ticket of an earlier one";
    // Dropping the connection by hand works the same way.
    c->ResetConnection();
    auto r = co_await Ask(*c, kName);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    EXPECT_EQ(s.connections->load(), 4);
    c.reset();
    (void)s.listener->Close();
  });
}

TEST(DoQ, RefusesAnswersWithAForeignIdAndBadPeers) {
  task::RunSyncVoid([]() -> Task<void> {
    auto s = co_await Server::Start();
    *s.mode = Mode::WrongId;
    auto c = NewDoQClient(s.addr.String(), nullptr, Insecure());
    auto r = co_await Ask(*c, kName);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrIdMismatch)) << r.error().Message();
    }
    // An empty answer is an error, and the next query starts afresh.
    *s.mode = Mode::Empty;
    auto empty = co_await Ask(*c, kName);
    EXPECT_FALSE(empty);
    if (!empty) {
      EXPECT_NE(empty.error().Message().find("received empty response from"), std::string::npos)
          << empty.error().Message();
    }
    // The certificate of the test server is not among the system's roots.
    auto strict = NewDoQClient(s.addr.String(), nullptr, {});
    EXPECT_FALSE(co_await Ask(*strict, kName));
    // A server without the doq protocol is not spoken to.
    auto other = co_await Server::StartWith(kH3);
    auto wrong_alpn = NewDoQClient(other.addr.String(), nullptr, Insecure());
    EXPECT_FALSE(co_await Ask(*wrong_alpn, kName));
    c.reset();
    strict.reset();
    wrong_alpn.reset();
    (void)s.listener->Close();
    (void)other.listener->Close();
  });
}

TEST(DoQ, ASilentServerCostsOneTimeout) {
  task::RunSyncVoid([]() -> Task<void> {
    auto s = co_await Server::Start();
    *s.mode = Mode::Silent;
    auto c = NewDoQClient(s.addr.String(), nullptr, Insecure());
    auto r = co_await Ask(*c, kName, std::chrono::milliseconds(300));
    EXPECT_FALSE(r);
    // The client is not stuck: once the server answers, so does the client.
    *s.mode = Mode::Answer;
    auto again = co_await Ask(*c, kName);
    EXPECT_TRUE(again) << (again ? "" : again.error().Message());
    c.reset();
    (void)s.listener->Close();
  });
}

TEST(DoQ, OptionsFromParams) {
  EXPECT_TRUE(DoQOptionsFromParams({{"skip-cert-verify", "true"}}).SkipCertVerify);
  EXPECT_FALSE(DoQOptionsFromParams({{"skip-cert-verify", "1"}}).SkipCertVerify);
}

}  // namespace
}  // namespace nimbra::dns::doq_test

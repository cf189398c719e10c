/*
 * Tests the plain DNS client in two settings. The PlainClient cases run fake UDP and TCP servers
 * on the same executor as the client, and each returns an Outcome with the answer and the number
 * of queries per transport. The Dnsmasq cases start a real server process in SetUp, wait until it
 * answers and kill it in TearDown. Both settings drive coroutines to their end through
 * task::RunSync, so a test body itself is ordinary blocking code.
 */
#include "dns/client.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "log/log.h"

// Handed to posix_spawn, so that dnsmasq inherits the environment of the test.
extern char** environ;

namespace nimbra::dns::client_test {
namespace {

using asio::ip::tcp;
using asio::ip::udp;

// The parse result is dereferenced unchecked, so callers pass valid address literals.
net::IP IP(const char* s) { return *net::ParseIP(s); }

msg::Msg Query(const char* name, uint16_t type) {
  msg::Msg q;
  q.SetQuestion(name, type);
  return q;
}

std::vector<uint8_t> Packed(const msg::Msg& m) { return *m.Pack(); }

// A UDP socket and a TCP listener on the same free loopback port.
struct Servers {
  // The client asks again over TCP at the address it used for UDP, so both sockets must share one
  // port number.
  udp::socket u;
  tcp::acceptor t;
  uint16_t port = 0;
  explicit Servers(const Executor& ex) : u(ex), t(ex) {
    // UDP binds port 0 and lets the kernel choose; TCP then tries that same number. If another TCP
    // socket holds it, the next round starts over with a new UDP port, up to 20 times.
    for (int attempt = 0; attempt < 20; ++attempt) {
      boost::system::error_code ec;
      u = udp::socket(ex, udp::endpoint(IP("127.0.0.1"), 0));
      port = u.local_endpoint().port();
      t = tcp::acceptor(ex);
      t.open(tcp::v4());
      // This bind reports through ec instead of throwing, since a port in use is an expected
      // result here and means another round.
      t.bind(tcp::endpoint(IP("127.0.0.1"), port), ec);
      if (!ec) {
        t.listen();
        return;
      }
    }
    ADD_FAILURE() << "no free port pair";
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port); }
  // Closing makes the pending receive and accept complete with an error, which is how the fake
  // server loops end. Errors of the close itself are ignored.
  void Close() {
    boost::system::error_code ec;
    u.close(ec);
    t.close(ec);
  }
};

// UDP counts each datagram received, even one left unanswered; TCP counts a query once its whole
// body has been read.
struct Counts {
  int udp = 0, tcp = 0;
};

// Answers each UDP query first with a stray id, then with the real id and,
// when truncate is set, the TC bit and no records.
Task<void> UdpServer(udp::socket& s, Counts& n, bool truncate, bool answer) {
  for (;;) {
    std::vector<uint8_t> buf(4096);
    udp::endpoint from;
    auto [ec, len] = co_await s.async_receive_from(asio::buffer(buf), from, use_nothrow);
    if (ec) co_return;
    ++n.udp;
    // The query is counted but gets no reply, so the client stays waiting until its context or its
    // timeout ends the exchange.
    if (!answer) continue;
    auto q = msg::Msg::Unpack({buf.data(), len});
    if (!q) continue;
    msg::Msg r;
    r.SetReply(*q);
    r.Id = q->Id ^ 0x5555;
    r.Answer.push_back(msg::RR::A(q->Question[0].Name, 1, IP("9.9.9.9")));
    auto stray = Packed(r);
    co_await s.async_send_to(asio::buffer(stray), from, use_nothrow);
    r.Id = q->Id;
    r.Answer.clear();
    if (truncate) r.Truncated = true;
    else r.Answer.push_back(msg::RR::A(q->Question[0].Name, 1, IP("1.1.1.1")));
    auto real = Packed(r);
    co_await s.async_send_to(asio::buffer(real), from, use_nothrow);
  }
}

// Answers one length-prefixed query per connection (with id_xor applied).
Task<void> TcpServer(tcp::acceptor& a, Counts& n, uint16_t id_xor) {
  for (;;) {
    auto [ec, sock] = co_await a.async_accept(use_nothrow);
    if (ec) co_return;
    uint8_t len[2];
    auto [e1, n1] = co_await asio::async_read(sock, asio::buffer(len), use_nothrow);
    if (e1) continue;
    // The length prefix is big-endian: the bytes 0x01 0x2C give 1 * 256 + 44 = 300 bytes of body.
    std::vector<uint8_t> body(len[0] << 8 | len[1]);
    auto [e2, n2] = co_await asio::async_read(sock, asio::buffer(body), use_nothrow);
    if (e2) continue;
    ++n.tcp;
    auto q = msg::Msg::Unpack(body);
    if (!q) continue;
    msg::Msg r;
    r.SetReply(*q);
    // Zero leaves the id as it was; any other value makes the reply foreign to the query.
    r.Id ^= id_xor;
    r.Answer.push_back(msg::RR::A(q->Question[0].Name, 1, IP("5.6.7.8")));
    auto wire = Packed(r);
    std::vector<uint8_t> out(wire.begin(), wire.end());
    // Prefix and message go out in one write. A 300-byte message gets the prefix 0x01 0x2C, the
    // cast to uint8_t keeping the low byte.
    out.insert(out.begin(), {static_cast<uint8_t>(wire.size() >> 8), static_cast<uint8_t>(wire.size())});
    co_await asio::async_write(sock, asio::buffer(out), use_nothrow);
  }
}

struct Outcome {
  // Starts as an error, so an exchange that never ran cannot pass for a success.
  Result<msg::Msg> answer = std::unexpected(Error::New("not run"));
  Counts counts;
};

// Runs one exchange against the fake servers; cancel_after > 0 cancels the
// caller's context after that many milliseconds.
Task<Outcome> AgainstFakes(std::string network, bool truncate, bool answer, uint16_t id_xor, int cancel_after) {
  // The fakes are spawned on the executor of this coroutine, so they make progress while it is
  // suspended in the exchange.
  auto ex = co_await asio::this_coro::executor;
  Servers s(ex);
  Outcome out;
  task::Spawn(ex, UdpServer(s.u, out.counts, truncate, answer), "fake udp");
  task::Spawn(ex, TcpServer(s.t, out.counts, id_xor), "fake tcp");
  auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
  asio::steady_timer timer(ex);
  if (cancel_after > 0) {
    timer.expires_after(std::chrono::milliseconds(cancel_after));
    // The handler ignores its error code, so timer.cancel() below also leads to c() being called;
    // by then the answer is already stored.
    timer.async_wait([c = cancel](boost::system::error_code) { c(); });
  }
  auto client = NewPlainClient(s.Address(), network);
  auto q = Query("fake.test.", msg::TypeA);
  out.answer = co_await client->ExchangeContext(ctx, q);
  timer.cancel();
  // Comes after the exchange, because it takes away the sockets the client is talking to.
  s.Close();
  co_return out;
}

// The lambda copies the arguments, and AgainstFakes takes its own by value, so the coroutine holds
// no reference to the parameters here.
Outcome RunFakes(std::string network, bool truncate, bool answer = true, uint16_t id_xor = 0,
                 int cancel_after = 0) {
  return task::RunSync<Outcome>(
      [=]() { return AgainstFakes(network, truncate, answer, id_xor, cancel_after); });
}

TEST(PlainClient, UdpSkipsAStrayIdAndUsesNoTcp) {
  auto o = RunFakes("udp", false);
  ASSERT_TRUE(o.answer) << o.answer.error().Message();
  EXPECT_EQ(o.answer->Answer.at(0).As<msg::IPData>()->Ip, IP("1.1.1.1"));
  EXPECT_EQ(o.counts.udp, 1);
  EXPECT_EQ(o.counts.tcp, 0);
}

TEST(PlainClient, TruncatedUdpAnswerIsAskedOnceOverTcp) {
  // Subscribed before the exchange, so that the line logged during it is in the queue when the
  // loop below drains it.
  auto sub = log::Subscribe();
  auto o = RunFakes("", true);  // an empty network means UDP
  ASSERT_TRUE(o.answer) << o.answer.error().Message();
  EXPECT_FALSE(o.answer->Truncated);
  EXPECT_EQ(o.answer->Answer.at(0).As<msg::IPData>()->Ip, IP("5.6.7.8"));
  EXPECT_EQ(o.counts.udp, 1);
  EXPECT_EQ(o.counts.tcp, 1);
  int lines = 0;
  while (auto e = sub->TryReceive()) {
    // The compared prefix stops before the port, which differs from run to run.
    if (e->Payload.find("[DNS] Truncated reply from 127.0.0.1:") == 0) {
      ++lines;
      EXPECT_NE(e->Payload.find(" for ;fake.test.\tIN\t A over UDP, retrying over TCP"), std::string::npos)
          << e->Payload;
      EXPECT_EQ(e->LogLevel, log::LogLevel::DEBUG);
    }
  }
  log::UnSubscribe(sub);
  EXPECT_EQ(lines, 1);
}

TEST(PlainClient, TcpNeverSendsUdpAndRefusesAForeignId) {
  // Only the beginning "tcp" matters, so this name selects TCP as well.
  auto ok = RunFakes("tcp-whatever", false);
  ASSERT_TRUE(ok.answer) << ok.answer.error().Message();
  EXPECT_EQ(ok.answer->Answer.at(0).As<msg::IPData>()->Ip, IP("5.6.7.8"));
  EXPECT_EQ(ok.counts.udp, 0);

  // An id_xor of 1 flips the lowest bit of the id, for example 0x1234 to 0x1235. On a stream the
  // client must fail on it and not wait for another message.
  auto bad = RunFakes("tcp", false, true, 1);
  ASSERT_FALSE(bad.answer);
  EXPECT_TRUE(bad.answer.error().Is(ErrIdMismatch));
  EXPECT_EQ(bad.answer.error().Message(), "id mismatch");
}

TEST(PlainClient, CancelledContextReturnsAtOnce) {
  // The server stays silent and the context is cancelled after 50 ms, well before the 5 s exchange
  // timeout, so ErrCanceled can only come from the cancel.
  auto o = RunFakes("udp", false, /*answer=*/false, 0, /*cancel_after=*/50);
  ASSERT_FALSE(o.answer);
  EXPECT_TRUE(o.answer.error().Is(ErrCanceled)) << o.answer.error().Message();
  // The query did leave before the cancel, and it was not sent again.
  EXPECT_EQ(o.counts.udp, 1);
}

TEST(PlainClient, AddressAndReset) {
  auto v6 = NewPlainClient("[::1]:53", "udp");
  EXPECT_EQ(v6->Address(), "udp://[::1]:53");
  v6->ResetConnection();
  EXPECT_EQ(NewPlainClient("10.0.0.1:5353", "tcp")->Address(), "tcp://10.0.0.1:5353");
  // An address without a port leaves both host and port empty, and construction still succeeds.
  EXPECT_EQ(NewPlainClient("bad", "udp")->Address(), "udp://:");
}

// --- against a real dnsmasq ------------------------------------------------

class Dnsmasq : public ::testing::Test {
 protected:
  static constexpr const char* kBinary = "/usr/sbin/dnsmasq";

  void SetUp() override {
    if (::access(kBinary, X_OK) != 0) GTEST_SKIP() << "dnsmasq is not installed (apt-get install dnsmasq)";
    asio::io_context io;
    // The io_context is never run: opening, binding and closing are synchronous and need no
    // handler.
    Servers probe(io.get_executor());  // a port free for UDP and TCP
    port_ = probe.port;
    probe.Close();
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    dir_ = std::filesystem::temp_directory_path() / ("nimbra-dnsmasq-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    std::string big;
    // Six strings of 200 bytes, 'a' to 'f'. With a length byte each they make 6 * 201 = 1206 bytes
    // of record data, beyond the 512 bytes of a classic DNS message over UDP.
    for (int i = 0; i < 6; ++i) big += "," + std::string(200, static_cast<char>('a' + i));
    // The machine's configuration, hosts file and resolvers are shut out, so answers come from the
    // options below alone. Staying in the foreground keeps pid_ the process that TearDown must
    // stop.
    std::vector<std::string> args = {kBinary,
                                     "--no-daemon",
                                     "--conf-file=/dev/null",
                                     "--port=" + std::to_string(port_),
                                     "--listen-address=127.0.0.1",
                                     "--bind-interfaces",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--user=root",
                                     "--pid-file=" + (dir_ / "pid").string(),
                                     "--address=/example.test/1.2.3.4",
                                     "--address=/example.test/2001:db8::4",
                                     "--txt-record=big.test" + big};
    // The pointers refer to the strings in args, which must stay unchanged until posix_spawn has
    // returned. The list ends with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn returns the error number itself, so rc is compared with 0 and errno is not
    // consulted.
    int rc = posix_spawn(&pid_, kBinary, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << "spawn dnsmasq";
    // Ready once it answers over UDP (bounded wait).
    for (int i = 0; i < 100; ++i) {
      // Any reply that parses counts as ready, whatever its Rcode.
      if (Ask("udp", "example.test.", msg::TypeA)) return;
      // At most 100 pauses of 50 ms, 5 s in all, plus the time the queries themselves take.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "dnsmasq did not start on port " << port_;
  }

  void TearDown() override {
    // Also runs after a skipped SetUp, when pid_ is still -1; kill(-1) would signal every process
    // the user may signal. The wait reaps the child and lets it finish before its directory is
    // removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Parameters are taken by value because a coroutine may outlive the caller's arguments. The
  // client and the query are locals, so they live until the awaited exchange has finished.
  static Task<Result<msg::Msg>> AskTask(std::string address, std::string network, std::string name, uint16_t type) {
    auto client = NewPlainClient(std::move(address), std::move(network));
    auto q = Query(name.c_str(), type);
    auto [ctx, cancel] = task::Context::WithTimeout(task::Context::Background(), std::chrono::seconds(3));
    co_return co_await client->ExchangeContext(ctx, q);
  }

  Result<msg::Msg> Ask(std::string network, std::string name, uint16_t type) {
    std::string address = "127.0.0.1:" + std::to_string(port_);
    return task::RunSync<Result<msg::Msg>>([=]() { return AskTask(address, network, name, type); });
  }

  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

TEST_F(Dnsmasq, AnswersOverUdpAndTcp) {
  for (const char* network : {"udp", "tcp"}) {
    auto a = Ask(network, "www.example.test.", msg::TypeA);
    ASSERT_TRUE(a) << network << ": " << a.error().Message();
    ASSERT_EQ(a->Answer.size(), 1u) << network;
    EXPECT_EQ(a->Answer[0].As<msg::IPData>()->Ip, IP("1.2.3.4"));
    auto aaaa = Ask(network, "example.test.", msg::TypeAAAA);
    ASSERT_TRUE(aaaa) << network;
    ASSERT_EQ(aaaa->Answer.size(), 1u);
    EXPECT_EQ(aaaa->Answer[0].As<msg::IPData>()->Ip, IP("2001:db8::4"));
  }
  auto missing = Ask("udp", "nothing.invalid.", msg::TypeA);
  // A refusal is still a completed exchange: the result holds a message, and the failure shows in
  // its Rcode.
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->Rcode, msg::RcodeSuccess);  // REFUSED without upstreams
}

TEST_F(Dnsmasq, LargeAnswerComesTruncatedOverUdpAndWholeOverTcp) {
  auto sub = log::Subscribe();
  // One call covers both transports: the UDP answer comes back truncated, and the client's TCP
  // retry brings the full record.
  auto a = Ask("udp", "big.test.", msg::TypeTXT);
  int retries = 0;
  while (auto e = sub->TryReceive())
    if (e->Payload.starts_with("[DNS] Truncated reply from")) ++retries;
  log::UnSubscribe(sub);
  EXPECT_EQ(retries, 1);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_FALSE(a->Truncated);
  ASSERT_EQ(a->Answer.size(), 1u);
  const auto* txt = a->Answer[0].As<msg::TXTData>();
  ASSERT_TRUE(txt);
  ASSERT_EQ(txt->Txt.size(), 6u);
  // Index 5 is the sixth string; finding it whole shows that the end of the record was not cut
  // off.
  EXPECT_EQ(txt->Txt[5], std::string(200, 'f'));
}

}  // namespace
}  // namespace nimbra::dns::client_test

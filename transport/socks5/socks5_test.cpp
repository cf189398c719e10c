/*
 * Checks the SOCKS5 handshakes in three settings: one side against scripted bytes, client and
 * server of this package against each other, and the client against a microsocks process.
 * RunServer and RunClient play a fixed byte string followed by end of stream, then collect what
 * the side under test wrote, so the tables can compare whole conversations. Where both sides are
 * live, the server runs as a separate task, because each waits for the other's bytes. The
 * microsocks fixture starts the process, tunnels through it and stops it after the test.
 */
#include "transport/socks5/socks5.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "common/socks5/testing/loopback.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"

// POSIX leaves it to the program to declare this; posix_spawn gets it so that the child inherits
// the environment.
extern char** environ;

namespace nimbra::socks5 {
namespace {

using testing::Hex;
using testing::LoopbackPair;
using testing::ReadAll;
using testing::ToHex;

struct ServerRun {
  ServerHandshakeResult res;
  std::string out;        // every byte the server wrote
  std::string localAddr;  // the server side's address in SOCKS5 form
};

// Feeds `input` (then end of stream) to ServerHandshake over loopback.
ServerRun RunServer(const std::string& input, const auth::Authenticator* auth) {
  ServerRun run;
  task::RunSyncVoid([&]() -> Task<void> {
    auto [client, server] = co_await LoopbackPair();
    // The success reply repeats this address, which is known only at run time, so it is recorded
    // here for the table to compare with.
    run.localAddr = std::string(net::AsText(ParseAddrToSocksAddr(server->LocalAddr()).Bytes()));
    // Without input only the end of stream is sent, which the "empty input" case relies on.
    if (!input.empty()) (void)co_await client->Write(net::AsBytes(input));
    (void)client->CloseWrite();
    run.res = co_await ServerHandshake(*server, auth);
    (void)server->CloseWrite();
    // Finishes because the server's write side was closed just before.
    run.out = co_await ReadAll(*client);
    (void)client->Close();
    (void)server->Close();
  });
  return run;
}

TEST(Socks5Server, HandshakeTable) {
  auto usersPtr = auth::NewAuthenticator({{"alice", "secret"}});
  const auth::Authenticator* users = usersPtr.get();
  struct Case {
    const char* name;
    std::string in;
    const auth::Authenticator* auth;
    std::string out;  // "L" stands for the server's local address
    std::string err;  // empty = success
    std::string target;
    uint8_t cmd;
    std::string user;
  };
  // VER 5, CONNECT, a reserved zero, type 3 (a name), length 0b = 11 for "example.com", and port
  // 01bb = 443.
  const std::string connectDomain = Hex("05 01 00 03 0b") + "example.com" + Hex("01bb");
  // Version 1, then each string behind its length: 5 for "alice", 6 for "secret".
  const std::string creds = Hex("01 05") + "alice" + Hex("06") + "secret";
  // `out` joins the replies of all stages: 05 02 picks user name and password, 01 00 accepts them,
  // and 05 00 00 with the address grants the request. It stops at the stage that fails, so a
  // refused password ends with 01 01. Plain "EOF" means that the stream ended before the first
  // byte of a read, "unexpected EOF" that it ended partway through one. In the "truncated name"
  // row the command is already 1, since it is stored before the address is read.
  const Case cases[] = {
      {"no auth, CONNECT to a name", Hex("05 01 00") + connectDomain, nullptr, Hex("05 00 05 00 00") + "L", "",
       "example.com:443", 1, ""},
      {"no auth, UDP ASSOCIATE", Hex("05 01 00 05 03 00 01 00000000 0000"), nullptr, Hex("05 00 05 00 00") + "L", "",
       "0.0.0.0:0", 3, ""},
      {"no auth, IPv6 CONNECT", Hex("05 02 00 02 05 01 00 04 20010db8000000000000000000000001 0050"), nullptr,
       Hex("05 00 05 00 00") + "L", "", "[2001:db8::1]:80", 1, ""},
      {"BIND gets no reply", Hex("05 01 00 05 02 00 01 7f000001 0050"), nullptr, Hex("05 00"), "SOCKS error: 7",
       "127.0.0.1:80", 2, ""},
      {"unknown command", Hex("05 01 00 05 09 00 01 7f000001 0050"), nullptr, Hex("05 00"), "SOCKS error: 7",
       "127.0.0.1:80", 9, ""},
      {"unknown address type", Hex("05 01 00 05 01 00 02 7f000001 0050"), nullptr, Hex("05 00"), "SOCKS error: 8",
       "", 1, ""},
      {"lone user/pass offer, no authenticator", Hex("05 01 02") + Hex("01 03") + "bob" + Hex("01") + "x" +
       connectDomain, nullptr, Hex("05 02 01 00 05 00 00") + "L", "", "example.com:443", 1, "bob"},
      {"user/pass among others, no authenticator", Hex("05 02 01 02") + Hex("01 01 62 01 78") + connectDomain,
       nullptr, Hex("05 02 01 00 05 00 00") + "L", "", "example.com:443", 1, "b"},
      {"authenticator, right password", Hex("05 02 00 02") + creds + connectDomain, users,
       Hex("05 02 01 00 05 00 00") + "L", "", "example.com:443", 1, "alice"},
      {"authenticator, wrong password", Hex("05 01 02") + Hex("01 05") + "alice" + Hex("06") + "secreT" + connectDomain,
       users, Hex("05 02 01 01"), "auth failed", "", 0, "alice"},
      {"authenticator, empty user name", Hex("05 01 02 01 00"), users, Hex("05 02 01 01"), "auth failed", "", 0, ""},
      {"authenticator, empty password", Hex("05 01 02 01 05") + "alice" + Hex("00"), users, Hex("05 02 01 01"),
       "auth failed", "", 0, "alice"},
      {"authenticator, client offers only no-auth", Hex("05 01 00") + connectDomain, users, Hex("05 ff"),
       "no acceptable methods", "", 0, ""},
      {"no authenticator, client offers only GSSAPI", Hex("05 01 01"), nullptr, Hex("05 ff"), "no acceptable methods",
       "", 0, ""},
      {"no methods at all", Hex("05 00"), nullptr, Hex("05 ff"), "no acceptable methods", "", 0, ""},
      {"version byte is not examined", Hex("04 01 00") + connectDomain, nullptr, Hex("05 00 05 00 00") + "L", "",
       "example.com:443", 1, ""},
      {"empty input", "", nullptr, "", "EOF", "", 0, ""},
      {"truncated methods", Hex("05 03 00"), nullptr, "", "unexpected EOF", "", 0, ""},
      {"truncated request", Hex("05 01 00 05 01"), nullptr, Hex("05 00"), "unexpected EOF", "", 0, ""},
      {"truncated name", Hex("05 01 00 05 01 00 03 0b 6578"), nullptr, Hex("05 00"), "unexpected EOF", "", 1, ""},
      {"truncated password", Hex("05 01 02 01 05") + "alice" + Hex("06") + "sec", users, Hex("05 02"),
       "unexpected EOF", "", 0, "alice"},
      {"end before password length", Hex("05 01 02 01 05") + "alice", users, Hex("05 02"), "EOF", "", 0, "alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRun run = RunServer(c.in, c.auth);
    std::string want = c.out;
    // "L" is a placeholder only as the last character. With an IPv4 local address, 05 00 05 00 00
    // and "L" become 5 + 7 = 12 bytes.
    if (auto pos = want.find('L'); pos != std::string::npos && !c.out.empty() && c.out.back() == 'L')
      want = want.substr(0, want.size() - 1) + run.localAddr;
    EXPECT_EQ(ToHex(run.out), ToHex(want));
    if (c.err.empty()) {
      // The message is evaluated only if the check fails, when `error` does hold a value.
      EXPECT_TRUE(run.res.Ok()) << run.res.error->Message();
      EXPECT_EQ(run.res.target.String(), c.target);
    } else {
      // Leaves the test on an unexpected success, before the empty `error` would be dereferenced.
      ASSERT_FALSE(run.res.Ok());
      EXPECT_EQ(run.res.error->Message(), c.err);
      // Cases that fail before the address has been read name no target, and theirs is not
      // compared.
      if (!c.target.empty()) {
        EXPECT_EQ(run.res.target.String(), c.target);
      }
    }
    EXPECT_EQ(run.res.command, c.cmd);
    EXPECT_EQ(run.res.user, c.user);
  }
}

TEST(Socks5Server, ReadAddrErrors) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await LoopbackPair();
    // One byte too small. Nothing has been written to the stream yet, so the error has to come
    // from the size check and not from a read.
    std::byte small[kMaxAddrLen - 1];
    auto r = co_await ReadAddr(*b, small);
    EXPECT_EQ(r.error().Message(), "short buffer");
    // Three addresses back to back: the unknown type 05, a name of length 0 with port 80, and a
    // lone type byte 01. The second can be read only if the first failure consumed nothing but its
    // type byte.
    const std::string in = Hex("05") + Hex("03 00 0050") + Hex("01");
    (void)co_await a->Write(net::AsBytes(in));
    (void)a->CloseWrite();
    auto bad = co_await ReadAddr0(*b);
    EXPECT_TRUE(bad.error().Is(ErrAddressNotSupported));
    auto empty = co_await ReadAddr0(*b);
    EXPECT_EQ(empty->String(), ":80");
    auto cut = co_await ReadAddr0(*b);  // the stream ends after the type byte
    EXPECT_TRUE(cut.error().Is(ErrEOF)) << cut.error().Message();
  });
}

struct ClientRun {
  Result<Addr> res;
  std::string sent;  // every byte the client wrote
};

// Runs ClientHandshake against a peer that has already written `reply`.
ClientRun RunClient(const std::string& reply, const std::string& target, const User* user, uint8_t cmd = kCmdConnect) {
  // Starts as a failure, so a handshake that never assigns a result cannot pass for a success.
  ClientRun run{Fail(ErrEOF), {}};
  task::RunSyncVoid([&]() -> Task<void> {
    auto [client, server] = co_await LoopbackPair();
    (void)co_await server->Write(net::AsBytes(reply));
    (void)server->CloseWrite();
    // Kept in a variable because ClientHandshake takes a view, and the address must outlive the
    // call.
    Addr t = ParseAddr(target);
    run.res = co_await ClientHandshake(*client, t, cmd, user);
    (void)client->CloseWrite();
    // Reads up to the end that the client's CloseWrite has just marked.
    run.sent = co_await ReadAll(*server);
    (void)client->Close();
    (void)server->Close();
  });
  return run;
}

TEST(Socks5Client, ScriptedServerTable) {
  const User alice{"alice", "pw"};
  struct Case {
    const char* name;
    std::string reply;
    const User* user;
    std::string sent;
    std::string err;  // empty = success
    std::string bound;
  };
  const std::string req = Hex("05 01 00 01 7f000001 0050");
  // `sent` shows how far the client went: 05 01 00 alone is the method offer, so the client gave
  // up before its request. In the "user/pass" row the reply is 05 02, then 01 00, then a success
  // whose bound address is a name of length 1, 61 ("a"), with port 1.
  const Case cases[] = {
      {"no auth", Hex("05 00 05 00 00 01 0a000001 1f90"), nullptr, Hex("05 01 00") + req, "", "10.0.0.1:8080"},
      {"user/pass", Hex("05 02 01 00 05 00 00 03 01 61 0001"), &alice,
       Hex("05 01 02 01 05") + "alice" + Hex("02") + "pw" + req, "", "a:1"},
      {"no acceptable method", Hex("05 ff"), nullptr, Hex("05 01 00"), "SOCKS need auth", ""},
      {"wrong version", Hex("04 00"), nullptr, Hex("05 01 00"), "SOCKS version error", ""},
      {"server wants credentials we lack", Hex("05 02"), nullptr, Hex("05 01 00"), "auth failed", ""},
      {"credentials rejected", Hex("05 02 01 01"), &alice, Hex("05 01 02 01 05") + "alice" + Hex("02") + "pw",
       "rejected username/password", ""},
      {"connection refused by the server", Hex("05 00 05 05 00 01 00000000 0000"), nullptr, Hex("05 01 00") + req,
       "SOCKS error: 5", ""},
      {"refusal without a bound address", Hex("05 00 05 02 00"), nullptr, Hex("05 01 00") + req, "SOCKS error: 2", ""},
      {"reply cut short", Hex("05 00 05 00 00 01 0a00"), nullptr, Hex("05 01 00") + req, "unexpected EOF", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRun run = RunClient(c.reply, "127.0.0.1:80", c.user);
    EXPECT_EQ(ToHex(run.sent), ToHex(c.sent));
    if (c.err.empty()) {
      // Stops here on failure, as the next line reads the value.
      ASSERT_TRUE(run.res.has_value()) << run.res.error().Message();
      EXPECT_EQ(run.res->String(), c.bound);
    } else {
      ASSERT_FALSE(run.res.has_value());
      EXPECT_EQ(run.res.error().Message(), c.err);
    }
  }
  // One byte over the limit. The length is checked before anything is sent, so the scripted reply
  // plays no part.
  User huge{std::string(256, 'u'), "p"};
  EXPECT_TRUE(RunClient(Hex("05 02"), "127.0.0.1:80", &huge).res.error().Is(ErrCredentialsTooLong));
  // Reply code 4 must be recoverable from the error, not only visible in its text.
  EXPECT_EQ(ErrorCode(RunClient(Hex("05 00 05 04 00"), "a:1", nullptr).res.error()), kReplyHostUnreachable);
}

// Client and server of this package against each other.
TEST(Socks5Client, AgainstOwnServer) {
  auto usersPtr = auth::NewAuthenticator({{"alice", "secret"}});
  const auth::Authenticator* users = usersPtr.get();
  const User good{"alice", "secret"}, bad{"alice", "nope"};
  struct Case {
    const User* user;
    const auth::Authenticator* auth;
    uint8_t cmd;
    bool ok;
  };
  // The fourth row passes because a client offering only credentials is served without an
  // authenticator. The last fails because the client offers only no authentication, which a server
  // with an authenticator refuses.
  const Case cases[] = {
      {nullptr, nullptr, kCmdConnect, true},         {&good, users, kCmdConnect, true},
      {&good, users, kCmdUDPAssociate, true},       {&good, nullptr, kCmdConnect, true},
      {&bad, users, kCmdConnect, false},            {nullptr, users, kCmdConnect, false},
  };
  for (const auto& c : cases) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto [client, server] = co_await LoopbackPair();
      auto ex = co_await asio::this_coro::executor;
      ServerHandshakeResult sres;
      task::Event done;
      // The lambda takes parameters instead of captures: parameters are copied into the coroutine
      // frame, while captures would live in the temporary lambda object, which is gone before the
      // task ends.
      task::Spawn(
          ex,
          [](net::ConnPtr s, const auth::Authenticator* a, ServerHandshakeResult* out, task::Event ev) -> Task<void> {
            *out = co_await ServerHandshake(*s, a);
            // Closing lets a client that still waits for a reply see the end of the stream.
            if (!out->Ok()) (void)s->Close();
            ev.Set();
          }(server, c.auth, &sres, done),
          "socks5-server");
      Addr target = ParseAddr("example.com:443");
      auto r = co_await ClientHandshake(*client, target, c.cmd, c.user);
      // The server task writes `sres`, so it may be read only after this; waiting also keeps
      // `sres` alive for as long as the task uses it.
      co_await done.Wait();
      // Inside a coroutine only EXPECT works, as ASSERT expands to a plain return.
      EXPECT_EQ(r.has_value(), c.ok);
      EXPECT_EQ(sres.Ok(), c.ok);
      if (c.ok) {
        // No ReplyAddress is given, so the bound address is the server connection's own local
        // address.
        EXPECT_EQ(r->String(), server->LocalAddr().String());
        EXPECT_EQ(sres.target.String(), "example.com:443");
        EXPECT_EQ(sres.command, c.cmd);
        // The stream carries data after the handshake.
        (void)co_await client->Write(net::AsBytes("ping"));
        std::byte buf[4];
        auto rd = co_await net::ReadFull(*server, buf);
        EXPECT_TRUE(rd.has_value());
        EXPECT_EQ(net::AsText(buf), "ping");
      }
      (void)client->Close();
      (void)server->Close();
    });
  }
}

// --- against an independent server ----------------------------------------

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which asks the kernel to pick an unused one; getsockname then tells which.
  // The socket is closed before returning, so the port is not held for the caller.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  // Succeeds only if something is listening. The probe is closed at once without sending a byte.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// microsocks on a free loopback port, stopped with the fixture.
class Microsocks : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> extra) {
    const char* bin = "/usr/bin/microsocks";
    if (::access(bin, X_OK) != 0) GTEST_SKIP() << "microsocks not installed (apt-get install microsocks)";
    port_ = FreePort();
    std::vector<std::string> args = {bin, "-i", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    // The pointers refer to the strings in `args`, so that vector must be complete by now and stay
    // unchanged until the process is spawned. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    // Silences the child's standard output; its standard error still reaches the test log.
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = ::posix_spawn(&pid_, bin, &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    // posix_spawn returns the error number itself, with 0 for success.
    ASSERT_EQ(rc, 0);
    // The child needs a moment before it listens. Up to 250 tries with pauses of 20 ms give it
    // about 5 seconds.
    for (int i = 0; i < 250 && !CanConnect(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(CanConnect(port_)) << "microsocks did not start";
  }
  void TearDown() override {
    // The check matters: kill with a pid of -1 would signal every process the user may signal.
    // waitpid then reaps the child so that no zombie remains.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  // Dials microsocks, runs the client handshake towards `target`, and when it
  // succeeds checks that bytes travel through it to an echo peer.
  Result<Addr> Through(std::string target, const User* user, bool echo) {
    Result<Addr> out = Fail(ErrEOF);
    task::RunSyncVoid([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      // Already listening before the handshake, so the connection from microsocks can wait in the
      // backlog until it is accepted below.
      asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
      // Replaces the caller's target, which is why echo runs pass an empty one.
      if (echo) target = "127.0.0.1:" + std::to_string(acc.local_endpoint().port());
      auto conn = co_await net::DialTcp(net::AddrPort(asio::ip::make_address("127.0.0.1"), port_));
      if (!conn) {
        out = Fail(conn.error());
        co_return;
      }
      Addr t = ParseAddr(target);
      out = co_await ClientHandshake(**conn, t, kCmdConnect, user);
      // Accepting after a failed handshake would wait for a connection that never comes.
      if (out && echo) {
        auto [ec, s] = co_await acc.async_accept(use_nothrow);
        EXPECT_FALSE(ec);
        auto peer = net::NewTcpConn(std::move(s));
        (void)co_await (*conn)->Write(net::AsBytes("ping"));
        std::byte buf[4];
        auto rd = co_await net::ReadFull(*peer, buf);
        EXPECT_TRUE(rd.has_value());
        EXPECT_EQ(net::AsText(buf), "ping");
        (void)co_await peer->Write(net::AsBytes("pong"));
        // "ping" checked the way to the peer; this checks the way back.
        rd = co_await net::ReadFull(**conn, buf);
        EXPECT_TRUE(rd.has_value());
        EXPECT_EQ(net::AsText(buf), "pong");
        (void)peer->Close();
      }
      (void)(*conn)->Close();
    });
    return out;
  }

  // -1 means that no child has been started.
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

TEST_F(Microsocks, NoAuthConnectAndRefusal) {
  Start({});
  auto ok = Through("", nullptr, true);
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
  // A closed port: microsocks answers with a failure code, which is an error.
  auto refused = Through("127.0.0.1:" + std::to_string(FreePort()), nullptr, false);
  ASSERT_FALSE(refused.has_value());
  // Having a code shows that the failure came from a SOCKS reply and not from a broken connection.
  EXPECT_TRUE(ErrorCode(refused.error()).has_value()) << refused.error().Message();
}

TEST_F(Microsocks, UserPassword) {
  Start({"-u", "alice", "-P", "secret"});
  const User good{"alice", "secret"}, bad{"alice", "wrong"};
  auto ok = Through("", &good, true);
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
  // Nothing needs to listen on port 1: the handshake fails at the credentials, before the request
  // is sent.
  auto rejected = Through("127.0.0.1:1", &bad, false);
  EXPECT_FALSE(rejected.has_value());
  auto none = Through("127.0.0.1:1", nullptr, false);
  ASSERT_FALSE(none.has_value());
  // The client offers only no authentication, and a method answer that is neither 0 nor 2 gives
  // this error.
  EXPECT_EQ(none.error().Message(), "SOCKS need auth");
}

}  // namespace
}  // namespace nimbra::socks5

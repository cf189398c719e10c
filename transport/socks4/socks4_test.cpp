/*
 * Feeds raw SOCKS4 requests to the server handshake over a loopback connection and compares the
 * reply, the unread bytes, the error text and the parsed fields with a table. RunServer plays one
 * whole exchange and closes both ends, so no state passes from one case to the next. The bytes
 * left unread matter as much as the reply, since they show that the handshake took nothing beyond
 * its own fields. A second test pins the address range that marks a SOCKS4a request.
 */
#include "transport/socks4/socks4.h"

#include <gtest/gtest.h>

#include "common/socks5/testing/loopback.h"
#include "common/task/spawn.h"
#include "transport/socks5/socks5.h"

namespace nimbra::socks4 {
namespace {

using socks5::testing::Hex;
using socks5::testing::LoopbackPair;
using socks5::testing::ReadAll;
using socks5::testing::ToHex;

struct HandshakeRun {
  ServerHandshakeResult res;
  std::string out;   // every byte the server wrote
  std::string rest;  // what the handshake left unread
};

// Feeds `input` (then end of stream) to ServerHandshake over loopback.
HandshakeRun RunServer(const std::string& input, const auth::Authenticator* auth) {
  HandshakeRun run;
  task::RunSyncVoid([&]() -> Task<void> {
    auto [client, server] = co_await LoopbackPair();
    // All input is written and the write side closed before the handshake starts, so a short
    // request shows up as end of stream instead of leaving the server waiting for more.
    if (!input.empty()) (void)co_await client->Write(net::AsBytes(input));
    (void)client->CloseWrite();
    run.res = co_await socks4::ServerHandshake(*server, auth);
    // A stream that already ended has nothing left (and a kernel socket
    // that reported its end once is not read again).
    bool ended = run.res.error && (run.res.error->Is(ErrEOF) || run.res.error->Is(ErrUnexpectedEOF));
    if (!ended) run.rest = co_await ReadAll(*server);
    (void)server->CloseWrite();
    // The server's write side is closed first, otherwise reading to the end of the stream would
    // not finish.
    run.out = co_await ReadAll(*client);
    (void)client->Close();
    (void)server->Close();
  });
  return run;
}

TEST(Socks4Server, HandshakeTable) {
  // The handshake verifies with an empty password, so "a" passes, while "p" is known but fails.
  auto usersPtr = auth::NewAuthenticator({{"a", ""}, {"p", "pw"}});
  const auth::Authenticator* users = usersPtr.get();
  const std::string user256(256, 'u');
  struct Case {
    const char* name;
    std::string in;
    const auth::Authenticator* auth;
    // The exact reply; empty means that the server must not write at all.
    std::string out;
    std::string err;  // empty = success
    std::string addr;
    uint8_t cmd;
    std::string user;
    std::string rest;
  };
  const Case cases[] = {
      {"SOCKS4 CONNECT", Hex("04 01 0050 7f000001 00"), nullptr, Hex("00 5a 0050 7f000001"), "", "127.0.0.1:80", 1,
       "", ""},
      {"SOCKS4a with user and host", Hex("04 01 01bb 00000001") + "bob" + Hex("00") + "example.com" + Hex("00") + "data",
       nullptr, Hex("00 5a 01bb 00000001"), "", "example.com:443", 1, "bob", "data"},
      {"0.0.0.0 is not SOCKS4a", Hex("04 01 0016 00000000 00") + "host" + Hex("00"), nullptr,
       Hex("00 5a 0016 00000000"), "", "0.0.0.0:22", 1, "", "host" + Hex("00")},
      {"SOCKS4a with an empty host", Hex("04 01 0050 000000ff 00 00"), nullptr, Hex("00 5a 0050 000000ff"), "",
       "0.0.0.255:80", 1, "", ""},
      {"SOCKS4a IPv6 literal host", Hex("04 01 0050 00000001 00") + "::1" + Hex("00"), nullptr,
       Hex("00 5a 0050 00000001"), "", "[::1]:80", 1, "", ""},
      {"user id of 256 bytes", Hex("04 01 0050 7f000001") + user256 + Hex("00"), nullptr, Hex("00 5a 0050 7f000001"),
       "", "127.0.0.1:80", 1, user256, ""},
      {"user id of 257 bytes", Hex("04 01 0050 7f000001") + user256 + "u" + Hex("00"), nullptr, "",
       "readUntilNull: data too long", "", 1, "", Hex("00")},
      {"host name of 257 bytes", Hex("04 01 0050 00000001 00") + user256 + "h" + Hex("00"), nullptr, "",
       "readUntilNull: data too long", "", 1, "", Hex("00")},
      {"known user with empty password", Hex("04 01 0050 7f000001") + "a" + Hex("00"), users,
       Hex("00 5a 0050 7f000001"), "", "127.0.0.1:80", 1, "a", ""},
      {"unknown user", Hex("04 01 0050 7f000001") + "b" + Hex("00"), users, Hex("00 5d 0050 7f000001"),
       "request rejected because the client program and identd report different user-ids", "127.0.0.1:80", 1, "b", ""},
      {"user whose password is not empty", Hex("04 01 0050 7f000001") + "p" + Hex("00"), users,
       Hex("00 5d 0050 7f000001"),
       "request rejected because the client program and identd report different user-ids", "127.0.0.1:80", 1, "p", ""},
      {"BIND", Hex("04 02 0050 7f000001 00"), nullptr, "", "command not supported", "", 2, "", Hex("00")},
      {"wrong version", Hex("05 01 0050 7f000001 00"), nullptr, "", "version code mismatched", "", 0, "", Hex("00")},
      {"truncated request", Hex("04 01 0050 7f"), nullptr, "", "unexpected EOF", "", 0, "", ""},
      {"user id without terminator", Hex("04 01 0050 7f000001") + "bob", nullptr, "", "EOF", "", 1, "", ""},
      {"host without terminator", Hex("04 01 0050 00000001 00") + "ho", nullptr, "", "EOF", "", 1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeRun run = RunServer(c.in, c.auth);
    EXPECT_EQ(ToHex(run.out), ToHex(c.out));
    EXPECT_EQ(ToHex(run.rest), ToHex(c.rest));
    if (c.err.empty()) {
      // The streamed message is evaluated only when the check fails, and then `error` holds a
      // value.
      EXPECT_TRUE(run.res.Ok()) << run.res.error->Message();
    } else {
      // ASSERT leaves the test here, so the next line never dereferences an empty optional.
      ASSERT_FALSE(run.res.Ok());
      EXPECT_EQ(run.res.error->Message(), c.err);
    }
    EXPECT_EQ(run.res.addr, c.addr);
    EXPECT_EQ(run.res.command, c.cmd);
    EXPECT_EQ(run.res.user, c.user);
    // The destination text converts to the address form the core passes on.
    if (c.err.empty()) {
      EXPECT_EQ(socks5::ParseAddr(run.res.addr).String(), c.addr);
    }
  }
}

TEST(Socks4Server, ReservedPrefix) {
  auto ip = [](const char* s) { return net::IP(boost::asio::ip::make_address(s)); };
  EXPECT_FALSE(IsReservedIP(ip("0.0.0.0")));
  EXPECT_TRUE(IsReservedIP(ip("0.0.0.1")));
  EXPECT_TRUE(IsReservedIP(ip("0.0.0.255")));
  EXPECT_FALSE(IsReservedIP(ip("0.0.1.0")));
  EXPECT_FALSE(IsReservedIP(ip("::1")));
}

}  // namespace
}  // namespace nimbra::socks4

// The SOCKS server handshakes over an in-memory stream, and the SOCKS5 UDP
// header codec on the same bytes.
#include <cstring>

#include "common/task/spawn.h"
#include "component/auth/auth.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/socks4/socks4.h"
#include "transport/socks5/socks5.h"

namespace nimbra::fuzz {
namespace {

const auth::Authenticator* Users() {
  // The function-local static owns the authenticator: it is built on the first call, and the raw
  // pointer returned stays valid for later inputs without the callers freeing it.
  static const auto users = auth::NewAuthenticator({{"alice", "secret"}, {"bob", ""}});
  return users.get();
}


}  // namespace

int Socks5Server(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  // Flag 3 chooses between the user table and a null authenticator, so the same bytes can be run
  // through both setups.
  const auth::Authenticator* a = in.Flag(3) ? Users() : nullptr;
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    MemConn conn(ex, in.rest, in.Chunk());
    auto res = co_await socks5::ServerHandshake(conn, a);
    Check(conn.Consumed() <= in.rest.size(), "socks5: consumed past the input");
    // A refused handshake is an acceptable outcome; only a reported success is held to these two
    // commands.
    if (res.Ok()) Check(res.command == socks5::kCmdConnect || res.command == socks5::kCmdUDPAssociate,
                        "socks5: success for a command that is not served");
  });

  // The same bytes as a UDP datagram: a header that decodes must encode
  // back to a datagram that decodes to the same target and payload.
  auto packet = net::AsBytes(in.rest);
  auto view = socks5::DecodeUDPPacket(packet);
  if (view) {
    // The decoded payload is a view into the packet, not a copy, so its bounds are checked before
    // the encoder and memcmp read through it.
    Check(view->payload.data() >= packet.data() && view->payload.data() + view->payload.size() <= packet.data() + packet.size(),
          "socks5: payload view outside the datagram");
    auto enc = socks5::EncodeUDPPacket(view->target, view->payload);
    // A target that decodes but does not encode skips the round trip instead of failing it.
    if (enc) {
      auto again = socks5::DecodeUDPPacket(enc->Content());
      Check(again.has_value(), "socks5: an encoded datagram does not decode");
      // Sizes are compared first, so memcmp runs only when both payloads have the length it is
      // given.
      Check(again->payload.size() == view->payload.size() &&
                std::memcmp(again->payload.data(), view->payload.data(), view->payload.size()) == 0,
            "socks5: payload changed in a round trip");
      Check(again->target == view->target, "socks5: target changed in a round trip");
    }
  }
  return 0;
}

int Socks4Server(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  const auth::Authenticator* a = in.Flag(3) ? Users() : nullptr;
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    MemConn conn(ex, in.rest, in.Chunk());
    auto res = co_await socks4::ServerHandshake(conn, a);
    Check(conn.Consumed() <= in.rest.size(), "socks4: consumed past the input");
    // These limits bind accepted requests only; a user id of exactly kMaxFieldLen still passes.
    if (res.Ok()) {
      Check(res.command == socks4::kCmdConnect, "socks4: success for a command that is not served");
      Check(!res.addr.empty(), "socks4: success without a destination");
      Check(res.user.size() <= socks4::kMaxFieldLen, "socks4: user id longer than the limit");
    }
  });
  return 0;
}

}  // namespace nimbra::fuzz

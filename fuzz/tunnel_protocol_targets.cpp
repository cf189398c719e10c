// The readers of the GOST relay client (the response, then length-framed
// datagrams) and of TrustTunnel (the UDP frames of either direction, and the
// server's check of a "Proxy-Authorization" value), over an in-memory stream.
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/gost/relay.h"
#include "transport/trusttunnel/protocol.h"

namespace nimbra::fuzz {

// The response and the datagrams are read from one MemConn, so the packet reader starts wherever
// the response reader stopped. A refused response ends the run before the later checks.
int GostRelayReader(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    auto r = co_await gost::ReadRelayConnectResponse(*conn);
    if (!r) co_return;
    const net::AddrPort dst(asio::ip::make_address_v4("127.0.0.1"), 53);
    gost::RelayPacketConn pc(conn, dst);
    // Bounds the work one input can cause; a failed read ends the loop sooner.
    for (int i = 0; i < 64; ++i) {
      // Kept small so that a frame can announce more bytes than the caller has room for.
      std::byte small[100];
      auto p = co_await pc.ReadFrom(small);
      if (!p) break;
      Check(p->n <= sizeof small, "gost: datagram larger than the buffer");
      Check(p->from == dst, "gost: datagram from another address");
    }
    Check(conn->Consumed() <= in.rest.size(), "gost: consumed past the input");
  });
  return 0;
}

int TrustTunnelFrames(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  // The password holds a colon, so "alice:s3:cret" gives the right pair only when cut at its first
  // colon.
  const std::map<std::string, std::string> users = {{"alice", "s3:cret"}};
  // The same bytes serve twice, first as a header value and then as frames; a refused value does
  // not end the run.
  if (auto u = trusttunnel::VerifyBasicAuth(in.rest, users)) Check(*u == "alice", "trusttunnel: unknown user let in");
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    trusttunnel::PacketConn pc(conn, in.Flag(3));
    for (int i = 0; i < 64; ++i) {
      auto p = co_await pc.WaitReadFrom();
      if (!p) break;
      Check(p->buffer.Len() <= trusttunnel::kMaxDatagram, "trusttunnel: datagram over 65535 bytes");
    }
    Check(conn->Consumed() <= in.rest.size(), "trusttunnel: consumed past the input");
  });
  return 0;
}

}  // namespace nimbra::fuzz

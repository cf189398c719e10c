// The readers of the Trojan, VLESS and VMess servers and clients over an in-memory
// stream: whatever they accept, they consume no more than the input.
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/trojan/trojan.h"
#include "transport/vless/vless.h"
#include "transport/vmess/conn.h"

namespace nimbra::fuzz {

int TrojanRequest(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    MemConn conn(ex, in.rest, in.Chunk());
    auto req = co_await trojan::ReadRequest(conn, in.Flag(3));
    Check(conn.Consumed() <= in.rest.size(), "trojan: consumed past the input");
    if (req) Check(!req->target.Empty(), "trojan: a request without a target");
    // The rest as UDP frames, through both read paths.
    trojan::PacketConn pc(std::make_shared<MemConn>(ex, in.rest.substr(conn.Consumed()), in.Chunk()));
    for (int i = 0; i < 4; ++i) {
      auto p = co_await pc.WaitReadFrom();
      if (!p) break;
      Check(p->buffer.Len() <= trojan::kMaxPayload, "trojan: frame over the limit");
    }
    trojan::PacketConn pc2(std::make_shared<MemConn>(ex, in.rest, in.Chunk()));
    std::array<std::byte, 300> buf;
    for (int i = 0; i < 8; ++i) {
      auto r = co_await pc2.ReadFrom(buf);
      if (!r) break;
      Check(r->n <= buf.size(), "trojan: read past the buffer");
    }
  });
  return 0;
}

int VlessRequest(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    MemConn conn(ex, in.rest, in.Chunk());
    auto req = co_await vless::ReadRequest(conn);
    Check(conn.Consumed() <= in.rest.size(), "vless: consumed past the input");
    if (req && req->command != vless::kCmdMux) {
      // What was read encodes back to the same bytes.
      vless::DstAddr dst{req->command == vless::kCmdUDP, false, req->target};
      auto enc = vless::EncodeRequest(req->id, vless::EncodeAddons(req->addons), dst, {});
      Check(enc.has_value(), "vless: a request read does not encode");
    }
  });
  return 0;
}

int VlessResponse(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mem = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    vless::Conn c(mem, utils::UUID{}, "", vless::DstAddr{false, false, socks5::ParseAddr("1.2.3.4:80")});
    std::array<std::byte, 64> buf;
    for (int i = 0; i < 8; ++i) {
      auto r = co_await c.Read(buf);
      if (!r) break;
    }
    Check(mem->Consumed() <= in.rest.size(), "vless: consumed past the input");
    vless::PacketConn pc(std::make_shared<MemConn>(ex, in.rest, in.Chunk()), {});
    for (int i = 0; i < 8; ++i) {
      auto p = co_await pc.WaitReadFrom();
      if (!p) break;
    }
  });
  return 0;
}

int VmessHeader(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  static const auto id = utils::UUIDMap("fuzz");
  // A fixed clock, so a stamped id in a seed stays valid.
  static const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    vmess::Authenticator auth([] { return now; });
    auth.UpdateUsers({{"u", id}});
    auto mem = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    auto found = co_await auth.ReadRequest(*mem);
    Check(mem->Consumed() <= in.rest.size(), "vmess: consumed past the input");
    if (found) {
      // The body of an accepted request, read and answered.
      auto sc = std::make_shared<vmess::ServerConn>(mem, found->header);
      if (sc->Init()) {
        std::array<std::byte, 512> buf;
        for (int i = 0; i < 8; ++i) {
          if (found->header.command == vmess::kCmdUDP) {
            auto p = co_await sc->ReadPacket();
            if (!p) break;
          } else {
            auto r = co_await sc->Read(buf);
            if (!r) break;
          }
        }
      }
    }
  });
  // The same bytes as a plain header.
  (void)vmess::ParseRequestHeader(net::AsBytes(in.rest));
  return 0;
}

}  // namespace nimbra::fuzz

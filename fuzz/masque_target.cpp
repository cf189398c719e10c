// The CONNECT-IP capsule reader over an in-memory body, and what each
// capsule's value goes through: address and route lists, the checks of a
// packet from the tunnel, the hop-limit step and the "packet too big" answer
// of a packet for it, the reading of such a message from the path, and the
// MSS clamp of SYNs.
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/masque/capsule_reader.h"

namespace nimbra::fuzz {

namespace {

void Packet(const masque::Policy& pol, masque::ByteView v) {
  if (!masque::CheckIncoming(v)) return;
  (void)pol.AllowIncoming(v);
  if (auto big = masque::ParsePacketTooBig(v))
    Check(big->mtu >= (big->peer.v6 ? masque::kMinMtu6 : masque::kMinMtu4), "masque: path MTU below the floor");
  masque::Bytes out(v.begin(), v.end());
  if (!masque::PrepareOutgoing(out)) return;
  Check(out.size() == v.size(), "masque: outgoing packet changed its length");
  (void)pol.AllowOutgoing(out);
  masque::Bytes clamped = out;
  if (masque::ClampMss(clamped, 1215)) Check(!masque::ClampMss(clamped, 1215), "masque: MSS clamp not idempotent");
  auto icmp = masque::PacketTooBig(out, 1200);
  if (icmp) {
    Check(masque::CheckIncoming(*icmp).has_value(), "masque: malformed ICMP answer");
    Check(icmp->size() <= 1280, "masque: ICMP answer above the minimum MTU");
  }
}

}  // namespace

int MasqueCapsules(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    // A small limit too, so the "too large" path is reached.
    masque::CapsuleReader reader(*conn, in.Flag(3) ? 512 : masque::kMaxCapsuleValue);
    masque::Policy pol;
    uint8_t local[4] = {192, 0, 2, 2};
    pol.SetLocal({masque::AddressOf(masque::ByteView(local, 4), false)});
    for (int i = 0; i < 256; ++i) {
      auto c = co_await reader.Next();
      if (!c) break;
      masque::ByteView v(reinterpret_cast<const uint8_t*>(c->value.Content().data()), c->value.Len());
      Check(v.size() <= (in.Flag(3) ? 512 : masque::kMaxCapsuleValue), "masque: capsule above the limit");
      switch (c->type) {
        case masque::kCapsuleAddressAssign:
        case masque::kCapsuleAddressRequest: {
          auto a = masque::ParseAddresses(v);
          if (a) {
            Check(a->size() <= masque::kMaxEntries, "masque: address list above its limit");
            pol.Assign(std::move(*a));
          }
          break;
        }
        case masque::kCapsuleRouteAdvertisement: {
          auto r = masque::ParseRoutes(v);
          if (r) {
            masque::Bytes again;
            masque::AppendRoutes(again, *r);
            Check(again.size() == v.size(), "masque: routes did not encode back to their size");
            pol.SetRoutes(std::move(*r));
          }
          break;
        }
        default:
          Packet(pol, v);
      }
    }
    Check(conn->Consumed() <= in.rest.size(), "masque: consumed past the input");
  });
  return 0;
}

}  // namespace nimbra::fuzz

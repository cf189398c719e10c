// Packets from a TUN device or a user-space IP device: the parser, the NAT
// rewrite and the user-space stack's handling of segments for unknown
// connections (answers are built and dropped) must stay inside the packet.
#include <vector>

#include "component/tun/ip.h"
#include "component/tun/ustack.h"
#include "fuzz/targets.h"

namespace nimbra::fuzz {

int TunPacket(const uint8_t* data, size_t size) {
  std::vector<uint8_t> b(data, data + size);
  tun::ip::Packet p;
  if (tun::ip::Parse(b, p)) {
    Check(p.l4 + p.l4_len <= b.size(), "tun: transport beyond the packet");
    if (p.proto == tun::ip::kTCP || p.proto == tun::ip::kUDP) {
      Check(p.l4_len >= 8, "tun: short transport header accepted");
      tun::ip::Rewrite(p, p.Dst(), p.DstPort(), p.Src(), p.SrcPort());
    } else {
      tun::ip::EchoReply(p);
    }
  }
  static auto stack = [] {
    tun::NetStack::Options o;
    o.output = [](std::span<const uint8_t> pkt) { Check(pkt.size() >= 40, "tun: answer shorter than its headers"); };
    o.other = [](tun::ip::Packet& q) { Check(q.l4 < q.bytes.size() + 1, "tun: bad offsets"); };
    return tun::NetStack::New(o);
  }();
  std::vector<uint8_t> again(data, data + size);
  stack->Input(again);
  return 0;
}

}  // namespace nimbra::fuzz

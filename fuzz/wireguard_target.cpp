// WireGuard messages from the network and the device's configuration text.
// A plain and an AmneziaWG device, each holding a session with a peer of its
// own, classify, check and open what arrives (nothing forged may reach the
// IP stack); inputs starting with '#' go to the configuration parser
// (templates included) of a scratch AmneziaWG device.
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "transport/wireguard/device.h"

namespace nimbra::fuzz {

namespace {

using wireguard::Device;

struct Pair {
  std::shared_ptr<Device> a, b;
  std::deque<std::pair<int, std::vector<uint8_t>>> wire;
  net::AddrPort ea{*net::ParseIP("192.0.2.1"), 1}, eb{*net::ParseIP("192.0.2.2"), 2};

  explicit Pair(bool amnezia) {
    auto ka = wireguard::NewPrivateKey(), kb = wireguard::NewPrivateKey();
    auto make = [&](int side) {
      wireguard::DeviceOptions o;
      o.amnezia = amnezia;
      o.send = [this, side](std::span<uint8_t> m, const net::AddrPort&) {
        wire.emplace_back(1 - side, std::vector<uint8_t>(m.begin(), m.end()));
      };
      o.deliver = [](std::span<uint8_t> p) { Check(p.size() >= 20, "wireguard: short packet delivered"); };
      return Device::New(o);
    };
    a = make(0), b = make(1);
    std::string obf = amnezia ? "jc=2\njmin=8\njmax=16\ns1=5\ns2=6\ns4=3\nh1=10\nh2=20\nh3=30\nh4=40-50\n" : "";
    (void)a->IpcSet("private_key=" + wireguard::KeyToHex(ka) + "\n" + obf + "public_key=" +
                    wireguard::KeyToHex(wireguard::PublicKey(kb)) + "\nallowed_ip=10.0.0.2/32\nendpoint=" +
                    eb.String() + "\n");
    (void)b->IpcSet("private_key=" + wireguard::KeyToHex(kb) + "\n" + obf + "public_key=" +
                    wireguard::KeyToHex(wireguard::PublicKey(ka)) + "\nallowed_ip=10.0.0.1/32\n");
    // A packet from a to b starts the session both hold from now on.
    std::vector<uint8_t> pkt(28, 0);
    pkt[0] = 0x45, pkt[3] = 28, pkt[9] = 17, pkt[12] = 10, pkt[15] = 1, pkt[16] = 10, pkt[19] = 2;
    a->Send(pkt);
    while (!wire.empty()) {
      auto [to, m] = std::move(wire.front());
      wire.pop_front();
      (to == 0 ? a : b)->Receive(m, to == 0 ? eb : ea);
    }
  }
};

}  // namespace

int WireGuardMessages(const uint8_t* data, size_t size) {
  static Pair plain(false), obf(true);
  if (size && data[0] == '#') {
    wireguard::DeviceOptions o;
    o.amnezia = true;
    o.send = [](std::span<uint8_t>, const net::AddrPort&) {};
    o.deliver = [](std::span<uint8_t>) {};
    auto d = Device::New(o);
    (void)d->IpcSet(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    std::vector<uint8_t> pkt(28, 0);
    pkt[0] = 0x45, pkt[3] = 28;
    d->Send(pkt);
    return 0;
  }
  for (auto* p : {&plain, &obf}) {
    std::vector<uint8_t> b(data, data + size);
    p->b->Receive(b, p->ea);
    std::vector<uint8_t> a(data, data + size);
    p->a->Receive(a, p->eb);
    p->wire.clear();  // answers are not delivered back
  }
  return 0;
}

}  // namespace nimbra::fuzz

// WireGuard messages from the network and the device's configuration text.
//
// Inputs starting with '@' are a script played between two devices with
// fixed static keys on a virtual clock (the second byte: bit 0 picks the
// AmneziaWG pair). The devices make every message themselves, so the
// handshakes and transport messages are genuine; the script only steers
// the wire and the clock, one operation a byte:
//   0, 1  device a (b) sends an IP packet: [length][bytes], routed to the
//         other device (destination and length fields set by the harness)
//   2     the next message on the wire reaches its device
//   3     the same with one byte changed: [offset][xor mask]; a handshake
//         message gets its mac1 again, so the change reaches what mac1 guards
//   4     the next message is lost
//   5     the message delivered last arrives again
//   6     time passes: [n] times 4 seconds, then both devices' timers run
//   7     a cookie reply to a's last handshake message, sealed as b would
//         seal it: [16-byte cookie][24-byte nonce]
// Other inputs starting with '#' go to the configuration parser (templates
// included) of a scratch AmneziaWG device; the rest reach, as one raw
// message, a plain and an AmneziaWG device that each hold a session.
#include <sodium.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/targets.h"
#include "transport/wireguard/device.h"

namespace nimbra::fuzz {

namespace {

namespace wg = wireguard;
using wg::Device;

wg::Key FixedKey(uint8_t b) {
  wg::Key k;
  k.fill(b);
  return k;
}

// The derived keys of the fixed static keys, made once.
const wg::StaticKeys& KeysOf(uint8_t b) {
  static const wg::StaticKeys a = wg::StaticKeys::From(FixedKey(0x11)), c = wg::StaticKeys::From(FixedKey(0x22));
  return b == 0x11 ? a : c;
}

constexpr const char* kObfuscation = "jc=2\njmin=8\njmax=16\ns1=5\ns2=6\ns4=3\nh1=10\nh2=20\nh3=30\nh4=40-50\n";
// The padding of initiation, response and cookie reply under kObfuscation,
// and the type field of a cookie reply.
constexpr size_t kObfPad[3] = {5, 6, 0};
constexpr uint32_t kObfCookieType = 30;

struct Pair {
  bool amnezia;
  wg::Key ka = FixedKey(0x11), kb = FixedKey(0x22);
  std::shared_ptr<Device> a, b;
  std::deque<std::pair<int, std::vector<uint8_t>>> wire;
  net::AddrPort ea{*net::ParseIP("192.0.2.1"), 1}, eb{*net::ParseIP("192.0.2.2"), 2};
  wg::Clock::time_point now = wg::Clock::time_point{} + std::chrono::hours(1000);
  // a's last initiation: what a cookie reply to a must name and bind to.
  std::vector<uint8_t> a_initiation;

  explicit Pair(bool obf) : amnezia(obf) {
    auto make = [&](int side) {
      wg::DeviceOptions o;
      o.amnezia = amnezia;
      o.now = [this] { return now; };
      o.send = [this, side](std::span<uint8_t> m, const net::AddrPort&) {
        if (side == 0 && m.size() == Pad(0) + wg::kInitiationSize) a_initiation.assign(m.begin(), m.end());
        wire.emplace_back(1 - side, std::vector<uint8_t>(m.begin(), m.end()));
      };
      o.deliver = [](std::span<uint8_t> p) { Check(p.size() >= 20, "wireguard: short packet delivered"); };
      return Device::New(o);
    };
    a = make(0), b = make(1);
    std::string obf_keys = amnezia ? kObfuscation : "";
    (void)a->IpcSet("private_key=" + wg::KeyToHex(ka) + "\n" + obf_keys + "public_key=" +
                    wg::KeyToHex(wg::PublicKey(kb)) + "\nallowed_ip=10.0.0.2/32\nendpoint=" + eb.String() + "\n");
    (void)b->IpcSet("private_key=" + wg::KeyToHex(kb) + "\n" + obf_keys + "public_key=" +
                    wg::KeyToHex(wg::PublicKey(ka)) + "\nallowed_ip=10.0.0.1/32\n");
  }

  size_t Pad(int kind) const { return amnezia ? kObfPad[kind] : 0; }

  void Deliver(int to, std::vector<uint8_t> m) { (to == 0 ? a : b)->Receive(m, to == 0 ? eb : ea); }

  // A packet of the input's bytes from 10.0.0.1 to 10.0.0.2 (or back).
  void SendPacket(int from, std::string_view bytes) {
    std::vector<uint8_t> pkt(bytes.begin(), bytes.end());
    if (pkt.size() < 20) pkt.resize(20, 0);
    pkt[0] = 0x45;
    pkt[2] = static_cast<uint8_t>(pkt.size() >> 8), pkt[3] = static_cast<uint8_t>(pkt.size());
    const uint8_t dst = from == 0 ? 2 : 1;
    pkt[16] = 10, pkt[17] = 0, pkt[18] = 0, pkt[19] = dst;
    (from == 0 ? a : b)->Send(pkt);
  }

  // mac1 again over a handshake message changed in flight, under the key of
  // the device it goes to.
  void Remac(int to, std::vector<uint8_t>& m) const {
    for (int kind = 0; kind < 2; ++kind) {
      size_t base = kind == 0 ? wg::kInitiationSize : wg::kResponseSize, pad = Pad(kind);
      if (m.size() != pad + base) continue;
      const auto& self = to == 0 ? KeysOf(0x11) : KeysOf(0x22);
      auto mac = wg::KeyedMac(self.mac1_key, std::span<const uint8_t>(m.data() + pad, base - 32));
      std::memcpy(m.data() + pad + base - 32, mac.data(), mac.size());
      return;
    }
  }

  // The cookie reply b would send to a's last initiation.
  std::vector<uint8_t> CookieReply(const uint8_t cookie[16], const uint8_t nonce[24]) const {
    std::vector<uint8_t> m(wg::kCookieReplySize);
    if (a_initiation.empty()) return m;
    const uint8_t* init = a_initiation.data() + Pad(0);
    wg::Put32(m.data(), amnezia ? kObfCookieType : wg::kTypeCookieReply);
    std::memcpy(m.data() + 4, init + 4, 4);  // a's sender index
    std::memcpy(m.data() + 8, nonce, 24);
    const auto& cookie_key = KeysOf(0x22).cookie_key;  // b's, which a knows as its peer's
    const uint8_t* mac1 = init + wg::kInitiationSize - 32;
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(m.data() + 32, &n, cookie, 16, mac1, 16, nullptr, nonce,
                                               cookie_key.data());
    return m;
  }
};

// Plays a script (see the top of the file) on a fresh pair.
void PlayScript(std::string_view s) {
  if (s.empty()) return;
  Pair p(s[0] & 1);
  s.remove_prefix(1);
  std::vector<uint8_t> last;
  int last_to = -1;
  auto take = [&](size_t n) {
    n = std::min(n, s.size());
    auto v = s.substr(0, n);
    s.remove_prefix(n);
    return v;
  };
  int ops = 0;
  while (!s.empty() && ops++ < 256) {
    uint8_t op = static_cast<uint8_t>(s[0]) % 8;
    s.remove_prefix(1);
    switch (op) {
      case 0:
      case 1: {
        size_t n = s.empty() ? 0 : static_cast<uint8_t>(s[0]);
        take(1);
        p.SendPacket(op, take(n));
        break;
      }
      case 2:
      case 3:
      case 4: {
        if (p.wire.empty()) break;
        auto [to, m] = std::move(p.wire.front());
        p.wire.pop_front();
        if (op == 4) break;
        if (op == 3 && !m.empty()) {
          auto arg = take(2);
          if (arg.size() == 2) m[static_cast<uint8_t>(arg[0]) % m.size()] ^= static_cast<uint8_t>(arg[1]);
          p.Remac(to, m);
        }
        last = m, last_to = to;
        p.Deliver(to, std::move(m));
        break;
      }
      case 5:
        if (last_to >= 0) p.Deliver(last_to, last);
        break;
      case 6: {
        auto n = take(1);
        p.now += std::chrono::seconds(4) * (n.empty() ? 1 : 1 + static_cast<uint8_t>(n[0]));
        p.a->Tick();
        p.b->Tick();
        break;
      }
      case 7: {
        auto arg = take(40);
        uint8_t buf[40] = {};
        std::memcpy(buf, arg.data(), arg.size());
        p.Deliver(0, p.CookieReply(buf, buf + 16));
        break;
      }
    }
  }
  // What is still on the wire arrives, as far as it goes.
  for (int i = 0; i < 64 && !p.wire.empty(); ++i) {
    auto [to, m] = std::move(p.wire.front());
    p.wire.pop_front();
    p.Deliver(to, std::move(m));
  }
  p.a->Close();
  p.b->Close();
}

// A pair that holds a session from the start, for raw messages.
struct SessionPair : Pair {
  explicit SessionPair(bool obf) : Pair(obf) {
    SendPacket(0, std::string_view("\x45\0\0\x1c\0\0\0\0\0\x11\0\0\x0a\0\0\x01", 16));
    while (!wire.empty()) {
      auto [to, m] = std::move(wire.front());
      wire.pop_front();
      Deliver(to, std::move(m));
    }
  }
};

}  // namespace

int WireGuardMessages(const uint8_t* data, size_t size) {
  if (size && data[0] == '@') {
    PlayScript(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  static SessionPair plain(false), obf(true);
  if (size && data[0] == '#') {
    wg::DeviceOptions o;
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
  for (Pair* p : {static_cast<Pair*>(&plain), static_cast<Pair*>(&obf)}) {
    std::vector<uint8_t> b(data, data + size);
    p->b->Receive(b, p->ea);
    std::vector<uint8_t> a(data, data + size);
    p->a->Receive(a, p->eb);
    p->wire.clear();  // answers are not delivered back
  }
  return 0;
}

}  // namespace nimbra::fuzz

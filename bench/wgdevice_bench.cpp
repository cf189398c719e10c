// The WireGuard device and the tailnet map at the size of a large tailnet,
// side by side with a single peer in one run: sealing and routing 1280-byte
// packets to one peer among 1 or 4,000 (the others hold /32 addresses and
// a subnet each, as a tailnet's nodes do), the device configuration of one
// changed peer, and applying a one-peer map patch. The two devices are
// joined in memory (no sockets), so what grows with the peer count is the
// device's and the map's own cost. Packet send in MB/s of IP packets; the
// changes in time per change.
#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "transport/tailscale/control.h"
#include "transport/wireguard/device.h"

namespace {

using namespace nimbra;
using namespace nimbra::wireguard;

constexpr size_t kPacket = 1280;

std::string Addr4(int i) { return "100.64." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250); }

// Device a has `peers` peers, the last of them device b at 100.127.0.1.
struct Net {
  std::shared_ptr<Device> a, b;
  Key a_priv = NewPrivateKey(), b_priv = NewPrivateKey();
  std::deque<std::pair<int, std::vector<uint8_t>>> wire;  // to 0 = a, 1 = b
  size_t delivered = 0;
  std::vector<Key> others;
  net::AddrPort ea = *net::AddrPort::Parse("192.0.2.1:1"), eb = *net::AddrPort::Parse("192.0.2.2:1");

  explicit Net(int peers) {
    DeviceOptions oa, ob;
    oa.send = [this](std::span<uint8_t> m, const net::AddrPort& to) {
      if (to == eb) wire.emplace_back(1, std::vector<uint8_t>(m.begin(), m.end()));
    };
    ob.send = [this](std::span<uint8_t> m, const net::AddrPort&) {
      wire.emplace_back(0, std::vector<uint8_t>(m.begin(), m.end()));
    };
    oa.deliver = [](std::span<uint8_t>) {};
    ob.deliver = [this](std::span<uint8_t>) { delivered++; };
    a = Device::New(oa);
    b = Device::New(ob);
    std::string conf = "private_key=" + KeyToHex(a_priv) + "\n";
    for (int i = 0; i + 1 < peers; i++) {
      others.push_back(PublicKey(NewPrivateKey()));
      conf += "public_key=" + KeyToHex(others.back()) + "\nendpoint=192.0.2.9:" + std::to_string(1000 + i % 60000) +
              "\nallowed_ip=" + Addr4(i) + "/32\nallowed_ip=10." + std::to_string(i / 250) + "." +
              std::to_string(i % 250) + ".0/24\n";
    }
    conf += "public_key=" + KeyToHex(PublicKey(b_priv)) + "\nendpoint=" + eb.String() + "\nallowed_ip=100.127.0.1/32\n";
    (void)a->IpcSet(conf);
    (void)b->IpcSet("private_key=" + KeyToHex(b_priv) + "\npublic_key=" + KeyToHex(PublicKey(a_priv)) +
                    "\nallowed_ip=100.64.255.1/32\n");
  }
  void Pump() {
    while (!wire.empty()) {
      auto [to, m] = std::move(wire.front());
      wire.pop_front();
      (to ? b : a)->Receive(m, to ? ea : eb);
    }
  }
};

std::vector<uint8_t> PacketTo(const char* dst) {
  std::vector<uint8_t> p(kPacket);
  p[0] = 0x45, p[2] = uint8_t(kPacket >> 8), p[3] = uint8_t(kPacket & 0xff), p[8] = 64, p[9] = 17;
  p[12] = 100, p[13] = 64, p[14] = 255, p[15] = 1;
  auto ip = asio::ip::make_address_v4(dst).to_bytes();
  std::memcpy(p.data() + 16, ip.data(), 4);
  return p;
}

void BM_Send(benchmark::State& state) {
  Net n(int(state.range(0)));
  auto pkt = PacketTo("100.127.0.1");
  n.a->Send(pkt);
  n.Pump();  // the handshake
  for (auto _ : state) {
    for (int i = 0; i < 64; i++) n.a->Send(pkt);
    n.Pump();
  }
  if (n.delivered < size_t(state.iterations()) * 64) state.SkipWithError("packets were lost");
  state.SetBytesProcessed(int64_t(state.iterations()) * 64 * int64_t(kPacket));
}
BENCHMARK(BM_Send)->Arg(1)->Arg(4000)->Unit(benchmark::kMicrosecond);

// One peer's endpoint and addresses set again, as a map patch makes the
// node do.
void BM_ChangeOnePeer(benchmark::State& state) {
  int peers = int(state.range(0));
  Net n(peers);
  const Key& k = peers > 1 ? n.others[size_t(peers) / 2] : PublicKey(n.b_priv);
  int port = 0;
  for (auto _ : state) {
    std::string conf = "public_key=" + KeyToHex(k) + "\nendpoint=192.0.2.7:" + std::to_string(1 + port++ % 60000) +
                       "\nreplace_allowed_ips=true\nallowed_ip=100.100.7.7/32\n";
    if (!n.a->IpcSet(conf)) state.SkipWithError("configuration refused");
  }
}
BENCHMARK(BM_ChangeOnePeer)->Arg(1)->Arg(4000)->Unit(benchmark::kMicrosecond);

// A PeersChangedPatch of one peer's endpoints applied to a map of 1 or
// 4,000 peers.
void BM_MapPatch(benchmark::State& state) {
  int peers = int(state.range(0));
  std::string full = R"({"Node":{"ID":1,"Name":"me.t.","Key":"nodekey:)" + std::string(64, 'a') +
                     R"(","Addresses":["100.64.0.1/32"]},"Peers":[)";
  for (int i = 0; i < peers; i++) {
    char key[65];
    std::snprintf(key, sizeof key, "%064x", i + 2);
    full += std::string(i ? "," : "") + R"({"ID":)" + std::to_string(i + 2) + R"(,"Name":"n)" + std::to_string(i) +
            R"(.t.","Key":"nodekey:)" + key + R"(","Addresses":[")" + Addr4(i) + R"(/32"],"Endpoints":["192.0.2.9:1"]})";
  }
  full += "]}";
  tailscale::NetMap m;
  if (!tailscale::ApplyMapResponse(m, full)) {
    state.SkipWithError("map refused");
    return;
  }
  int port = 0;
  for (auto _ : state) {
    std::string patch = R"({"PeersChangedPatch":[{"NodeID":)" + std::to_string(2 + peers / 2) +
                        R"(,"Endpoints":["192.0.2.7:)" + std::to_string(1 + port++ % 60000) + R"("]}]})";
    if (!tailscale::ApplyMapResponse(m, patch)) state.SkipWithError("patch refused");
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_MapPatch)->Arg(1)->Arg(4000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// What a coordination server sends a tailnet node: the first byte picks the
// reader. 0: map frames (little-endian lengths) fed in uneven pieces, each
// frame applied as a map response to a map that already holds a node, so
// deltas and patches meet known peers; 1: a Noise handshake answer (the rest
// of the input also as a transport record); 2: the answer to the key fetch.
// A map that took a message must keep its bounds.
#include <string>

#include "fuzz/targets.h"
#include "transport/tailscale/control.h"

namespace nimbra::fuzz {

int TailscaleControl(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      tailscale::NetMap m;
      (void)tailscale::ApplyMapResponse(
          m, R"({"Node":{"ID":1,"Name":"a.t.","Key":"nodekey:)" + std::string(64, '1') +
                 R"("},"Peers":[{"ID":2,"Name":"b.t.","Key":"nodekey:)" + std::string(64, '2') + R"("}]})");
      tailscale::MapFrameReader r(64 * 1024);
      size_t off = 0, step = 1;
      while (off < in.size()) {
        size_t n = std::min(step, in.size() - off);
        if (!r.Feed(in.subspan(off, n))) break;
        off += n;
        step = step * 3 % 61 + 1;
        while (auto f = r.Next()) {
          Check(f->size() <= 64 * 1024, "tailscale: frame beyond its bound");
          if (tailscale::ApplyMapResponse(m, *f)) {
            Check(m.peers.size() <= tailscale::kMaxPeers, "tailscale: too many peers kept");
            for (const auto& [_, p] : m.peers)
              Check(p.endpoints.size() <= tailscale::kMaxListItems, "tailscale: too many endpoints kept");
          }
        }
      }
      break;
    }
    case 1: {
      tailscale::NoiseInitiator ini(wireguard::NewPrivateKey(), wireguard::PublicKey(wireguard::NewPrivateKey()));
      if (ini.Initiation()) (void)ini.Consume(in);
      tailscale::Key k{};
      auto p = tailscale::OpenRecord(k, 0, in);
      if (p) Check(p->size() + 19 == in.size(), "tailscale: record length");
      break;
    }
    default:
      (void)tailscale::ParseServerKey(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()));
  }
  return 0;
}

}  // namespace nimbra::fuzz

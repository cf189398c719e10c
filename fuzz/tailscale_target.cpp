// What a coordination server sends a tailnet node: the first byte picks the
// reader. 0: map frames (little-endian lengths) fed in uneven pieces, each
// frame applied as a map response to a map that already holds a node, so
// deltas and patches meet known peers; 1: a Noise handshake answer (the rest
// of the input also as a transport record); 2: the answer to the key fetch.
// A map that took a message must keep its bounds.
#include <string>

#include "fuzz/targets.h"
#include "transport/tailscale/control.h"
#include "transport/tailscale/derp.h"
#include "transport/tailscale/disco.h"
#include "transport/tailscale/stun.h"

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
      // The same bytes as one compressed map message, decoded under a bound.
      if (auto m = tailscale::DecodeMapMessage(std::string_view(reinterpret_cast<const char*>(in.data()), in.size()),
                                               true, 64 * 1024))
        Check(m->size() <= 64 * 1024, "tailscale: decoded message beyond its bound");
  }
  return 0;
}

// What a relay sends a client: a stream of frames (header, payload) read
// as the client does, under the client's bound; the first frame is also
// taken as the server's key and its info box.
int TailscaleRelayFrames(const uint8_t* data, size_t size) {
  namespace derp = tailscale::derp;
  std::span<const uint8_t> in(data, size);
  static const derp::Key node = wireguard::NewPrivateKey();
  static const derp::Key server = wireguard::PublicKey(wireguard::NewPrivateKey());
  (void)derp::ParseServerKey(in);
  (void)derp::OpenServerInfo(node, server, in);
  size_t off = 0;
  while (off + derp::kHeader <= in.size()) {
    auto h = derp::ParseHeader(in.subspan(off), 4096);
    if (!h) break;
    off += derp::kHeader;
    if (h->len > in.size() - off) break;
    auto e = derp::ParseFrame(h->type, in.subspan(off, h->len));
    if (e) Check(e->data.size() <= h->len, "tailscale relay: event beyond its frame");
    off += h->len;
  }
  return 0;
}

// Disco packets as a node receives them: opened with a key pair whose
// shared key the fuzzer cannot know (so only the framing is reached), and
// as plaintext handed to the decoder, whose lists stay bounded.
int TailscaleDisco(const uint8_t* data, size_t size) {
  namespace disco = tailscale::disco;
  std::span<const uint8_t> in(data, size);
  static const disco::Shared shared = disco::Precompute(wireguard::NewPrivateKey(), wireguard::PublicKey(wireguard::NewPrivateKey()));
  (void)disco::Open(shared, in);
  if (auto m = disco::Decode(in)) {
    Check(m->endpoints.size() <= disco::kMaxCallMeMaybe, "tailscale disco: too many endpoints");
    // What decodes encodes again to a message that decodes the same.
    auto again = disco::Decode(disco::Encode(*m));
    Check(again && again->type == m->type && again->tx == m->tx && again->endpoints == m->endpoints,
          "tailscale disco: re-encoding changed the message");
  }
  return 0;
}

// A datagram on the shared socket taken as a STUN answer: the parser
// reads within it and what it takes is an address; the txid the caller
// wants is the datagram's own (when it has one), so a parse that succeeds
// alone succeeds with it.
int TailscaleStun(const uint8_t* data, size_t size) {
  namespace stun = tailscale::stun;
  std::span<const uint8_t> in(data, size);
  (void)stun::LooksLikeStun(in);
  auto r = stun::ParseResponse(in);
  if (!r) return 0;
  Check(r->mapped.valid, "tailscale stun: parsed without an address");
  auto again = stun::ParseResponse(in, r->tx);
  Check(again && *again == r->mapped, "tailscale stun: the txid check changed the answer");
  return 0;
}

}  // namespace nimbra::fuzz

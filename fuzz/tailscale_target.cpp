// What a coordination server sends a tailnet node: the first byte picks the
// reader. 0: map frames (little-endian lengths) fed in uneven pieces, each
// frame applied as a map response to a map that already holds a node, so
// deltas and patches meet known peers; 1: a Noise handshake answer (the rest
// of the input also as a transport record); 2: the answer to the key fetch.
// A map that took a message must keep its bounds.
#include <sodium.h>

#include <algorithm>
#include <string>

#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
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
namespace {

namespace derp = tailscale::derp;

derp::Key FixedKey(uint8_t b) {
  derp::Key k;
  k.fill(b);
  return k;
}

void PutFrame(std::string& out, uint8_t type, std::string_view payload) {
  uint8_t h[derp::kHeader];
  derp::PutHeader(h, type, static_cast<uint32_t>(payload.size()));
  out.append(reinterpret_cast<const char*>(h), sizeof h);
  out.append(payload);
}

// The relay's side of a connection: the 101 answer, the key frame, the
// info frame with `info` boxed from the relay's fixed key to the node's,
// then `rest` as it is.
std::string RelayStream(const derp::Key& node_pub, const derp::Key& server_priv, std::string_view info, bool announce,
                        std::string_view rest) {
  auto server_pub = wireguard::PublicKey(server_priv);
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: DERP\r\nConnection: Upgrade\r\n";
  if (announce) out += "Derp-Public-Key: " + wireguard::KeyToHex(server_pub) + "\r\n";
  out += "\r\n";
  std::string key(reinterpret_cast<const char*>(derp::kMagic), sizeof derp::kMagic);
  key.append(reinterpret_cast<const char*>(server_pub.data()), server_pub.size());
  PutFrame(out, derp::kServerKey, key);
  std::string box(crypto_box_NONCEBYTES + crypto_box_MACBYTES + info.size(), '\0');
  auto* b = reinterpret_cast<uint8_t*>(box.data());
  std::fill_n(b, crypto_box_NONCEBYTES, uint8_t{0x5a});
  Check(crypto_box_easy(b + crypto_box_NONCEBYTES, reinterpret_cast<const uint8_t*>(info.data()), info.size(), b,
                        node_pub.data(), server_priv.data()) == 0,
        "tailscale relay: the info box does not seal");
  PutFrame(out, derp::kServerInfo, box);
  out.append(rest);
  return out;
}

}  // namespace

// Raw frames through the readers with fixed keys (an input can carry an
// info box sealed to them); or, with a first byte of 0xde, a relay client
// connecting and running over the input: [flags][1-byte length][info JSON]
// [frames], where the harness writes the relay's handshake around the JSON
// (boxed to the node's fixed key) so that the frames after it reach the
// client's reading loop. Flag bit 0: the 101 announces the relay's key.
int TailscaleRelayFrames(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  static const derp::Key node = FixedKey(0x33);
  static const derp::Key node_pub = wireguard::PublicKey(node);
  static const derp::Key server_priv = FixedKey(0x44);
  static const derp::Key server = wireguard::PublicKey(server_priv);
  if (size >= 3 && data[0] == 0xde) {
    std::string_view rest(reinterpret_cast<const char*>(data) + 3, size - 3);
    size_t n = std::min<size_t>(data[2], rest.size());
    std::string stream = RelayStream(node_pub, server_priv, rest.substr(0, n), data[1] & 1, rest.substr(n));
    task::RunSyncVoid([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto conn = std::make_shared<MemConn>(ex, stream, 0);
      auto c = co_await derp::Client::Connect(conn, "derp.example", node);
      if (!c) co_return;
      Check((*c)->ServerKey() == server, "tailscale relay: a key that is not the relay's");
      size_t packets = 0;
      auto r = co_await (*c)->Run([&](const derp::Key&, std::span<uint8_t>) { ++packets; }, [](const derp::Key&) {},
                                  std::chrono::seconds(1));
      Check(!r, "tailscale relay: the reading loop ended without a cause");
      Check(packets * derp::kHeader <= stream.size(), "tailscale relay: more packets than frames");
      (*c)->Close();
    });
    return 0;
  }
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

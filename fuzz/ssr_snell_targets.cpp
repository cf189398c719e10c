// The ShadowsocksR readers (each protocol's stream and datagram decoders, and
// the tls1.2_ticket_auth and http obfs readers) and the Snell readers (the
// reply, version 4 frames, UDP responses and requests). For Snell the input
// is sealed piece by piece with the fixed key, so frame headers with any
// lengths reach the parser; a flag sends it raw instead.
#include <string>

#include "common/aead/aead.h"
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/snell/snell.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/protocol/protocol.h"

namespace nimbra::fuzz {
namespace {

constexpr const char* kProtocols[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                                      "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};

std::vector<std::byte> Bytes16() { return std::vector<std::byte>(16, std::byte{0x42}); }

}  // namespace

int SsrReaders(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  const char* name = kProtocols[(in.flags >> 3) % 6];
  ssrprotocol::Base base{Bytes16(), in.Flag(6) ? 5 : 0, in.Flag(7) ? "7:key" : ""};
  auto proto = ssrprotocol::PickProtocol(name, base);
  Check(bool(proto), "pick");
  // The stream side: the client has spoken first, then everything arrives.
  auto codec = (*proto)->NewCodec(Bytes16());
  ssrprotocol::Buf out, decoded;
  const std::string target("\x01\x7f\x00\x00\x01\x00\x50hello", 12);
  (void)codec->Encode(out, net::AsBytes(target));
  std::string_view rest = in.rest;
  const size_t cut = in.Chunk() ? in.Chunk() * 37 : rest.size();
  while (!rest.empty()) {
    const size_t n = std::min(cut, rest.size());
    ssrprotocol::Buf got(net::AsBytes(rest.substr(0, n)).begin(), net::AsBytes(rest.substr(0, n)).end());
    (void)codec->Decode(decoded, got);
    rest.remove_prefix(n);
  }
  // The datagram side.
  auto pc = (*proto)->NewPacketCodec();
  std::string copy(in.rest);
  auto d = pc->DecodePacket(std::span<std::byte>(reinterpret_cast<std::byte*>(copy.data()), copy.size()));
  if (d) {
    Check(d->data() >= reinterpret_cast<std::byte*>(copy.data()), "packet inside");
    Check(d->data() + d->size() <= reinterpret_cast<std::byte*>(copy.data()) + copy.size(), "packet inside");
  }
  // The obfs readers over a stream of the input.
  const char* obfs = in.Flag(5) ? "tls1.2_ticket_auth" : "http_simple";
  auto picked = ssrobfs::PickObfs(obfs, {"example.com", 443, Bytes16(), 16, ""});
  Check(bool(picked), "obfs");
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mem = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    auto c = picked->obfs->StreamConn(mem);
    (void)co_await c->Write(net::AsBytes(target));
    std::vector<std::byte> buf(4096);
    for (int i = 0; i < 64; ++i) {
      auto r = co_await c->Read(buf);
      if (!r) break;
    }
  });
  return 0;
}

int SnellReaders(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  (void)snell::ParseUDPRequest(net::AsBytes(in.rest));
  const std::vector<std::byte> psk(4, std::byte{0x61});
  const bool v4 = in.Flag(3);
  std::string wire;
  if (in.Flag(4)) {
    wire = std::string(in.rest);
  } else {
    // Salt, then frames sealed with the key: header fields as the input
    // writes them, payloads of up to 255 bytes.
    std::byte salt[16] = {};
    wire.assign(16, '\0');
    std::byte key[32];
    snell::Subkey(psk, std::span<const std::byte>(salt, 16), std::span<std::byte>(key, v4 ? 16 : 16));
    aead::Sealer s(*aead::NewAESGCM(std::span<const std::byte>(key, 16)));
    std::string_view r = in.rest;
    auto seal = [&](std::string_view p) {
      std::string o(p.size() + 16, '\0');
      (void)s.SealNext(net::AsBytes(p), reinterpret_cast<std::byte*>(o.data()));
      wire += o;
    };
    while (r.size() >= 6) {
      if (v4) {
        // 0x04 0 0, padding and payload lengths from the input.
        std::string head("\x04\x00\x00", 3);
        head += r.substr(0, 4);
        seal(head);
        const size_t n = std::min<size_t>(uint8_t(r[4]), r.size() - 6);
        const size_t pad = uint8_t(r[5]) & 0x0F;
        wire += std::string(pad, 'p');
        seal(r.substr(6, n));
        r.remove_prefix(6 + n);
      } else {
        seal(r.substr(0, 2));
        const size_t n = std::min<size_t>(uint8_t(r[2]), r.size() - 3);
        seal(r.substr(3, n));
        r.remove_prefix(3 + n);
      }
    }
  }
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto mem = std::make_shared<MemConn>(ex, wire, in.Chunk());
    auto c = snell::ClientConn(mem, psk, v4 ? 4 : 3);
    std::vector<std::byte> buf(in.Flag(5) ? 100 : 20000);
    for (int i = 0; i < 256; ++i) {
      if (in.Flag(6)) {
        auto p = co_await snell::ReadPacket(*c, buf);
        if (!p && !p.error().Is(snell::ErrZeroChunk) && p.error().Is(ErrEOF)) break;
        if (!p && (p.error().Is(ErrEOF) || p.error().Is(ErrUnexpectedEOF))) break;
        continue;
      }
      auto r = co_await c->Read(buf);
      if (!r) {
        if (r.error().Is(snell::ErrZeroChunk)) continue;
        break;
      }
      Check(*r > 0 && *r <= buf.size(), "read size");
    }
  });
  return 0;
}

}  // namespace nimbra::fuzz

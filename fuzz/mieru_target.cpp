// The mieru readers on peer bytes: the 32-byte metadata in both roles with
// the body length it implies, the low-entropy payload decoder, the request
// and reply a session opens with, the traffic-pattern message, and TCP and
// UDP segments sealed from the input under a fixed key and opened again
// (the length accounting must agree both ways; a flipped byte must not
// open).
#include <cstring>

#include "fuzz/targets.h"
#include "transport/mieru/protocol.h"
#include "transport/mieru/mieru.h"

namespace nimbra::fuzz {

// The first byte modulo five picks the path: 0 reads one metadata block in both roles, 1 runs the
// parsers over growing prefixes, 2 and 3 seal and open a TCP segment, and 4 does the same for a
// UDP datagram. Input that a reader or sealer refuses ends or skips that step quietly. When
// opening, metadata comes before the body, because the body is opened with what the metadata says.
int MieruReaders(const uint8_t* data, size_t size) {
  using namespace mieru;
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 5;
  Bytes in(reinterpret_cast<const std::byte*>(data + 1), size - 1);
  switch (mode) {
    case 0: {
      if (in.size() < kMetaSize) return 0;
      for (bool server : {true, false}) {
        auto m = DecodeMeta(in.first<kMetaSize>(), server);
        if (!m) continue;
        const size_t body = TcpBodyLen(*m);
        Check(body <= 255 + kMaxSegmentPayload + kTagSize + 255, "mieru: body past its bound");
        if (IsSessionType(m->type)) Check(m->payload_len <= kMaxSessionPayload, "mieru: session payload past 1024");
        if (m->type == 10 || m->type == 11) {
          auto rest = in.subspan(kMetaSize);
          // payload_len comes from the input and may exceed the bytes left, so it is clamped: with
          // 40 bytes left and a payload_len of 100, the decoder is given 40.
          auto d = LowEntropyDecode(m->low_entropy_mode, m->half_mask, m->rotation,
                                    rest.first(std::min(rest.size(), size_t(m->payload_len))), m->extracted_len);
          if (d) {
            Check(d->size() == m->extracted_len, "mieru: decoded length differs");
            auto again = LowEntropyEncode(m->low_entropy_mode, m->half_mask, m->rotation, 0, *d);
            Check(again.size() == m->payload_len, "mieru: encoded length differs");
          }
        }
      }
      return 0;
    }
    case 1: {
      for (size_t n = 0; n <= in.size(); ++n) {
        auto r = ParseRequest(in.first(n));
        if (r) Check(r->second <= n, "mieru: request claimed past its input");
        auto p = ParseReply(in.first(n));
        if (p) Check(p->second <= n, "mieru: reply claimed past its input");
      }
      std::string text(reinterpret_cast<const char*>(in.data()), in.size());
      (void)DecodeTrafficPattern(text);
      // The raw bytes are validated directly too, so the validator runs even when the text form
      // does not decode.
      TrafficPattern raw{std::vector<std::byte>(in.begin(), in.end())};
      (void)ValidateTrafficPattern(raw);
      return 0;
    }
    default: {
      // Metadata fields and a payload from the input, sealed and opened.
      if (in.size() < kMetaSize) return 0;
      // Mode 2 takes the server role, 3 and 4 the other; the opens below must pass the same role.
      auto m = DecodeMeta(in.first<kMetaSize>(), mode == 2);
      if (!m || m->type == 10 || m->type == 11) return 0;
      auto payload = in.subspan(kMetaSize);
      // With 3000 bytes left, a non-session type keeps 2000.
      payload = payload.first(std::min(payload.size(), size_t(IsSessionType(m->type) ? kMaxSessionPayload : 2000)));
      const Key key = KeyAt(HashPassword("fuzz", "fuzz"), 0);
      auto a = aead::NewXChaCha20Poly1305(key);
      Check(bool(a), "mieru: no cipher");
      if (mode == 4) {
        auto d = SealUdpSegment(**a, "fuzz", *m, payload, kMaxDatagram);
        if (!d) return 0;
        auto mm = OpenUdpMeta(**a, *d, mode == 2);
        Check(bool(mm), "mieru: sealed datagram metadata does not open");
        auto body = OpenUdpBody(**a, *mm, *d);
        Check(body && body->Len() == payload.size(), "mieru: sealed datagram body does not open");
        (*d)[kNonceSize + 5] ^= std::byte{1};
        // This stays after both opens of the intact datagram, because the flip, just past the
        // nonce, changes it in place.
        Check(!OpenUdpMeta(**a, *d, mode == 2), "mieru: a flipped datagram opened");
        return 0;
      }
      StreamCipher tx, rx;
      tx.aead = std::move(*a);
      rx.aead = std::move(*aead::NewXChaCha20Poly1305(key));
      std::vector<std::byte> wire;
      if (!SealTcpSegment(tx, "fuzz", *m, payload, wire)) return 0;
      // The segment starts with its nonce, which rx must take over before its first open to match
      // tx.
      std::memcpy(rx.nonce.data(), wire.data(), kNonceSize);
      auto mm = OpenTcpMeta(rx, std::span<const std::byte, kSealedMetaSize>(wire.data() + kNonceSize, kSealedMetaSize),
                            mode == 2);
      Check(bool(mm), "mieru: sealed metadata does not open");
      const size_t body = TcpBodyLen(*mm);
      // The three parts must fill the wire exactly; checking this first keeps the body view below
      // from running past the end.
      Check(kNonceSize + kSealedMetaSize + body == wire.size(), "mieru: segment length accounting differs");
      auto p = OpenTcpBody(rx, *mm, Bytes(wire.data() + kNonceSize + kSealedMetaSize, body));
      Check(p && p->Len() == payload.size(), "mieru: sealed body does not open");
      return 0;
    }
  }
}

}  // namespace nimbra::fuzz

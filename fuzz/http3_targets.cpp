// QPACK and HTTP/3 as a peer feeds them. QpackDecoder: the first byte picks
// a field section (decoded, then re-encoded and decoded to the same
// fields), the encoder or decoder stream parsers (fed in pieces), or a
// Huffman string. Http3Frames: a stream through the frame reader in pieces
// whose size the first byte sets; every whole frame goes to the parser of
// its type, DATA payloads through the capsule parser.
#include <string>

#include "fuzz/targets.h"
#include "transport/http3/frames.h"
#include "transport/http3/qpack.h"

namespace nimbra::fuzz {

using namespace http3;

int QpackDecoder(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      const size_t limit = 256 + data[0] * 64;
      auto fields = qpack::DecodeFieldSection(in, limit);
      if (!fields) return 0;
      Check(qpack::FieldSectionSize(*fields) <= limit, "qpack: decoded section beyond its limit");
      for (bool huffman : {true, false}) {
        Bytes again;
        qpack::EncodeFieldSection(*fields, again, {.huffman = huffman});
        auto back = qpack::DecodeFieldSection(again, limit);
        Check(back.has_value() && *back == *fields, "qpack: re-encoded section differs");
      }
      return 0;
    }
    case 1:
    case 2: {
      qpack::EncoderStreamParser enc;
      qpack::DecoderStreamParser dec;
      for (size_t at = 0; at < in.size(); at += 3) {
        ByteView piece = in.subspan(at, std::min<size_t>(3, in.size() - at));
        bool ok = data[0] % 4 == 1 ? enc.Feed(piece).has_value() : dec.Feed(piece).has_value();
        if (!ok) break;
      }
      return 0;
    }
    default: {
      std::string out;
      if (!HuffmanDecode(in, out, 4096)) return 0;
      Bytes again;
      HuffmanEncode(out, again);
      std::string back;
      Check(HuffmanDecode(again, back, 4096) && back == out, "huffman: round trip differs");
      Check(again.size() <= in.size(), "huffman: re-encoding longer than the input");
      return 0;
    }
  }
}

int Http3Frames(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 17;
  ByteView in(data + 1, size - 1);
  FrameReader reader(4096);
  Bytes capsules;
  for (size_t at = 0; at < in.size(); at += chunk) {
    ByteView piece = in.subspan(at, std::min(chunk, in.size() - at));
    for (;;) {
      auto e = reader.Next(piece);
      if (!e) return 0;
      if (e->kind == FrameReader::Event::kNeedMore) break;
      if (e->kind == FrameReader::Event::kData) {
        capsules.insert(capsules.end(), e->payload.begin(), e->payload.end());
        for (;;) {
          auto c = ParseCapsule(capsules, 4096);
          if (!c) return 0;
          if (!c->has_value()) break;
          if ((*c)->type == kCapsuleDatagram) (void)ParseDatagram((*c)->value);
          capsules.erase(capsules.begin(), capsules.begin() + static_cast<std::ptrdiff_t>((*c)->total_len));
        }
        Check(capsules.size() <= 4096 + 16, "capsule buffer beyond its bound");
        continue;
      }
      Check(e->payload.size() <= 4096, "frame payload beyond its bound");
      switch (e->type) {
        case kFrameSettings: {
          auto s = ParseSettings(e->payload);
          if (!s) break;
          Bytes again;
          AppendSettingsFrame(again, *s);
          auto h = ParseFrameHeader(again);
          auto back = ParseSettings(ByteView(again).subspan(h->header_len));
          Check(back.has_value() && back->other == s->other && back->h3_datagram == s->h3_datagram &&
                    back->max_field_section_size == s->max_field_section_size,
                "settings: round trip differs");
          break;
        }
        case kFrameHeaders:
          (void)qpack::DecodeFieldSection(e->payload, 16384);
          break;
        default:
          (void)ParseSingleVarintFrame(e->payload);
          break;
      }
    }
  }
  return 0;
}

}  // namespace nimbra::fuzz

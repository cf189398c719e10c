// QPACK (RFC 9204) with a dynamic table of capacity 0: field sections
// refer only to the static table or carry literals, so no stream ever
// blocks and the encoder and decoder streams carry nothing but the
// capacity-0 instruction. The Huffman code is HPACK's (RFC 7541).
//
// Every size read from a peer is checked against what is left of the input
// and of the field-section limit before anything is allocated.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "transport/quic/wire.h"

namespace nimbra::http3 {

using quic::ByteView;
using Bytes = std::vector<uint8_t>;

struct Field {
  std::string name;
  std::string value;
  friend bool operator==(const Field&, const Field&) = default;
};
using Fields = std::vector<Field>;

inline const ErrorKind ErrQpackDecompressionFailed{"qpack: decompression failed"};
inline const ErrorKind ErrQpackEncoderStream{"qpack: encoder stream error"};
inline const ErrorKind ErrQpackDecoderStream{"qpack: decoder stream error"};
// The decoded section exceeds the limit we announced.
inline const ErrorKind ErrFieldSectionTooLarge{"qpack: field section too large"};

// Huffman: the encoded length of s in bytes, appending the code of s, and
// decoding (false on an invalid code, bad padding, EOS, or when the output
// would exceed max_out bytes).
size_t HuffmanEncodedLen(std::string_view s);
void HuffmanEncode(std::string_view s, Bytes& out);
bool HuffmanDecode(ByteView in, std::string& out, size_t max_out);

namespace qpack {

struct StaticEntry {
  std::string_view name;
  std::string_view value;
};
extern const std::array<StaticEntry, 99> kStaticTable;

// HPACK prefixed integers (RFC 7541 5.1): `flags` fills the bits above the
// prefix of the first byte. ReadInt fails on truncation or a value beyond
// 62 bits.
void AppendInt(Bytes& out, uint8_t flags, int prefix_bits, uint64_t v);
bool ReadInt(quic::Reader& r, int prefix_bits, uint64_t* v);

// The size RFC 9114 4.2.2 limits: names and values plus 32 per field.
size_t FieldSectionSize(const Fields& fields);

struct EncoderOptions {
  bool huffman = true;  // Huffman-code strings where that is shorter
};

// Appends the encoded field section (a HEADERS payload) to out.
void EncodeFieldSection(const Fields& fields, Bytes& out, EncoderOptions opt = {});

// A field section of a peer whose encoder may use no dynamic table;
// max_size bounds FieldSectionSize of the result.
Result<Fields> DecodeFieldSection(ByteView in, size_t max_size);

// The peer's encoder stream, read by our decoder (table capacity 0): only
// Set Dynamic Table Capacity 0 is valid. Instructions may be split across
// calls.
class EncoderStreamParser {
 public:
  Result<> Feed(ByteView data);

 private:
  Bytes pending_;
};

// The peer's decoder stream, read by our encoder, which never inserts:
// only Stream Cancellation is valid.
class DecoderStreamParser {
 public:
  Result<> Feed(ByteView data);

 private:
  Bytes pending_;
};

}  // namespace qpack
}  // namespace nimbra::http3

/*
 * Turns HTTP/3 field lists into QPACK bytes and back using only the static table, with a dynamic
 * table capacity of 0. Encoding looks each field up in the table and writes prefix integers and
 * string literals, Huffman-coded where that is shorter. Decoding dispatches on the leading bits of
 * each line, reads the same two primitives back, and charges every field against a size limit. The
 * two instruction stream parsers keep incomplete input between calls and refuse whatever would
 * imply a dynamic table. Encoding and decoding a section keep no state from one call to the next.
 */
#include "transport/http3/qpack.h"

#include <algorithm>

#include <fmt/format.h>

#include "transport/http3/huffman_table.h"

namespace nimbra::http3 {

// Must agree exactly with what HuffmanEncode writes, since AppendString sends this length first.
// Bits are rounded up to whole bytes: three 5-bit codes are 15 bits, so (15 + 7) / 8 = 2 bytes.
size_t HuffmanEncodedLen(std::string_view s) {
  uint64_t bits = 0;
  for (unsigned char c : s) bits += detail::kHuffmanLen[c];
  return static_cast<size_t>((bits + 7) / 8);
}

void HuffmanEncode(std::string_view s, Bytes& out) {
  uint64_t acc = 0;  // pending bits, right-aligned
  int n = 0;
  for (unsigned char c : s) {
    // At most 7 bits are pending here and a code has at most 30, so the live bits fit easily in
    // 64. Bits already written stay above the low n and are dropped by the narrowing cast below.
    acc = acc << detail::kHuffmanLen[c] | detail::kHuffmanCode[c];
    n += detail::kHuffmanLen[c];
    while (n >= 8) {
      n -= 8;
      out.push_back(static_cast<uint8_t>(acc >> n));
    }
  }
  // Pad with the most significant bits of EOS (all ones).
  if (n > 0) out.push_back(static_cast<uint8_t>(acc << (8 - n) | (0xff >> n)));
}

// Walks the code tree from the root one bit at a time, most significant bit first. It appends to
// out, and max_out limits the total size of out. On failure the symbols decoded so far remain
// there, which ReadString relies on to tell the reason.
bool HuffmanDecode(ByteView in, std::string& out, size_t max_out) {
  int node = 0;
  int depth = 0;         // bits since the last symbol
  bool all_ones = true;  // those bits were all 1 (a prefix of EOS)
  for (uint8_t byte : in) {
    for (int i = 7; i >= 0; --i) {
      int bit = (byte >> i) & 1;
      int next = detail::kHuffmanTree[node][bit];
      ++depth;
      all_ones = all_ones && bit == 1;
      if (next >= 0) {
        node = next;
        continue;
      }
      // Negative entries are leaves holding -(symbol + 1), so that symbol 0 differs from node 0:
      // -1 is symbol 0 and -98 is 97, 'a'.
      int sym = -(next + 1);
      if (sym == 256) return false;  // EOS inside the string
      if (out.size() >= max_out) return false;
      out.push_back(static_cast<char>(sym));
      node = 0;
      depth = 0;
      all_ones = true;
    }
  }
  // Padding: fewer than 8 bits, all ones.
  return depth < 8 && all_ones;
}

namespace qpack {

// The position is the index on the wire, so the order must not change: 17 is ":method: GET" and 25
// is ":status: 200". Entries with one name need not be adjacent; ":status" appears at 24 to 28 and
// again at 63 to 71.
const std::array<StaticEntry, 99> kStaticTable = {{
    StaticEntry{":authority", ""},
    StaticEntry{":path", "/"},
    StaticEntry{"age", "0"},
    StaticEntry{"content-disposition", ""},
    StaticEntry{"content-length", "0"},
    StaticEntry{"cookie", ""},
    StaticEntry{"date", ""},
    StaticEntry{"etag", ""},
    StaticEntry{"if-modified-since", ""},
    StaticEntry{"if-none-match", ""},
    StaticEntry{"last-modified", ""},
    StaticEntry{"link", ""},
    StaticEntry{"location", ""},
    StaticEntry{"referer", ""},
    StaticEntry{"set-cookie", ""},
    StaticEntry{":method", "CONNECT"},
    StaticEntry{":method", "DELETE"},
    StaticEntry{":method", "GET"},
    StaticEntry{":method", "HEAD"},
    StaticEntry{":method", "OPTIONS"},
    StaticEntry{":method", "POST"},
    StaticEntry{":method", "PUT"},
    StaticEntry{":scheme", "http"},
    StaticEntry{":scheme", "https"},
    StaticEntry{":status", "103"},
    StaticEntry{":status", "200"},
    StaticEntry{":status", "304"},
    StaticEntry{":status", "404"},
    StaticEntry{":status", "503"},
    StaticEntry{"accept", "*/*"},
    StaticEntry{"accept", "application/dns-message"},
    StaticEntry{"accept-encoding", "gzip, deflate, br"},
    StaticEntry{"accept-ranges", "bytes"},
    StaticEntry{"access-control-allow-headers", "cache-control"},
    StaticEntry{"access-control-allow-headers", "content-type"},
    StaticEntry{"access-control-allow-origin", "*"},
    StaticEntry{"cache-control", "max-age=0"},
    StaticEntry{"cache-control", "max-age=2592000"},
    StaticEntry{"cache-control", "max-age=604800"},
    StaticEntry{"cache-control", "no-cache"},
    StaticEntry{"cache-control", "no-store"},
    StaticEntry{"cache-control", "public, max-age=31536000"},
    StaticEntry{"content-encoding", "br"},
    StaticEntry{"content-encoding", "gzip"},
    StaticEntry{"content-type", "application/dns-message"},
    StaticEntry{"content-type", "application/javascript"},
    StaticEntry{"content-type", "application/json"},
    StaticEntry{"content-type", "application/x-www-form-urlencoded"},
    StaticEntry{"content-type", "image/gif"},
    StaticEntry{"content-type", "image/jpeg"},
    StaticEntry{"content-type", "image/png"},
    StaticEntry{"content-type", "text/css"},
    StaticEntry{"content-type", "text/html; charset=utf-8"},
    StaticEntry{"content-type", "text/plain"},
    StaticEntry{"content-type", "text/plain;charset=utf-8"},
    StaticEntry{"range", "bytes=0-"},
    StaticEntry{"strict-transport-security", "max-age=31536000"},
    StaticEntry{"strict-transport-security", "max-age=31536000; includesubdomains"},
    StaticEntry{"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    StaticEntry{"vary", "accept-encoding"},
    StaticEntry{"vary", "origin"},
    StaticEntry{"x-content-type-options", "nosniff"},
    StaticEntry{"x-xss-protection", "1; mode=block"},
    StaticEntry{":status", "100"},
    StaticEntry{":status", "204"},
    StaticEntry{":status", "206"},
    StaticEntry{":status", "302"},
    StaticEntry{":status", "400"},
    StaticEntry{":status", "403"},
    StaticEntry{":status", "421"},
    StaticEntry{":status", "425"},
    StaticEntry{":status", "500"},
    StaticEntry{"accept-language", ""},
    StaticEntry{"access-control-allow-credentials", "FALSE"},
    StaticEntry{"access-control-allow-credentials", "TRUE"},
    StaticEntry{"access-control-allow-headers", "*"},
    StaticEntry{"access-control-allow-methods", "get"},
    StaticEntry{"access-control-allow-methods", "get, post, options"},
    StaticEntry{"access-control-allow-methods", "options"},
    StaticEntry{"access-control-expose-headers", "content-length"},
    StaticEntry{"access-control-request-headers", "content-type"},
    StaticEntry{"access-control-request-method", "get"},
    StaticEntry{"access-control-request-method", "post"},
    StaticEntry{"alt-svc", "clear"},
    StaticEntry{"authorization", ""},
    StaticEntry{"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    StaticEntry{"early-data", "1"},
    StaticEntry{"expect-ct", ""},
    StaticEntry{"forwarded", ""},
    StaticEntry{"if-range", ""},
    StaticEntry{"origin", ""},
    StaticEntry{"purpose", "prefetch"},
    StaticEntry{"server", ""},
    StaticEntry{"timing-allow-origin", "*"},
    StaticEntry{"upgrade-insecure-requests", "1"},
    StaticEntry{"user-agent", ""},
    StaticEntry{"x-forwarded-for", ""},
    StaticEntry{"x-frame-options", "deny"},
    StaticEntry{"x-frame-options", "sameorigin"},
}};

// Values below the all-ones prefix fit in the first byte; others store all ones there and the
// remainder in 7-bit groups, lowest first, with the top bit marking continuation. With flags 0xc0
// and 6 bits, 98 becomes ff 23, since 98 - 63 = 35. The value 63 itself needs a second byte, ff
// 00. The flags must leave the prefix bits clear.
void AppendInt(Bytes& out, uint8_t flags, int prefix_bits, uint64_t v) {
  const uint64_t max_prefix = (uint64_t{1} << prefix_bits) - 1;
  if (v < max_prefix) {
    out.push_back(static_cast<uint8_t>(flags | v));
    return;
  }
  out.push_back(static_cast<uint8_t>(flags | max_prefix));
  v -= max_prefix;
  while (v >= 128) {
    out.push_back(static_cast<uint8_t>(0x80 | (v & 0x7f)));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reverses AppendInt: ff 23 with a 6-bit prefix gives 63 + 35 = 98. False covers both running out
// of input and a value that is too large. The output is written only on success, but the reader
// may have moved by then, so a caller that wants to retry must pass a copy.
bool ReadInt(quic::Reader& r, int prefix_bits, uint64_t* v) {
  const uint64_t max_prefix = (uint64_t{1} << prefix_bits) - 1;
  uint64_t x = r.U8() & max_prefix;
  if (!r.Ok()) return false;
  if (x < max_prefix) {
    *v = x;
    return true;
  }
  for (int shift = 0;; shift += 7) {
    uint8_t b = r.U8();
    // Accepts continuation bytes at shifts 0 to 56, nine at most; a tenth fails. This also keeps
    // the shift below the width of the type.
    if (!r.Ok() || shift > 56) return false;
    uint64_t add = static_cast<uint64_t>(b & 0x7f) << shift;
    if ((add >> shift) != static_cast<uint64_t>(b & 0x7f)) return false;
    x += add;
    // Checked after every addition, so the running sum stays small enough that the next group
    // cannot wrap 64 bits.
    if (x > quic::kMaxVarint) return false;
    if ((b & 0x80) == 0) break;
  }
  *v = x;
  return true;
}

// Charges 32 bytes of overhead per field, as the decoder does: ":status" with "200" counts 7 + 3 +
// 32 = 42.
size_t FieldSectionSize(const Fields& fields) {
  size_t n = 0;
  for (const Field& f : fields) n += f.name.size() + f.value.size() + 32;
  return n;
}

namespace {

// A string literal whose length has an N-bit prefix with the Huffman flag
// just above it, in a first byte that carries `flags` above that.
void AppendString(Bytes& out, uint8_t flags, int prefix_bits, std::string_view s, bool huffman) {
  const uint8_t h_flag = static_cast<uint8_t>(1u << prefix_bits);
  size_t hlen = huffman ? HuffmanEncodedLen(s) : s.size();
  // Huffman is used only when strictly shorter, so ties and empty strings go out raw. The flag
  // sits just above the length prefix: 0x80 for a 7-bit prefix, 0x08 for a 3-bit one.
  if (huffman && hlen < s.size()) {
    AppendInt(out, flags | h_flag, prefix_bits, hlen);
    HuffmanEncode(s, out);
    return;
  }
  AppendInt(out, flags, prefix_bits, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// The two failures are kept apart because DecodeFieldSection reports them as different errors: a
// section over the limit, or a decompression failure.
enum class StringResult { kOk, kMalformed, kTooLarge };

// Reads a string literal starting at the next byte, whose length has an
// N-bit prefix with the Huffman flag above it; `budget` bounds the decoded
// length, checked before anything is allocated.
StringResult ReadString(quic::Reader& r, int prefix_bits, size_t budget, std::string& out) {
  // The Huffman flag shares its byte with the length, so it is read through a copy and ReadInt
  // then starts from the same byte, masking the flag off.
  quic::Reader peek = r;
  uint8_t first = peek.U8();
  if (!peek.Ok()) return StringResult::kMalformed;
  bool huffman = (first >> prefix_bits) & 1;
  uint64_t len = 0;
  // The length is compared with what is left before it is narrowed to size_t or used to take
  // bytes, so a huge declared length ends here.
  if (!ReadInt(r, prefix_bits, &len) || len > r.Left()) return StringResult::kMalformed;
  ByteView raw = r.Take(static_cast<size_t>(len));
  out.clear();
  if (!huffman) {
    if (raw.size() > budget) return StringResult::kTooLarge;
    out.assign(raw.begin(), raw.end());
    return StringResult::kOk;
  }
  // A Huffman code is at least 5 bits a symbol: 8/5 of the input bounds the
  // output before decoding starts.
  out.reserve(std::min(budget, raw.size() * 8 / 5));
  if (HuffmanDecode(raw, out, budget)) return StringResult::kOk;
  // HuffmanDecode has a single failure value, so the fill level decides: it stops once out holds
  // budget bytes, and a shorter result means a bad code or bad padding.
  return out.size() >= budget ? StringResult::kTooLarge : StringResult::kMalformed;
}

// Exact match first, else the first entry with the name.
int FindStatic(std::string_view name, std::string_view value, bool* exact) {
  int by_name = -1;
  for (size_t i = 0; i < kStaticTable.size(); ++i) {
    if (kStaticTable[i].name != name) continue;
    if (kStaticTable[i].value == value) {
      *exact = true;
      return static_cast<int>(i);
    }
    // Keeps the lowest index for the name: ":method" with "PATCH" has no exact entry and yields
    // 15. A name that is absent yields -1.
    if (by_name < 0) by_name = static_cast<int>(i);
  }
  *exact = false;
  return by_name;
}

Error Failed(std::string_view what) {
  return Error(ErrQpackDecompressionFailed, fmt::format("qpack: decompression failed: {}", what));
}

}  // namespace

// Appends to out without clearing it and keeps field order. A lone ":method: GET" gives 00 00 d1:
// the two prefix bytes, then 0xc0 | 17.
void EncodeFieldSection(const Fields& fields, Bytes& out, EncoderOptions opt) {
  // Required Insert Count 0, Base 0: nothing refers to a dynamic table.
  out.push_back(0);
  out.push_back(0);
  for (const Field& f : fields) {
    bool exact = false;
    int idx = FindStatic(f.name, f.value, &exact);
    if (exact) {
      AppendInt(out, 0xc0, 6, static_cast<uint64_t>(idx));  // indexed, static
    } else if (idx >= 0) {
      // ":status: 418" matches by name at 24, which exceeds the 4-bit prefix: 0x50 | 15 = 5f, then
      // 24 - 15 = 09, then the value literal.
      AppendInt(out, 0x50, 4, static_cast<uint64_t>(idx));  // literal, static name
      AppendString(out, 0, 7, f.value, opt.huffman);
    } else {
      // Here 0x20 marks the form, 0x08 is the Huffman flag and three bits hold the length, so a
      // raw 4-byte name starts with 0x24.
      AppendString(out, 0x20, 3, f.name, opt.huffman);  // literal name
      AppendString(out, 0, 7, f.value, opt.huffman);
    }
  }
}

Result<Fields> DecodeFieldSection(ByteView in, size_t max_size) {
  quic::Reader r(in);
  uint64_t ric = 0, delta_base = 0;
  // The base is read only to move past it; no form accepted below uses it.
  if (!ReadInt(r, 8, &ric) || !ReadInt(r, 7, &delta_base)) return Fail(Failed("truncated prefix"));
  // With a table capacity of 0 the only valid encoded Required Insert Count
  // is 0 (RFC 9204 4.5.1.1).
  if (ric != 0) return Fail(Failed("dynamic table reference with capacity 0"));
  Fields fields;
  size_t size = 0;
  auto add = [&](std::string name, std::string value) -> bool {
    size_t n = name.size() + value.size() + 32;
    // Since size never exceeds max_size, the subtraction cannot wrap, whereas adding n to size
    // first could.
    if (n > max_size - size) return false;
    size += n;
    fields.push_back({std::move(name), std::move(value)});
    return true;
  };
  // Room left for the next string once the field's overhead and known parts are charged. With
  // max_size 100, size 42 and used 37 it is 21; it clamps to 0 instead of wrapping.
  auto budget = [&](size_t used) { return max_size - size > used ? max_size - size - used : 0; };
  auto string_error = [](StringResult res, std::string_view what) {
    return res == StringResult::kTooLarge ? Error(ErrFieldSectionTooLarge) : Failed(what);
  };
  while (!r.Empty()) {
    // The form bits share a byte with the index or length, so they are peeked and r stays at the
    // start of the line. The tests run from the highest bit down, each relying on the earlier ones
    // being clear.
    quic::Reader peek = r;
    uint8_t b = peek.U8();
    if (b & 0x80) {  // indexed field line
      uint64_t idx = 0;
      if (!ReadInt(r, 6, &idx)) return Fail(Failed("truncated index"));
      if ((b & 0x40) == 0) return Fail(Failed("dynamic table reference with capacity 0"));
      // Must precede the table access, because the index comes from the peer and valid ones end at
      // 98.
      if (idx >= kStaticTable.size()) return Fail(Failed("static index out of range"));
      const StaticEntry& e = kStaticTable[idx];
      if (!add(std::string(e.name), std::string(e.value))) return Fail(ErrFieldSectionTooLarge);
    } else if (b & 0x40) {  // literal with name reference
      uint64_t idx = 0;
      if (!ReadInt(r, 4, &idx)) return Fail(Failed("truncated name index"));
      if ((b & 0x10) == 0) return Fail(Failed("dynamic table reference with capacity 0"));
      if (idx >= kStaticTable.size()) return Fail(Failed("static index out of range"));
      std::string_view name = kStaticTable[idx].name;
      std::string value;
      StringResult res = ReadString(r, 7, budget(name.size() + 32), value);
      if (res != StringResult::kOk) return Fail(string_error(res, "bad value literal"));
      // Still needed after the budgeted read: with the budget clamped to 0 an empty value reads
      // fine, yet the name and the 32 bytes may not fit.
      if (!add(std::string(name), std::move(value))) return Fail(ErrFieldSectionTooLarge);
    } else if (b & 0x20) {  // literal with literal name
      std::string name, value;
      StringResult res = ReadString(r, 3, budget(32), name);
      if (res != StringResult::kOk) return Fail(string_error(res, "bad name literal"));
      // The name just decoded is charged as well, so name and value together stay within the
      // limit.
      res = ReadString(r, 7, budget(32 + name.size()), value);
      if (res != StringResult::kOk) return Fail(string_error(res, "bad value literal"));
      if (!add(std::move(name), std::move(value))) return Fail(ErrFieldSectionTooLarge);
    } else {  // post-base forms: dynamic entries only
      return Fail(Failed("post-base reference with capacity 0"));
    }
  }
  return fields;
}

namespace {

// Runs `parse` over the buffered bytes plus `data`; a parse that runs out
// of input keeps the tail for the next call. Instructions are tiny, so a
// tail beyond 16 bytes is a malformed integer.
template <typename Parse>
Result<> FeedInstructions(Bytes& pending, ByteView data, const ErrorKind& kind, Parse parse) {
  // The reader works over pending, so the buffer must not change again until the erase after the
  // loop.
  pending.insert(pending.end(), data.begin(), data.end());
  quic::Reader r(pending);
  size_t done = 0;
  while (!r.Empty()) {
    // Each parse runs on a copy, and r advances only when an instruction is complete, so a partial
    // one is parsed again from its first byte on the next call. A parse that returns true must
    // have consumed something, or the loop would not end.
    quic::Reader attempt = r;
    Result<bool> step = parse(attempt);  // false: needs more bytes
    if (!step) return Fail(step.error());
    if (!*step) break;
    r = attempt;
    done = r.Pos();
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(done));
  // Measured after complete instructions are removed, so a large batch is fine. ReadInt also
  // returns false for an overlong integer, which looks like missing input; this bound is what
  // finally turns it into an error.
  if (pending.size() > 16) return Fail(Error(kind, std::string(kind.text) + ": malformed instruction"));
  return {};
}

}  // namespace

// The one instruction accepted is a capacity of 0, the single byte 0x20. Others fail on their
// first byte, without waiting for the rest. For 3f the capacity continues, so the parse waits; a
// following 00 makes it 31 and is refused.
Result<> EncoderStreamParser::Feed(ByteView data) {
  return FeedInstructions(pending_, data, ErrQpackEncoderStream, [](quic::Reader& r) -> Result<bool> {
    quic::Reader peek = r;
    uint8_t b = peek.U8();
    if ((b & 0xe0) != 0x20) {
      // Inserts and duplicates need a table of non-zero capacity.
      return Fail(Error(ErrQpackEncoderStream, "qpack: encoder stream error: insert into a table of capacity 0"));
    }
    uint64_t cap = 0;
    if (!ReadInt(r, 5, &cap)) return false;
    if (cap != 0) {
      return Fail(Error(ErrQpackEncoderStream,
                        fmt::format("qpack: encoder stream error: table capacity {} above the maximum 0", cap)));
    }
    return true;
  });
}

// EncodeFieldSection writes a Required Insert Count of 0 and nothing is inserted, so a peer has no
// section to acknowledge and no inserts to count. Both instructions are read in full before being
// refused.
Result<> DecoderStreamParser::Feed(ByteView data) {
  return FeedInstructions(pending_, data, ErrQpackDecoderStream, [](quic::Reader& r) -> Result<bool> {
    quic::Reader peek = r;
    uint8_t b = peek.U8();
    uint64_t v = 0;
    if (b & 0x80) {
      if (!ReadInt(r, 7, &v)) return false;
      return Fail(Error(ErrQpackDecoderStream,
                        "qpack: decoder stream error: acknowledgment of a section that needed no acknowledgment"));
    }
    if (b & 0x40) {  // stream cancellation: nothing to release
      // The stream number is parsed only to find the end of the instruction: 0x44 cancels stream 4
      // and is then dropped. A truncated number returns false and waits for more bytes.
      return ReadInt(r, 6, &v);
    }
    if (!ReadInt(r, 6, &v)) return false;
    return Fail(Error(ErrQpackDecoderStream, "qpack: decoder stream error: insert count increment without inserts"));
  });
}

}  // namespace qpack
}  // namespace nimbra::http3

/*
 * Writes and reads MessagePack values whose lengths and numbers are big-endian. Encoder appends to
 * one growing buffer and picks the shortest header that fits each length. Decoder moves a cursor
 * over a borrowed span; its reads all go through Take, so input that ends early gives ErrDecode. A
 * map is only a header with a pair count: the caller must then write or read that many keys and
 * values itself, in order. A failed read may leave the cursor partway through a value.
 */
#include "component/profile/cachefile/msgpack.h"

namespace nimbra::cachefile::msgpack {

namespace {
// Bounds the recursion in SkipDepth, so deeply nested input fails instead of using up the stack.
constexpr int kMaxDepth = 32;
}

// Emits the low bytes of v, highest first: v = 300 with bytes = 2 gives 0x01 0x2c.
void Encoder::PutBE(uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) Put(static_cast<uint8_t>(v >> (8 * i)));
}

void Encoder::MapHeader(size_t n) {
  if (n <= 15) {
    // The count sits in the low four bits, so a map of 3 pairs starts with 0x83.
    Put(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    Put(0xde);
    PutBE(n, 2);
  } else {
    Put(0xdf);
    PutBE(n, 4);
  }
}

void Encoder::Str(std::string_view s) {
  const size_t n = s.size();
  if (n <= 31) {
    Put(static_cast<uint8_t>(0xa0 | n));
  } else if (n <= 0xFF) {
    Put(0xd9);
    PutBE(n, 1);
  } else if (n <= 0xFFFF) {
    Put(0xda);
    PutBE(n, 2);
  } else {
    Put(0xdb);
    PutBE(n, 4);
  }
  out_.insert(out_.end(), s.begin(), s.end());
}

void Encoder::Bin(std::span<const uint8_t> b) {
  const size_t n = b.size();
  if (n <= 0xFF) {
    Put(0xc4);
    PutBE(n, 1);
  } else if (n <= 0xFFFF) {
    Put(0xc5);
    PutBE(n, 2);
  } else {
    Put(0xc6);
    PutBE(n, 4);
  }
  out_.insert(out_.end(), b.begin(), b.end());
}

void Encoder::Timestamp(Time t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t nsec = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder, which
  // the unsigned nanoseconds field cannot hold. At -1.5 s, sec = -1 and nsec = -500000000 become
  // -2 and 500000000.
  if (nsec < 0) {
    nsec += 1'000'000'000;
    sec -= 1;
  }
  // The 64-bit form keeps seconds in the low 34 bits and nanoseconds in the 30 above; negative or
  // larger seconds need the 96-bit form.
  if (sec >= 0 && (static_cast<uint64_t>(sec) >> 34) == 0) {
    const uint64_t packed = (static_cast<uint64_t>(nsec) << 34) | static_cast<uint64_t>(sec);
    // The upper half is zero only when nsec is 0 and sec fits 32 bits, so the low half alone then
    // holds the time.
    if ((packed & 0xFFFFFFFF00000000ULL) == 0) {
      Put(0xd6);
      Put(0xff);
      PutBE(packed, 4);
    } else {
      Put(0xd7);
      Put(0xff);
      PutBE(packed, 8);
    }
    return;
  }
  Put(0xc7);
  // Payload length: 4 bytes of nanoseconds plus 8 of signed seconds.
  Put(12);
  Put(0xff);
  PutBE(static_cast<uint64_t>(nsec), 4);
  PutBE(static_cast<uint64_t>(sec), 8);
}

Result<std::span<const uint8_t>> Decoder::Take(size_t n) {
  // pos_ never passes in_.size(), so this subtraction cannot wrap, whereas pos_ + n could for a
  // huge n. On failure the cursor stays put.
  if (in_.size() - pos_ < n) return Fail(ErrDecode);
  auto s = in_.subspan(pos_, n);
  pos_ += n;
  return s;
}

Result<uint64_t> Decoder::BE(int bytes) {
  NIMBRA_TRY(auto s, Take(static_cast<size_t>(bytes)));
  uint64_t v = 0;
  for (uint8_t b : s) v = (v << 8) | b;
  return v;
}

Result<size_t> Decoder::MapHeader() {
  NIMBRA_TRY(auto b, BE(1));
  if ((b & 0xf0) == 0x80) return static_cast<size_t>(b & 0x0f);
  if (b == 0xde) return BE(2);
  if (b == 0xdf) return BE(4);
  return Fail(ErrDecode);
}

Result<std::string> Decoder::Str() {
  NIMBRA_TRY(auto b, BE(1));
  uint64_t n = 0;
  if ((b & 0xe0) == 0xa0) {
    n = b & 0x1f;
  } else if (b == 0xd9 || b == 0xda || b == 0xdb) {
    NIMBRA_TRY(n, BE(b == 0xd9 ? 1 : b == 0xda ? 2 : 4));
  } else if (b == 0xc4 || b == 0xc5 || b == 0xc6) {
    // Some writers store text as a byte string; both read back as text.
    NIMBRA_TRY(n, BE(b == 0xc4 ? 1 : b == 0xc5 ? 2 : 4));
  } else if (b == 0xc0) {
    // Nil reads as an empty string, as it does for Bin with bytes.
    return std::string();
  } else {
    return Fail(ErrDecode);
  }
  NIMBRA_TRY(auto s, Take(n));
  return std::string(s.begin(), s.end());
}

Result<std::vector<uint8_t>> Decoder::Bin() {
  NIMBRA_TRY(auto b, BE(1));
  uint64_t n = 0;
  if (b == 0xc4 || b == 0xc5 || b == 0xc6) {
    NIMBRA_TRY(n, BE(b == 0xc4 ? 1 : b == 0xc5 ? 2 : 4));
  } else if ((b & 0xe0) == 0xa0) {
    n = b & 0x1f;
  } else if (b == 0xd9 || b == 0xda || b == 0xdb) {
    NIMBRA_TRY(n, BE(b == 0xd9 ? 1 : b == 0xda ? 2 : 4));
  } else if (b == 0xc0) {
    return std::vector<uint8_t>();
  } else {
    return Fail(ErrDecode);
  }
  NIMBRA_TRY(auto s, Take(n));
  return std::vector<uint8_t>(s.begin(), s.end());
}

Result<Time> Decoder::Timestamp() {
  using namespace std::chrono;
  NIMBRA_TRY(auto b, BE(1));
  int64_t sec = 0;
  int64_t nsec = 0;
  if (b == 0xd6) {
    NIMBRA_TRY(auto type, BE(1));
    if (type != 0xff) return Fail(ErrDecode);
    NIMBRA_TRY(auto v, BE(4));
    sec = static_cast<int64_t>(v);
  } else if (b == 0xd7) {
    NIMBRA_TRY(auto type, BE(1));
    if (type != 0xff) return Fail(ErrDecode);
    NIMBRA_TRY(auto v, BE(8));
    nsec = static_cast<int64_t>(v >> 34);
    sec = static_cast<int64_t>(v & ((1ULL << 34) - 1));
  } else if (b == 0xc7) {
    NIMBRA_TRY(auto len, BE(1));
    NIMBRA_TRY(auto type, BE(1));
    if (len != 12 || type != 0xff) return Fail(ErrDecode);
    NIMBRA_TRY(auto ns, BE(4));
    NIMBRA_TRY(auto s, BE(8));
    nsec = static_cast<int64_t>(ns);
    sec = static_cast<int64_t>(s);
  } else if (b == 0xc0) {
    return Time{};
  } else {
    return Fail(ErrDecode);
  }
  // The 30-bit field can reach 1073741823 and the 32-bit one 4294967295, so both can carry more
  // than a second.
  if (nsec >= 1'000'000'000) return Fail(ErrDecode);
  // Beyond what the clock's nanosecond count holds (about ±292 years around 1970).
  constexpr int64_t kLimit = 9'000'000'000LL;
  // Must come before the sum below, which is formed in nanoseconds and would overflow int64 from
  // about 9.22 billion seconds.
  if (sec > kLimit || sec < -kLimit) return Fail(ErrDecode);
  return Time{duration_cast<system_clock::duration>(seconds(sec) + nanoseconds(nsec))};
}

Result<> Decoder::Skip() { return SkipDepth(0); }

Result<> Decoder::SkipDepth(int depth) {
  if (depth > kMaxDepth) return Fail(ErrDecode);
  NIMBRA_TRY(auto b, BE(1));
  auto skip_n = [&](uint64_t n) -> Result<> {
    NIMBRA_TRY(auto s, Take(n));
    (void)s;
    return {};
  };
  // Every item takes at least one byte, so an inflated count stops with an error where the input
  // ends.
  auto items = [&](uint64_t n) -> Result<> {
    for (uint64_t i = 0; i < n; ++i) NIMBRA_TRY_VOID(SkipDepth(depth + 1));
    return {};
  };
  if (b <= 0x7f || b >= 0xe0) return {};
  // A map of n pairs holds 2n values, since keys are skipped like any other value.
  if ((b & 0xf0) == 0x80) return items(2ULL * (b & 0x0f));
  if ((b & 0xf0) == 0x90) return items(b & 0x0f);
  if ((b & 0xe0) == 0xa0) return skip_n(b & 0x1f);
  switch (b) {
    case 0xc0: case 0xc2: case 0xc3: return {};
    case 0xc4: case 0xd9: { NIMBRA_TRY(auto n, BE(1)); return skip_n(n); }
    case 0xc5: case 0xda: { NIMBRA_TRY(auto n, BE(2)); return skip_n(n); }
    case 0xc6: case 0xdb: { NIMBRA_TRY(auto n, BE(4)); return skip_n(n); }
    // The stored length leaves out the extension's type byte, hence n + 1. The fixed sizes below
    // include it too: 0xd6 is 1 + 4 = 5.
    case 0xc7: { NIMBRA_TRY(auto n, BE(1)); return skip_n(n + 1); }
    case 0xc8: { NIMBRA_TRY(auto n, BE(2)); return skip_n(n + 1); }
    case 0xc9: { NIMBRA_TRY(auto n, BE(4)); return skip_n(n + 1); }
    case 0xca: case 0xce: case 0xd2: return skip_n(4);
    case 0xcb: case 0xcf: case 0xd3: return skip_n(8);
    case 0xcc: case 0xd0: return skip_n(1);
    case 0xcd: case 0xd1: return skip_n(2);
    case 0xd4: return skip_n(2);
    case 0xd5: return skip_n(3);
    case 0xd6: return skip_n(5);
    case 0xd7: return skip_n(9);
    case 0xd8: return skip_n(17);
    case 0xdc: { NIMBRA_TRY(auto n, BE(2)); return items(n); }
    case 0xdd: { NIMBRA_TRY(auto n, BE(4)); return items(n); }
    case 0xde: { NIMBRA_TRY(auto n, BE(2)); return items(2 * n); }
    case 0xdf: { NIMBRA_TRY(auto n, BE(4)); return items(2 * n); }
    default: return Fail(ErrDecode);
  }
}

}  // namespace nimbra::cachefile::msgpack

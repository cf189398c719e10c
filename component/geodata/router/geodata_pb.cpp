/*
 * Decodes and encodes the geodata records in the protocol-buffer wire format. Decoding is layered:
 * WireReader cuts a message into fields, ForEachField hands each one to a lambda, and the lambda
 * stores it or passes its bytes to the decoder of the nested message. The first error stops the
 * whole decode. Encoding runs the other way, building each nested message as a string first
 * because its length must be written before it.
 */
#include "component/geodata/router/geodata_pb.h"

#include "common/utils/utf8.h"

namespace nimbra::geodata::router {
namespace {

enum WireType { kVarint = 0, kI64 = 1, kLen = 2, kSGroup = 3, kEGroup = 4, kI32 = 5 };

Error Invalid(std::string_view why) { return Error(ErrInvalidProto, fmt::format("invalid protobuf data: {}", why)); }

// One field at a time over a message's bytes.
struct Field {
  uint32_t number = 0;
  int wire = 0;
  uint64_t varint = 0;     // kVarint
  // A view into the message being read, not a copy, so the input must outlive the field.
  std::string_view bytes;  // kLen
};

class WireReader {
 public:
  explicit WireReader(std::string_view d) : d_(d) {}
  bool Done() const { return pos_ >= d_.size(); }

  // Splits the tag into its low three bits, the wire type, and the field number above them: 0x12
  // gives wire type 2 and field 2. The value is consumed even if no caller wants the field, which
  // is how unknown fields are skipped.
  Result<Field> Next() {
    Field f;
    uint64_t tag;
    NIMBRA_TRY_VOID(Varint(&tag));
    f.number = uint32_t(tag >> 3);
    f.wire = int(tag & 7);
    // Tests the 64-bit value and not f.number, which is already cut to 32 bits: a number of 2^32 +
    // 1 would look like field 1 there.
    if ((tag >> 3) == 0 || (tag >> 3) > 0x1FFFFFFF) return Fail(Invalid("bad field number"));
    switch (f.wire) {
      case kVarint:
        NIMBRA_TRY_VOID(Varint(&f.varint));
        break;
      case kI64:
        // No record here has fixed-width fields, so they are stepped over without keeping a value.
        NIMBRA_TRY_VOID(Skip(8));
        break;
      case kI32:
        NIMBRA_TRY_VOID(Skip(4));
        break;
      case kLen: {
        uint64_t n;
        NIMBRA_TRY_VOID(Varint(&n));
        // pos_ never passes the end, so the subtraction cannot wrap, and a huge n is caught before
        // it is narrowed or added.
        if (n > d_.size() - pos_) return Fail(Invalid("length past the end"));
        f.bytes = d_.substr(pos_, size_t(n));
        pos_ += size_t(n);
        break;
      }
      default:
        return Fail(Invalid("unsupported wire type"));
    }
    return f;
  }

 private:
  Result<> Varint(uint64_t* v) {
    // An empty remainder also yields 0, so a message that ends right after a tag fails here.
    size_t n = ReadUvarint(d_.substr(pos_), v);
    if (n == 0) return Fail(Invalid("bad varint"));
    pos_ += n;
    return Ok();
  }
  Result<> Skip(size_t n) {
    if (n > d_.size() - pos_) return Fail(Invalid("truncated fixed field"));
    pos_ += n;
    return Ok();
  }
  std::string_view d_;
  size_t pos_ = 0;
};

Result<std::string> String(const Field& f) {
  if (!utils::ValidUtf8(f.bytes)) return Fail(Invalid("string field contains invalid UTF-8"));
  return std::string(f.bytes);
}

// Runs on(field) for every field of the message.
template <typename F>
Result<> ForEachField(std::string_view data, F&& on) {
  WireReader r(data);
  while (!r.Done()) {
    NIMBRA_TRY(Field f, r.Next());
    // Fields arrive in file order. For a single-valued field that occurs twice, the later value
    // therefore replaces the earlier one, while repeated fields are appended.
    NIMBRA_TRY_VOID(on(f));
  }
  return Ok();
}

Result<CIDR> DecodeCIDR(std::string_view data) {
  CIDR m;
  NIMBRA_TRY_VOID(ForEachField(data, [&](const Field& f) -> Result<> {
    if (f.number == 1 && f.wire == kLen) m.ip.assign(f.bytes);
    if (f.number == 2 && f.wire == kVarint) m.prefix = uint32_t(f.varint);
    return Ok();
  }));
  return m;
}

Result<Attribute> DecodeAttribute(std::string_view data) {
  Attribute m;
  NIMBRA_TRY_VOID(ForEachField(data, [&](const Field& f) -> Result<> {
    if (f.number == 1 && f.wire == kLen) {
      NIMBRA_TRY(m.key, String(f));
    } else if (f.number == 2 && f.wire == kVarint) {
      // Both value fields belong to one oneof, so kind records whichever came last and tells
      // readers which member to use.
      m.kind = Attribute::Kind::kBool;
      m.bool_value = f.varint != 0;
    } else if (f.number == 3 && f.wire == kVarint) {
      m.kind = Attribute::Kind::kInt;
      m.int_value = int64_t(f.varint);
    }
    return Ok();
  }));
  return m;
}

Result<Domain> DecodeDomain(std::string_view data) {
  Domain m;
  NIMBRA_TRY_VOID(ForEachField(data, [&](const Field& f) -> Result<> {
    if (f.number == 1 && f.wire == kVarint) {
      // Stored as a plain integer, so a type number outside the enum is kept and not rejected.
      m.type = int32_t(f.varint);
    } else if (f.number == 2 && f.wire == kLen) {
      NIMBRA_TRY(m.value, String(f));
    } else if (f.number == 3 && f.wire == kLen) {
      NIMBRA_TRY(auto a, DecodeAttribute(f.bytes));
      m.attribute.push_back(std::move(a));
    }
    return Ok();
  }));
  return m;
}

// Writes seven bits per byte, lowest first, with the high bit set on all but the last. 300 becomes
// AC 02: 300 & 0x7F is 0x2C, plus 0x80 gives 0xAC, and 300 >> 7 is 2.
void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(char(v | 0x80));
    v >>= 7;
  }
  out.push_back(char(v));
}
void PutTag(std::string& out, uint32_t field, int wire) { PutVarint(out, (uint64_t(field) << 3) | uint64_t(wire)); }
void PutBytes(std::string& out, uint32_t field, std::string_view b) {
  PutTag(out, field, kLen);
  PutVarint(out, b.size());
  out.append(b);
}
void PutVarintField(std::string& out, uint32_t field, uint64_t v) {
  PutTag(out, field, kVarint);
  PutVarint(out, v);
}

// Empty and zero values are left out, as proto3 does; the decoder's member defaults bring them
// back.
std::string Encode(const CIDR& m) {
  std::string out;
  if (!m.ip.empty()) PutBytes(out, 1, m.ip);
  if (m.prefix) PutVarintField(out, 2, m.prefix);
  return out;
}

std::string Encode(const Attribute& m) {
  std::string out;
  if (!m.key.empty()) PutBytes(out, 1, m.key);
  // Written even when false, because in a oneof the presence of the field is information that kind
  // must get back.
  if (m.kind == Attribute::Kind::kBool) PutVarintField(out, 2, m.bool_value);
  if (m.kind == Attribute::Kind::kInt) PutVarintField(out, 3, uint64_t(m.int_value));
  return out;
}

std::string Encode(const Domain& m) {
  std::string out;
  // Widened through int64_t so that a negative type is sign-extended, which takes ten bytes; the
  // decoder's narrowing restores it.
  if (m.type) PutVarintField(out, 1, uint64_t(int64_t(m.type)));
  if (!m.value.empty()) PutBytes(out, 2, m.value);
  for (const auto& a : m.attribute) PutBytes(out, 3, Encode(a));
  return out;
}

}  // namespace

size_t ReadUvarint(std::string_view data, uint64_t* value) {
  uint64_t v = 0;
  for (size_t i = 0; i < data.size() && i < 10; ++i) {
    auto b = static_cast<uint8_t>(data[i]);
    // Nine bytes carry 63 bits, so the tenth may add only one more. *value is written only on
    // success.
    if (i == 9 && b > 1) return 0;  // overflows 64 bits
    v |= uint64_t(b & 0x7F) << (7 * i);
    if (b < 0x80) {
      *value = v;
      return i + 1;
    }
  }
  return 0;
}

// Takes the message of a single entry without its outer tag and length, so it serves both the list
// decoder and the bytes found by the scan.
Result<GeoIP> DecodeGeoIP(std::string_view data) {
  GeoIP m;
  NIMBRA_TRY_VOID(ForEachField(data, [&](const Field& f) -> Result<> {
    if (f.number == 1 && f.wire == kLen) {
      NIMBRA_TRY(m.country_code, String(f));
    } else if (f.number == 2 && f.wire == kLen) {
      NIMBRA_TRY(auto c, DecodeCIDR(f.bytes));
      m.cidr.push_back(std::move(c));
    } else if (f.number == 3 && f.wire == kVarint) {
      m.reverse_match = f.varint != 0;
    }
    return Ok();
  }));
  return m;
}

Result<GeoSite> DecodeGeoSite(std::string_view data) {
  GeoSite m;
  NIMBRA_TRY_VOID(ForEachField(data, [&](const Field& f) -> Result<> {
    if (f.number == 1 && f.wire == kLen) {
      NIMBRA_TRY(m.country_code, String(f));
    } else if (f.number == 2 && f.wire == kLen) {
      NIMBRA_TRY(auto d, DecodeDomain(f.bytes));
      m.domain.push_back(std::move(d));
    }
    return Ok();
  }));
  return m;
}

// Empty input is valid and gives an empty list.
Result<GeoIPList> DecodeGeoIPList(std::string_view data) {
  GeoIPList m;
  NIMBRA_TRY_VOID(ForEachField(data, [&](const Field& f) -> Result<> {
    if (f.number == 1 && f.wire == kLen) {
      NIMBRA_TRY(auto e, DecodeGeoIP(f.bytes));
      m.entry.push_back(std::move(e));
    }
    return Ok();
  }));
  return m;
}

Result<GeoSiteList> DecodeGeoSiteList(std::string_view data) {
  GeoSiteList m;
  NIMBRA_TRY_VOID(ForEachField(data, [&](const Field& f) -> Result<> {
    if (f.number == 1 && f.wire == kLen) {
      NIMBRA_TRY(auto e, DecodeGeoSite(f.bytes));
      m.entry.push_back(std::move(e));
    }
    return Ok();
  }));
  return m;
}

std::string Encode(const GeoIP& m) {
  std::string out;
  // The code goes first because the scan looks for it at the start of the entry. An empty code is
  // omitted, and an entry with prefixes then starts with 0x12.
  if (!m.country_code.empty()) PutBytes(out, 1, m.country_code);
  for (const auto& c : m.cidr) PutBytes(out, 2, Encode(c));
  if (m.reverse_match) PutVarintField(out, 3, 1);
  return out;
}

std::string Encode(const GeoSite& m) {
  std::string out;
  if (!m.country_code.empty()) PutBytes(out, 1, m.country_code);
  for (const auto& d : m.domain) PutBytes(out, 2, Encode(d));
  return out;
}

std::string Encode(const GeoIPList& m) {
  std::string out;
  // Every entry is written, even one that encodes to nothing, which becomes 0A 00, so the number
  // of entries survives a round trip.
  for (const auto& e : m.entry) PutBytes(out, 1, Encode(e));
  return out;
}

std::string Encode(const GeoSiteList& m) {
  std::string out;
  for (const auto& e : m.entry) PutBytes(out, 1, Encode(e));
  return out;
}

}  // namespace nimbra::geodata::router

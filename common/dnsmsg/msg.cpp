/*
 * Converts DNS messages between wire form and the Msg type, and gives types, classes and rcodes as
 * text. Packing sends header, questions and records through one Writer, whose offset and table of
 * seen name suffixes last for the whole message; Len and Truncate run the same steps with a Writer
 * that only counts. Unpacking moves a Reader over the input, each record's data bounded by its
 * stated length. Names are kept as escaped text and become labels only at the wire. An rcode above
 * 15 is split: its upper bits travel in the TTL of the EDNS record.
 */
#include "common/dnsmsg/msg.h"

#include <stdlib.h>  // arc4random

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include <fmt/format.h>

namespace nimbra::dns::msg {
namespace asio = boost::asio;

namespace {

struct TypeName {
  uint16_t type;
  std::string_view name;
};
constexpr std::array kTypeNames{
    TypeName{TypeNone, "None"},   TypeName{TypeA, "A"},         TypeName{TypeNS, "NS"},
    TypeName{TypeCNAME, "CNAME"}, TypeName{TypeSOA, "SOA"},     TypeName{TypePTR, "PTR"},
    TypeName{TypeHINFO, "HINFO"}, TypeName{TypeMX, "MX"},       TypeName{TypeTXT, "TXT"},
    TypeName{TypeAAAA, "AAAA"},   TypeName{TypeSRV, "SRV"},     TypeName{TypeNAPTR, "NAPTR"},
    TypeName{TypeDNAME, "DNAME"}, TypeName{TypeOPT, "OPT"},     TypeName{TypeDS, "DS"},
    TypeName{TypeRRSIG, "RRSIG"}, TypeName{TypeNSEC, "NSEC"},   TypeName{TypeDNSKEY, "DNSKEY"},
    TypeName{TypeNSEC3, "NSEC3"}, TypeName{TypeTLSA, "TLSA"},   TypeName{TypeSVCB, "SVCB"},
    TypeName{TypeHTTPS, "HTTPS"}, TypeName{TypeSPF, "SPF"},     TypeName{TypeAXFR, "AXFR"},
    TypeName{TypeANY, "ANY"},     TypeName{TypeCAA, "CAA"},
};

const TypeName* FindType(uint16_t t) {
  for (const auto& e : kTypeNames)
    if (e.type == t) return &e;
  return nullptr;
}

// Bytes that presentation form escapes with a backslash.
bool NeedsEscape(uint8_t b) {
  // An unescaped dot would split the label when NameToWireInto reads the text back, and a bare
  // backslash would start an escape there.
  switch (b) {
    case '.': case '\\': case '"': case '(': case ')': case ';': case '@': case '$':
      return true;
    default:
      return false;
  }
}

void AppendLabel(std::string& out, std::span<const uint8_t> label) {
  for (uint8_t b : label) {
    if (b < 0x21 || b > 0x7e) {
      // Always three digits, as NameToWireInto refuses fewer: a space (32) becomes \032.
      out += fmt::format("\\{:03d}", b);
    } else {
      if (NeedsEscape(b)) out += '\\';
      out += static_cast<char>(b);
    }
  }
  out += '.';
}

// A name's wire form (length-prefixed labels, no final zero byte) in a
// fixed buffer: names are packed on every reply, so no heap per name.
struct WireName {
  std::array<char, kMaxNameWire> b;
  size_t n = 0;
  std::string_view View() const { return {b.data(), n}; }
};

// The wire form of a presentation name, validated against the label and
// name limits.
Result<> NameToWireInto(std::string_view name, WireName& out) {
  // "" and "." both mean the root, which has no labels: n stays 0 and Writer::Name adds the zero
  // byte.
  out.n = 0;
  if (name.empty() || name == ".") return Ok();
  char label[kMaxLabel];
  size_t ll = 0;
  bool long_label = false;
  auto push = [&](char c) {
    // Bytes beyond the label limit are dropped but remembered, so flush rejects the name instead
    // of cutting it.
    if (ll < kMaxLabel)
      label[ll++] = c;
    else
      long_label = true;
  };
  auto flush = [&]() -> bool {
    if (ll == 0 || long_label) return false;
    // With its final zero byte the name must stay within the limit.
    if (out.n + 1 + ll + 1 > kMaxNameWire) return false;
    // Each label is stored behind its length: "a.bc." gives 1 a 2 b c, so n is 5.
    out.b[out.n++] = static_cast<char>(ll);
    std::memcpy(out.b.data() + out.n, label, ll);
    out.n += ll;
    ll = 0;
    return true;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return Fail(ErrBadName);
      // Three digits name one byte, stored as part of the label: \046 is a dot that doesn't
      // separate, and \256 is refused.
      if (i + 3 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1])) &&
          std::isdigit(static_cast<unsigned char>(name[i + 2])) &&
          std::isdigit(static_cast<unsigned char>(name[i + 3]))) {
        int v = (name[i + 1] - '0') * 100 + (name[i + 2] - '0') * 10 + (name[i + 3] - '0');
        if (v > 255) return Fail(ErrBadName);
        push(static_cast<char>(v));
        i += 3;
      } else if (std::isdigit(static_cast<unsigned char>(name[i + 1]))) {
        return Fail(ErrBadName);  // "\1" or "\12": a cut decimal escape
      } else {
        push(name[++i]);
      }
    } else if (c == '.') {
      if (!flush()) return Fail(ErrBadName);
    } else {
      push(c);
    }
  }
  // Closes a last label without a final dot, so "a.b" and "a.b." give the same bytes.
  if ((ll || long_label) && !flush()) return Fail(ErrBadName);
  return Ok();
}

Result<std::string> NameToWire(std::string_view name) {
  WireName w;
  NIMBRA_TRY_VOID(NameToWireInto(name, w));
  return std::string(w.View());
}

// Writes into a caller's buffer; with an empty buffer it only measures.
class Writer {
 public:
  // The measure flag, not the size of the buffer, turns writing off. With an empty buffer and no
  // flag the first byte sets overflow.
  Writer(std::span<uint8_t> out, bool measure, bool compress)
      : out_(out), measure_(measure), compress_(compress) {}

  size_t Offset() const { return off_; }
  bool Overflow() const { return overflow_; }

  void U8(uint8_t v) { Put(&v, 1); }
  void U16(uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    Put(b, 2);
  }
  void U32(uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                    static_cast<uint8_t>(v)};
    Put(b, 4);
  }
  void Raw(std::span<const uint8_t> b) { Put(b.data(), b.size()); }
  // Fills in a field reserved earlier without moving the offset. It does nothing when measuring or
  // when the field lies beyond the buffer, a case in which Put has already noted the overflow.
  void PatchU16(size_t at, uint16_t v) {
    if (measure_ || at + 2 > out_.size()) return;
    out_[at] = static_cast<uint8_t>(v >> 8);
    out_[at + 1] = static_cast<uint8_t>(v);
  }

  // compressible: this position may use a pointer (question names, owner
  // names and the names of the classic record types).
  Result<> Name(std::string_view name, bool compressible) {
    WireName wire;
    NIMBRA_TRY_VOID(NameToWireInto(name, wire));
    size_t p = 0;
    while (p < wire.n) {
      if (compress_) {
        std::string_view suffix(wire.b.data() + p, wire.n - p);
        const size_t h = std::hash<std::string_view>{}(suffix);
        // The first offset of a suffix is the one pointed to.
        const int64_t at = Find(suffix, h);
        if (at >= 0) {
          // Where pointers aren't allowed the name is written in full, yet its new suffixes are
          // still added, so later names may point into it.
          if (compressible) {
            U16(static_cast<uint16_t>(0xC000 | at));
            return Ok();
          }
        } else if (off_ < 0x3FFF) {
          // A pointer has 14 bits for the offset, so suffixes too far into the message are not
          // remembered.
          Add(suffix, h, static_cast<uint16_t>(off_));
        }
      }
      size_t len = static_cast<uint8_t>(wire.b[p]);
      Put(reinterpret_cast<const uint8_t*>(wire.b.data() + p), len + 1);
      p += len + 1;
    }
    U8(0);
    return Ok();
  }

 private:
  // The offset advances even when nothing is copied, so a measuring pass ends with the size
  // needed. The copy is skipped for n of 0, since an empty span may carry a null pointer, which
  // memcpy doesn't accept.
  void Put(const uint8_t* b, size_t n) {
    if (!measure_) {
      if (off_ + n > out_.size()) {
        overflow_ = true;
      } else if (n) {
        std::memcpy(out_.data() + off_, b, n);
      }
    }
    off_ += n;
  }

  // Seen suffixes: their bytes in one arena, a linear scan while few (the
  // usual reply), a hash index once there are more.
  struct Suffix {
    // The position in the arena is an index and not a pointer because arena_ may move its bytes as
    // it grows.
    size_t hash;
    uint32_t at;  // in arena_
    uint16_t len;
    uint16_t off;  // in the message
    uint32_t next;  // older entry with the same hash bucket, or kNone
  };
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr size_t kLinear = 32;

  bool Same(const Suffix& e, size_t h, std::string_view s) const {
    return e.hash == h && e.len == s.size() && std::memcmp(arena_.data() + e.at, s.data(), s.size()) == 0;
  }

  int64_t Find(std::string_view s, size_t h) const {
    if (index_.empty()) {
      for (const auto& e : seen_)
        if (Same(e, h, s)) return e.off;
      return -1;
    }
    auto it = index_.find(h);
    if (it == index_.end()) return -1;
    // The chain runs from the newest entry: the last match is the first added.
    int64_t found = -1;
    for (uint32_t i = it->second; i != kNone; i = seen_[i].next)
      if (Same(seen_[i], h, s)) found = seen_[i].off;
    return found;
  }

  void Add(std::string_view s, size_t h, uint16_t off) {
    if (seen_.empty()) {
      seen_.reserve(16);
      arena_.reserve(256);
    }
    // The arena's size is read before the append, so it marks where this suffix begins.
    seen_.push_back({h, static_cast<uint32_t>(arena_.size()), static_cast<uint16_t>(s.size()), off, kNone});
    arena_.append(s);
    // Entry 33 builds the index for all entries so far; from then on each new one is linked alone.
    if (seen_.size() == kLinear + 1) {
      for (uint32_t i = 0; i < seen_.size(); ++i) Link(i);
    } else if (!index_.empty()) {
      Link(static_cast<uint32_t>(seen_.size() - 1));
    }
  }

  // Entries with the same full hash form a chain through next, the newest at its head.
  void Link(uint32_t i) {
    auto [it, fresh] = index_.try_emplace(seen_[i].hash, i);
    if (!fresh) {
      seen_[i].next = it->second;
      it->second = i;
    }
  }

  std::span<uint8_t> out_;
  bool measure_;
  bool compress_;
  size_t off_ = 0;
  bool overflow_ = false;
  std::vector<Suffix> seen_;
  std::string arena_;
  std::unordered_map<size_t, uint32_t> index_;
};

// The types whose data names may be written as pointers. DNAME holds a name too but isn't among
// them, so its target goes out in full.
bool IsClassicNameType(uint16_t t) {
  return t == TypeNS || t == TypeCNAME || t == TypePTR || t == TypeMX || t == TypeSOA;
}

// The kind of data held picks the layout and must fit the record type, or packing fails with
// ErrBadRdata. RawData is the exception: it is written unchanged for any type.
Result<> PackRdata(Writer& w, const RR& rr) {
  const uint16_t t = rr.Type;
  const bool cn = IsClassicNameType(t);
  return std::visit(
      [&](const auto& d) -> Result<> {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, RawData>) {
          w.Raw(d.Data);
        } else if constexpr (std::is_same_v<D, IPData>) {
          net::IP ip = net::Unmap(d.Ip);
          if (t == TypeA) {
            if (!ip.is_v4()) return Fail(ErrBadRdata);
            auto b = ip.to_v4().to_bytes();
            w.Raw(b);
          } else if (t == TypeAAAA) {
            auto v6 = ip.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()) : ip.to_v6();
            auto b = v6.to_bytes();
            w.Raw(b);
          } else {
            return Fail(ErrBadRdata);
          }
        } else if constexpr (std::is_same_v<D, NameData>) {
          if (t != TypeNS && t != TypeCNAME && t != TypePTR && t != TypeDNAME) return Fail(ErrBadRdata);
          NIMBRA_TRY_VOID(w.Name(d.Target, cn));
        } else if constexpr (std::is_same_v<D, MXData>) {
          if (t != TypeMX) return Fail(ErrBadRdata);
          w.U16(d.Preference);
          NIMBRA_TRY_VOID(w.Name(d.Mx, cn));
        } else if constexpr (std::is_same_v<D, SRVData>) {
          if (t != TypeSRV) return Fail(ErrBadRdata);
          w.U16(d.Priority);
          w.U16(d.Weight);
          w.U16(d.Port);
          NIMBRA_TRY_VOID(w.Name(d.Target, false));
        } else if constexpr (std::is_same_v<D, SOAData>) {
          if (t != TypeSOA) return Fail(ErrBadRdata);
          NIMBRA_TRY_VOID(w.Name(d.Ns, cn));
          NIMBRA_TRY_VOID(w.Name(d.Mbox, cn));
          w.U32(d.Serial);
          w.U32(d.Refresh);
          w.U32(d.Retry);
          w.U32(d.Expire);
          w.U32(d.Minttl);
        } else if constexpr (std::is_same_v<D, TXTData>) {
          if (t != TypeTXT && t != TypeSPF) return Fail(ErrBadRdata);
          for (const auto& s : d.Txt) {
            if (s.size() > 255) return Fail(ErrBadRdata);
            w.U8(static_cast<uint8_t>(s.size()));
            w.Raw({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
          }
        } else if constexpr (std::is_same_v<D, OPTData>) {
          if (t != TypeOPT) return Fail(ErrBadRdata);
          for (const auto& o : d.Options) {
            if (o.Data.size() > 0xFFFF) return Fail(ErrBadRdata);
            w.U16(o.Code);
            w.U16(static_cast<uint16_t>(o.Data.size()));
            w.Raw(o.Data);
          }
        } else if constexpr (std::is_same_v<D, SVCBData>) {
          if (t != TypeSVCB && t != TypeHTTPS) return Fail(ErrBadRdata);
          w.U16(d.Priority);
          NIMBRA_TRY_VOID(w.Name(d.Target, false));
          for (const auto& p : d.Params) {
            if (p.Value.size() > 0xFFFF) return Fail(ErrBadRdata);
            w.U16(p.Key);
            w.U16(static_cast<uint16_t>(p.Value.size()));
            w.Raw(p.Value);
          }
        }
        return Ok();
      },
      rr.Data);
}

// ttl is passed in rather than read from rr because WireTtl may have put rcode bits into it.
Result<> PackRR(Writer& w, const RR& rr, uint32_t ttl) {
  NIMBRA_TRY_VOID(w.Name(rr.Name, true));
  w.U16(rr.Type);
  w.U16(rr.Class);
  w.U32(ttl);
  // The data length isn't known until names have been compressed, so two bytes are held open and
  // patched afterwards. For an A record with the field at offset 30, the end is 36 and the length
  // 36 - 30 - 2 = 4.
  size_t len_at = w.Offset();
  w.U16(0);
  NIMBRA_TRY_VOID(PackRdata(w, rr));
  size_t rdlen = w.Offset() - len_at - 2;
  if (rdlen > 0xFFFF) return Fail(ErrBadRdata);
  w.PatchU16(len_at, static_cast<uint16_t>(rdlen));
  return Ok();
}

// The TTL to write: the OPT record carries the upper rcode bits.
uint32_t WireTtl(const Msg& m, const RR& rr) {
  // Only the message's own EDNS record carries them; any other OPT record
  // (misplaced, or a second one) is relayed as it came.
  if (rr.Type != TypeOPT || &rr != m.IsEdns0()) return rr.Ttl;
  // Rcode 23 is 0x17: the 1 replaces the top byte here and the 7 goes into the header through
  // Flags. The version and flag bits below are kept.
  return (rr.Ttl & 0x00FFFFFF) | (static_cast<uint32_t>((m.Rcode >> 4) & 0xFF) << 24);
}

// Msg::Unpack reads these same bits back; the two must change together. Only the low four bits of
// Rcode fit here.
uint16_t Flags(const Msg& m) {
  uint16_t f = 0;
  if (m.Response) f |= 0x8000;
  f |= static_cast<uint16_t>((m.Opcode & 0xF) << 11);
  if (m.Authoritative) f |= 0x0400;
  if (m.Truncated) f |= 0x0200;
  if (m.RecursionDesired) f |= 0x0100;
  if (m.RecursionAvailable) f |= 0x0080;
  if (m.Zero) f |= 0x0040;
  if (m.AuthenticatedData) f |= 0x0020;
  if (m.CheckingDisabled) f |= 0x0010;
  f |= static_cast<uint16_t>(m.Rcode & 0xF);
  return f;
}

// The record counts are parameters so that Truncate can measure a header before it knows what will
// be kept; their values don't affect the size.
Result<> PackHeaderAndQuestions(Writer& w, const Msg& m, size_t an, size_t ns, size_t ex) {
  if (m.Question.size() > 0xFFFF || an > 0xFFFF || ns > 0xFFFF || ex > 0xFFFF) return Fail(ErrBadRdata);
  w.U16(m.Id);
  w.U16(Flags(m));
  w.U16(static_cast<uint16_t>(m.Question.size()));
  w.U16(static_cast<uint16_t>(an));
  w.U16(static_cast<uint16_t>(ns));
  w.U16(static_cast<uint16_t>(ex));
  for (const auto& q : m.Question) {
    NIMBRA_TRY_VOID(w.Name(q.Name, true));
    w.U16(q.Qtype);
    w.U16(q.Qclass);
  }
  return Ok();
}

Result<> PackAll(Writer& w, const Msg& m) {
  // Without the EDNS record, 16 would go out with its low four bits alone and read as 0, NOERROR.
  if (m.Rcode > 0xF && !m.IsEdns0()) return Fail(ErrBadRdata);  // extended rcode needs OPT
  NIMBRA_TRY_VOID(PackHeaderAndQuestions(w, m, m.Answer.size(), m.Ns.size(), m.Extra.size()));
  for (const auto* sec : {&m.Answer, &m.Ns, &m.Extra})
    for (const auto& rr : *sec) NIMBRA_TRY_VOID(PackRR(w, rr, WireTtl(m, rr)));
  return Ok();
}

// --- unpacking -------------------------------------------------------------

class Reader {
 public:
  // Reads check what is left first, then advance, so the offset never passes the end and Remaining
  // can't wrap. The input is only viewed and must outlive the reader.
  explicit Reader(std::span<const uint8_t> in) : in_(in) {}
  size_t Offset() const { return off_; }
  size_t Remaining() const { return in_.size() - off_; }

  Result<uint8_t> U8() {
    if (Remaining() < 1) return Fail(ErrMalformed);
    return in_[off_++];
  }
  Result<uint16_t> U16() {
    if (Remaining() < 2) return Fail(ErrMalformed);
    uint16_t v = static_cast<uint16_t>(in_[off_] << 8 | in_[off_ + 1]);
    off_ += 2;
    return v;
  }
  Result<uint32_t> U32() {
    if (Remaining() < 4) return Fail(ErrMalformed);
    uint32_t v = static_cast<uint32_t>(in_[off_]) << 24 | static_cast<uint32_t>(in_[off_ + 1]) << 16 |
                 static_cast<uint32_t>(in_[off_ + 2]) << 8 | in_[off_ + 3];
    off_ += 4;
    return v;
  }
  Result<std::span<const uint8_t>> Take(size_t n) {
    if (Remaining() < n) return Fail(ErrMalformed);
    auto s = in_.subspan(off_, n);
    off_ += n;
    return s;
  }

  // A possibly compressed name. Every pointer must aim before the point
  // where the previous jump landed, so a chain of pointers always ends.
  Result<std::string> Name() {
    // p follows the name while off_, the place where reading resumes, moves just once. For 3 www
    // C0 0C at offset 30, p goes on at 12 but off_ becomes 36.
    std::string out;
    size_t p = off_;
    size_t limit = off_;  // pointers must aim strictly before this
    bool jumped = false;
    // Counts the expanded name including its final zero byte, so pointers can't be used to build
    // one over the limit.
    size_t wire = 1;
    for (int steps = 0;; ++steps) {
      if (steps > 255 || p >= in_.size()) return Fail(ErrMalformed);
      uint8_t c = in_[p];
      if (c == 0) {
        ++p;
        break;
      }
      switch (c & 0xC0) {
        case 0x00: {
          if (p + 1 + c > in_.size()) return Fail(ErrMalformed);
          wire += c + 1;
          if (wire > kMaxNameWire) return Fail(ErrBadName);
          AppendLabel(out, in_.subspan(p + 1, c));
          p += 1 + c;
          break;
        }
        case 0xC0: {
          if (p + 1 >= in_.size()) return Fail(ErrMalformed);
          size_t target = static_cast<size_t>(c & 0x3F) << 8 | in_[p + 1];
          if (target >= limit) return Fail(ErrMalformed);
          if (!jumped) off_ = p + 2;
          jumped = true;
          limit = target;
          p = target;
          break;
        }
        default:
          return Fail(ErrMalformed);  // extended label types are obsolete
      }
    }
    if (!jumped) off_ = p;
    if (out.empty()) out = ".";
    return out;
  }

 private:
  std::span<const uint8_t> in_;
  size_t off_ = 0;
};

// end is the offset just past this record's data. Names are read against the whole message, so
// they may run beyond it; done accepts only a reader standing exactly at end.
Result<Rdata> UnpackRdata(Reader& r, uint16_t type, size_t end) {
  auto rest = [&]() { return end - r.Offset(); };
  auto done = [&](Rdata d) -> Result<Rdata> {
    if (r.Offset() != end) return Fail(ErrBadRdata);
    return d;
  };
  switch (type) {
    case TypeA: {
      if (rest() != 4) return Fail(ErrBadRdata);
      NIMBRA_TRY(auto b, r.Take(4));
      asio::ip::address_v4::bytes_type a;
      std::copy(b.begin(), b.end(), a.begin());
      return Rdata(IPData{asio::ip::address_v4(a)});
    }
    case TypeAAAA: {
      if (rest() != 16) return Fail(ErrBadRdata);
      NIMBRA_TRY(auto b, r.Take(16));
      asio::ip::address_v6::bytes_type a;
      std::copy(b.begin(), b.end(), a.begin());
      return Rdata(IPData{asio::ip::address_v6(a)});
    }
    case TypeNS: case TypeCNAME: case TypePTR: case TypeDNAME: {
      NIMBRA_TRY(auto n, r.Name());
      return done(NameData{std::move(n)});
    }
    case TypeMX: {
      MXData d;
      NIMBRA_TRY(d.Preference, r.U16());
      NIMBRA_TRY(d.Mx, r.Name());
      return done(std::move(d));
    }
    case TypeSRV: {
      SRVData d;
      NIMBRA_TRY(d.Priority, r.U16());
      NIMBRA_TRY(d.Weight, r.U16());
      NIMBRA_TRY(d.Port, r.U16());
      NIMBRA_TRY(d.Target, r.Name());
      return done(std::move(d));
    }
    case TypeSOA: {
      SOAData d;
      NIMBRA_TRY(d.Ns, r.Name());
      NIMBRA_TRY(d.Mbox, r.Name());
      // The two names may already have overrun the record; the numbers must not be read from the
      // next one.
      if (r.Offset() > end) return Fail(ErrBadRdata);
      NIMBRA_TRY(d.Serial, r.U32());
      NIMBRA_TRY(d.Refresh, r.U32());
      NIMBRA_TRY(d.Retry, r.U32());
      NIMBRA_TRY(d.Expire, r.U32());
      NIMBRA_TRY(d.Minttl, r.U32());
      return done(std::move(d));
    }
    case TypeTXT: case TypeSPF: {
      TXTData d;
      while (r.Offset() < end) {
        NIMBRA_TRY(uint8_t n, r.U8());
        if (n > rest()) return Fail(ErrBadRdata);
        NIMBRA_TRY(auto b, r.Take(n));
        d.Txt.emplace_back(reinterpret_cast<const char*>(b.data()), b.size());
      }
      return done(std::move(d));
    }
    case TypeOPT: {
      OPTData d;
      while (r.Offset() < end) {
        if (rest() < 4) return Fail(ErrBadRdata);
        EdnsOption o;
        NIMBRA_TRY(o.Code, r.U16());
        NIMBRA_TRY(uint16_t n, r.U16());
        if (n > rest()) return Fail(ErrBadRdata);
        NIMBRA_TRY(auto b, r.Take(n));
        o.Data.assign(b.begin(), b.end());
        d.Options.push_back(std::move(o));
      }
      return done(std::move(d));
    }
    case TypeSVCB: case TypeHTTPS: {
      SVCBData d;
      NIMBRA_TRY(d.Priority, r.U16());
      NIMBRA_TRY(d.Target, r.Name());
      if (r.Offset() > end) return Fail(ErrBadRdata);
      while (r.Offset() < end) {
        if (rest() < 4) return Fail(ErrBadRdata);
        SvcParam p;
        NIMBRA_TRY(p.Key, r.U16());
        NIMBRA_TRY(uint16_t n, r.U16());
        if (n > rest()) return Fail(ErrBadRdata);
        NIMBRA_TRY(auto b, r.Take(n));
        p.Value.assign(b.begin(), b.end());
        d.Params.push_back(std::move(p));
      }
      return done(std::move(d));
    }
    default: {
      // Types without a case of their own are kept as plain bytes, which PackRdata writes back as
      // they are.
      NIMBRA_TRY(auto b, r.Take(rest()));
      return Rdata(RawData{Bytes(b.begin(), b.end())});
    }
  }
}

Result<RR> UnpackRR(Reader& r) {
  RR rr;
  NIMBRA_TRY(rr.Name, r.Name());
  NIMBRA_TRY(rr.Type, r.U16());
  NIMBRA_TRY(rr.Class, r.U16());
  NIMBRA_TRY(rr.Ttl, r.U32());
  NIMBRA_TRY(uint16_t rdlen, r.U16());
  if (rdlen > r.Remaining()) return Fail(ErrMalformed);
  size_t end = r.Offset() + rdlen;
  NIMBRA_TRY(rr.Data, UnpackRdata(r, rr.Type, end));
  return rr;
}

Result<> UnpackSection(Reader& r, uint16_t count, std::vector<RR>& out) {
  // A record takes at least 11 bytes: never reserve more than could be there.
  out.reserve(std::min<size_t>(count, r.Remaining() / 11));
  // Records read before a failure stay in out; Unpack counts on this for truncated messages.
  for (uint16_t i = 0; i < count; ++i) {
    NIMBRA_TRY(RR rr, UnpackRR(r));
    out.push_back(std::move(rr));
  }
  return Ok();
}

}  // namespace

std::string TypeToString(uint16_t t) {
  if (const auto* e = FindType(t)) return std::string(e->name);
  return fmt::format("TYPE{}", t);
}

bool IsKnownType(uint16_t t) { return t != TypeNone && FindType(t) != nullptr; }

std::string ClassToString(uint16_t c) {
  switch (c) {
    case ClassINET: return "IN";
    case ClassCHAOS: return "CH";
    case 4: return "HS";
    case 254: return "NONE";
    case ClassANY: return "ANY";
    default: return fmt::format("CLASS{}", c);
  }
}

std::string RcodeToString(int rcode) {
  static constexpr std::array<std::string_view, 11> kNames{
      "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED",
      "YXDOMAIN", "YXRRSET", "NXRRSET", "NOTAUTH", "NOTZONE"};
  if (rcode >= 0 && rcode < static_cast<int>(kNames.size())) return std::string(kNames[rcode]);
  if (rcode == 16) return "BADSIG";
  return std::to_string(rcode);
}

std::string Question::String() const {
  return ";" + Name + "\t" + ClassToString(Qclass) + "\t " + TypeToString(Qtype);
}

const SvcParam* SVCBData::Find(uint16_t key) const {
  for (const auto& p : Params)
    if (p.Key == key) return &p;
  return nullptr;
}

// The address family isn't checked here or in AAAA; a true IPv6 address in an A record fails only
// when packed.
RR RR::A(std::string name, uint32_t ttl, net::IP ip) {
  return RR{std::move(name), TypeA, ClassINET, ttl, IPData{std::move(ip)}};
}
RR RR::AAAA(std::string name, uint32_t ttl, net::IP ip) {
  return RR{std::move(name), TypeAAAA, ClassINET, ttl, IPData{std::move(ip)}};
}
RR RR::CNAME(std::string name, uint32_t ttl, std::string target) {
  return RR{std::move(name), TypeCNAME, ClassINET, ttl, NameData{std::move(target)}};
}

uint16_t NewId() { return static_cast<uint16_t>(arc4random()); }

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // An escaped final dot ("a\.") is part of a label.
  size_t bs = 0;
  // Counts the backslashes before the dot: "a\." has one, so the dot is escaped; "a\\." has two,
  // an escaped backslash, so the dot ends the name.
  for (size_t i = name.size() - 1; i-- > 0 && name[i] == '\\';) ++bs;
  return bs % 2 == 0;
}

std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  return std::string(name) + ".";
}

std::string TrimDots(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

Result<size_t> NameWireLength(std::string_view name) {
  NIMBRA_TRY(std::string wire, NameToWire(name));
  // One more for the final zero byte, which WireName leaves out: "a." takes 3.
  return wire.size() + 1;
}

Msg& Msg::SetQuestion(std::string name, uint16_t qtype) {
  Id = NewId();
  RecursionDesired = true;
  Question.assign(1, msg::Question{std::move(name), qtype, ClassINET});
  return *this;
}

// Of the questions only the first is taken over. Records already in this message are left as they
// are.
Msg& Msg::SetReply(const Msg& request) {
  Id = request.Id;
  Response = true;
  Opcode = request.Opcode;
  if (Opcode == OpcodeQuery) {
    RecursionDesired = request.RecursionDesired;
    CheckingDisabled = request.CheckingDisabled;
  }
  Rcode = RcodeSuccess;
  Question.clear();
  if (!request.Question.empty()) Question.push_back(request.Question[0]);
  return *this;
}

Msg& Msg::SetRcode(const Msg& request, int rcode) {
  // Order matters, since SetReply resets Rcode to success. A code above 15 also needs an EDNS
  // record before packing.
  SetReply(request);
  Rcode = rcode;
  return *this;
}

// The last OPT record counts as the EDNS one. WireTtl compares addresses with this result, so it
// needs the record itself, not a copy.
const RR* Msg::IsEdns0() const {
  for (size_t i = Extra.size(); i-- > 0;)
    if (Extra[i].Type == TypeOPT) return &Extra[i];
  return nullptr;
}
RR* Msg::IsEdns0() { return const_cast<RR*>(static_cast<const Msg*>(this)->IsEdns0()); }

std::optional<Edns0View> Msg::Edns0() const {
  const RR* o = IsEdns0();
  if (!o) return std::nullopt;
  // EDNS reuses the record's fields: the class is the UDP size, and the TTL holds, from the top,
  // extended rcode, version and flags.
  return Edns0View{o->Class, static_cast<uint8_t>(o->Ttl >> 24), static_cast<uint8_t>(o->Ttl >> 16),
                   (o->Ttl & 0x8000) != 0};
}

Msg& Msg::SetEdns0(uint16_t udp_size, bool do_bit) {
  RR* o = IsEdns0();
  if (!o) {
    Extra.push_back(RR{".", TypeOPT, 0, 0, OPTData{}});
    o = &Extra.back();
  }
  // An existing record keeps its options, while its old TTL is replaced whole; the rcode bits are
  // put in again from Rcode when packing.
  o->Class = udp_size;
  o->Ttl = do_bit ? 0x8000 : 0;
  return *this;
}

size_t Msg::Len() const {
  // Uses the same compression setting as PackTo so the sizes agree. If packing would fail, the
  // result is just the offset reached.
  Writer w({}, true, Compress);
  (void)PackAll(w, *this);
  return w.Offset();
}

Result<size_t> Msg::PackTo(std::span<uint8_t> out) const {
  Writer w(out, false, Compress);
  NIMBRA_TRY_VOID(PackAll(w, *this));
  if (w.Overflow()) return Fail(ErrBufferTooSmall);
  return w.Offset();
}

Result<Bytes> Msg::Pack() const {
  // One pass into a per-thread scratch buffer instead of measuring first.
  thread_local std::vector<uint8_t> scratch;
  if (scratch.empty()) scratch.resize(kMaxMsgSize);
  auto n = PackTo(scratch);
  if (n) return Bytes(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(*n));
  // Only a full buffer leads to the second way, measuring and then packing into a buffer of that
  // size; other errors would recur.
  if (!n.error().Is(ErrBufferTooSmall)) return Fail(n.error());
  Bytes out(Len());
  NIMBRA_TRY(size_t m, PackTo(out));
  out.resize(m);
  return out;
}

void Msg::Truncate(size_t size) {
  size = std::clamp(size, kMinMsgSize, kMaxMsgSize);
  if (Len() <= size) return;

  std::optional<RR> opt;
  if (const RR* o = IsEdns0()) {
    // Copied before the erase, which makes o invalid.
    opt = *o;
    Extra.erase(Extra.begin() + (o - Extra.data()));
  }
  // Measure with the records kept so far; the OPT record goes last.
  size_t opt_len = 0;
  if (opt) {
    Writer ow({}, true, false);
    (void)PackRR(ow, *opt, 0);
    opt_len = ow.Offset();
  }
  // Room for the EDNS record is set aside first so that it survives the cut: with a size of 1232
  // and 11 bytes for it, 1221 remain.
  size_t budget = size > opt_len ? size - opt_len : 0;
  Writer w({}, true, Compress);
  (void)PackHeaderAndQuestions(w, *this, 0, 0, 0);
  bool full = w.Offset() > budget;
  size_t keep[3] = {0, 0, 0};
  std::vector<RR>* secs[3] = {&Answer, &Ns, &Extra};
  // Records are added in wire order with one Writer, so pointers are counted as they will be when
  // packing. The first that doesn't fit ends it; later ones are dropped even if smaller.
  for (int s = 0; s < 3 && !full; ++s) {
    for (const auto& rr : *secs[s]) {
      (void)PackRR(w, rr, WireTtl(*this, rr));
      if (w.Offset() > budget) {
        full = true;
        break;
      }
      ++keep[s];
    }
  }
  // Lost Extra records don't set the flag; a flag already set stays.
  Truncated = Truncated || keep[0] < Answer.size() || keep[1] < Ns.size();
  for (int s = 0; s < 3; ++s) secs[s]->resize(keep[s]);
  if (opt) Extra.push_back(std::move(*opt));
}

Result<Msg> Msg::Unpack(std::span<const uint8_t> in) {
  Reader r(in);
  Msg m;
  if (in.size() < kHeaderSize) return Fail(ErrMalformed);
  NIMBRA_TRY(m.Id, r.U16());
  NIMBRA_TRY(uint16_t f, r.U16());
  NIMBRA_TRY(uint16_t qd, r.U16());
  NIMBRA_TRY(uint16_t an, r.U16());
  NIMBRA_TRY(uint16_t ns, r.U16());
  NIMBRA_TRY(uint16_t ar, r.U16());
  m.Response = f & 0x8000;
  m.Opcode = (f >> 11) & 0xF;
  m.Authoritative = f & 0x0400;
  m.Truncated = f & 0x0200;
  m.RecursionDesired = f & 0x0100;
  m.RecursionAvailable = f & 0x0080;
  m.Zero = f & 0x0040;
  m.AuthenticatedData = f & 0x0020;
  m.CheckingDisabled = f & 0x0010;
  m.Rcode = f & 0xF;

  // A truncated answer may be cut inside a record: keep the sections read so
  // far, since the caller only needs to see the flag to ask again over TCP.
  auto section_failed = [&](const Error& e) -> Result<Msg> {
    if (!m.Truncated) return Fail(e);
    // The upper rcode bits still come from an EDNS record read so far, or the
    // next pack would clear them.
    if (const RR* o = m.IsEdns0()) m.Rcode |= static_cast<int>(o->Ttl >> 24) << 4;
    return m;
  };
  // A question takes at least 5 bytes (root name 1, type 2, class 2), so an overstated count can't
  // force a large reservation.
  m.Question.reserve(std::min<size_t>(qd, r.Remaining() / 5));
  for (uint16_t i = 0; i < qd; ++i) {
    msg::Question q;
    auto name = r.Name();
    if (!name) return section_failed(name.error());
    q.Name = std::move(*name);
    auto t = r.U16();
    auto c = r.U16();
    if (!t || !c) return section_failed(Error(ErrMalformed));
    q.Qtype = *t;
    q.Qclass = *c;
    m.Question.push_back(std::move(q));
  }
  // The sections follow one another on the wire, so this order is fixed. Bytes after the last
  // aren't looked at.
  if (auto s = UnpackSection(r, an, m.Answer); !s) return section_failed(s.error());
  if (auto s = UnpackSection(r, ns, m.Ns); !s) return section_failed(s.error());
  if (auto s = UnpackSection(r, ar, m.Extra); !s) return section_failed(s.error());
  // Joins the two halves that WireTtl and Flags split: a header code of 7 and a top TTL byte of 1
  // give 23.
  if (const RR* o = m.IsEdns0()) m.Rcode |= static_cast<int>(o->Ttl >> 24) << 4;
  return m;
}

}  // namespace nimbra::dns::msg

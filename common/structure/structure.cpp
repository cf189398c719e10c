/*
 * Fills C++ records from YAML nodes and turns records back into nodes, guided by tables of fields
 * and their tags. DecodeRecord pairs map keys with fields and hands each value to its type's
 * decode function, passing a Path that names the spot in error messages. A decoder in document
 * mode reports YAML-style errors and stops a record at the first field that fails; otherwise a
 * record's errors are gathered and joined. Weak typing widens which scalar kinds convert.
 * EncodeRecord walks the same tables in the other direction.
 */
#include "common/structure/structure.h"

#include <cmath>
#include <limits>

#include "common/yaml/scalar.h"

namespace nimbra::structure {

// --- paths -------------------------------------------------------------------

void Path::Append(std::string& out) const {
  // Parents write first, so the text reads from the outside in: field "a", index 2, field "b"
  // gives "a[2].b".
  if (parent_ != nullptr) parent_->Append(out);
  switch (step_) {
    case Step::kRoot:
      break;
    case Step::kField:
      // A root adds no text, so the first field must not start with a dot.
      if (!out.empty()) out.push_back('.');
      out.append(name_);
      break;
    case Step::kIndex:
      out.push_back('[');
      out.append(std::to_string(index_));
      out.push_back(']');
      break;
    case Step::kKey:
      out.push_back('[');
      out.append(name_);
      out.push_back(']');
      break;
  }
}

std::string Path::String() const {
  std::string out;
  Append(out);
  return out;
}

// DecodeRecord runs this over the wanted key and over the map's keys alike, so "a_b" and "a-b"
// meet as the same key.
std::string DashKeyReplacer(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// Like the decoders below, this is built on the first call and then shared; C++ makes that first
// construction happen once even with several threads.
const Decoder& ProxyDecoder() {
  static const Decoder d({.tag_name = "proxy", .weakly_typed = true, .key_replacer = DashKeyReplacer});
  return d;
}
const Decoder& InboundDecoder() {
  static const Decoder d({.tag_name = "inbound", .weakly_typed = true, .key_replacer = DashKeyReplacer});
  return d;
}
// With no key replacer, here and in the two decoders below, keys may differ in letter case but
// "a_b" does not match "a-b".
const Decoder& GroupDecoder() {
  static const Decoder d({.tag_name = "group", .weakly_typed = true});
  return d;
}
const Decoder& ProviderDecoder() {
  static const Decoder d({.tag_name = "provider", .weakly_typed = true});
  return d;
}
const Decoder& ObfsDecoder() {
  static const Decoder d({.tag_name = "obfs", .weakly_typed = true});
  return d;
}

// Reads items of the form name:"key,option,..." separated by blanks. For instance,
// proxy:"port,omitempty" group:"-" gives two tags: one with key "port" that is optional, and one
// that is skipped. A key may be empty, as in proxy:",squash", and DecodeRecord then uses the
// field's own name. Malformed text ends in Fatal.
std::vector<FieldTag> ParseTags(std::string_view s) {
  std::vector<FieldTag> tags;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t colon = s.find(':', i);
    if (colon == std::string_view::npos || colon + 1 >= s.size() || s[colon + 1] != '"') {
      // Reaching the end here means that only trailing blanks were left, which is allowed.
      if (i < s.size()) Fatal(fmt::format("structure: malformed field tag `{}`", s));
      break;
    }
    size_t end = s.find('"', colon + 2);
    if (end == std::string_view::npos) Fatal(fmt::format("structure: malformed field tag `{}`", s));
    FieldTag t;
    t.tag_name = std::string(s.substr(i, colon - i));
    std::string_view value = s.substr(colon + 2, end - colon - 2);
    size_t comma = value.find(',');
    // Without a comma the count is npos, so the whole value becomes the key.
    t.key = std::string(value.substr(0, comma));
    t.skip = t.key == "-";
    while (comma != std::string_view::npos) {
      size_t next = value.find(',', comma + 1);
      // For the last option next is npos, and passing it as the count takes the rest of the value.
      std::string_view opt = value.substr(comma + 1, next == std::string_view::npos ? next : next - comma - 1);
      if (opt == "omitempty") t.omitempty = true;
      // Only the first of squash/remain counts, as a reader of the options in order would.
      if (opt == "squash" && !t.remain) t.squash = true;
      if (opt == "remain" && !t.squash) t.remain = true;
      comma = next;
    }
    tags.push_back(std::move(t));
    i = end + 1;
  }
  return tags;
}

namespace detail {
namespace {

// --- case folding ----------------------------------------------------------

// Decodes one UTF-8 sequence; invalid bytes read as themselves.
char32_t NextRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Checks the bounds as well as the 10xxxxxx pattern, so a sequence cut off by the end of the
  // text is never read past it.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  if (c < 0x80) {
    ++i;
    return c;
  }
  if ((c & 0xE0) == 0xC0 && cont(1)) {
    // Bytes C3 89 give (3 << 6) | 9 = 0xC9.
    char32_t r = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
    i += 2;
    return r;
  }
  if ((c & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0F) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3F);
    i += 3;
    return r;
  }
  if ((c & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3F);
    i += 4;
    return r;
  }
  // Even a bad byte moves the index forward, which guarantees that EqualFold's loop ends.
  ++i;
  return 0xDC00 + c;  // a lone byte, distinct from every valid rune it could fold with
}

// Simple case folding for the scripts option keys are written in (Latin,
// Greek, Cyrillic); other runes compare exactly.
char32_t Fold(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + 32;
  if (r < 0x80) return r;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no small form. 0xC9
  // folds to 0xE9.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x100 && r <= 0x17F && r != 0x130 && r != 0x131 && r != 0x138 && r != 0x149 && r != 0x17F) {
    // Latin Extended-A pairs: even/odd in most of the block, odd/even in 0x139-0x148 and 0x179-0x17E.
    bool odd_upper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    // 0x100 and 0x101 both give 0x101; in the odd/even stretch 0x139 and 0x13A both give 0x13A.
    return odd_upper ? ((r & 1) ? r + 1 : r) : (r | 1);
  }
  // 0x3A2 is an unassigned gap; adding 32 would turn it into the final sigma.
  if (r >= 0x391 && r <= 0x3A9 && r != 0x3A2) return r + 32;
  if (r == 0x3C2) return 0x3C3;  // final sigma
  if (r >= 0x410 && r <= 0x42F) return r + 32;
  // This row lies 80 below its small letters: 0x401 folds to 0x451.
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
    // Plain ASCII pairs are compared bytewise; the decoder is used only when at least one side
    // starts a longer sequence.
    if (ca < 0x80 && cb < 0x80) {
      if (ca != cb && Fold(ca) != Fold(cb)) return false;
      ++i, ++j;
      continue;
    }
    if (Fold(NextRune(a, i)) != Fold(NextRune(b, j))) return false;
  }
  // Both must be used up, or "port" would equal "ports".
  return i == a.size() && j == b.size();
}

// --- messages ----------------------------------------------------------------
}  // namespace

// The line prefix is left out when the node has no line number, and the path when it is empty.
// Only scalars have their text quoted.
Error DocumentError(const Node& n, std::string_view type, const Path& p) {
  std::string where = n.Line() > 0 ? fmt::format("yaml: line {}: ", n.Line()) : std::string("yaml: ");
  std::string what = n.IsScalar() ? fmt::format("cannot unmarshal !!{} `{}` into {}", n.ShortTag(), n.Text(), type)
                                  : fmt::format("cannot unmarshal !!{} into {}", n.ShortTag(), type);
  std::string key = p.String();
  if (!key.empty()) what += fmt::format(" ('{}')", key);
  return Error::New(where + what);
}

namespace {

std::string Quote(const Path& p) { return p.String(); }

Error OutOfRange(const Decoder& d, const Node& n, std::string_view type, const Path& p) {
  if (d.document()) return DocumentError(n, type, p);
  return Error::Format("'{}' value {} out of range for {}", Quote(p), n.Text(), type);
}

// Governs conversions between number kinds, which document mode permits even without weak typing.
// Parsing numbers out of strings is tested separately, because document mode refuses it.
bool AcceptsWeak(const Decoder& d) { return d.weak() || d.document(); }

}  // namespace

Error Unconvertible(const Decoder& d, const Node& n, std::string_view type, const Path& p) {
  if (d.document()) return DocumentError(n, type, p);
  return Error::Format("'{}' expected type '{}', got unconvertible type '{}'", Quote(p), type, n.KindName());
}

Error NotASlice(const Decoder& d, const Node& n, std::string_view type, const Path& p) {
  if (d.document()) return DocumentError(n, type, p);
  return Error::Format("'{}' is not a slice", Quote(p));
}

Error NotAMap(const Decoder& d, const Node& n, std::string_view type, const Path& p) {
  if (d.document()) return DocumentError(n, type, p);
  return Error::Format("'{}' expected a map, got '{}'", Quote(p), n.KindName());
}

Error NullElement(const Path& p) { return Error::Format("'{}' can not be null", Quote(p)); }
Error NullMapValue(const Path& p) { return Error::Format("filed {} invalid", Quote(p)); }

Error TextParseError(const Decoder& d, const Node&, std::string_view type, const Error& cause, const Path& p) {
  // In document mode the cause goes back as it is, without the path or type name.
  if (d.document()) return cause;
  return cause.WithText(fmt::format("cannot parse '{}' as {}: {}", Quote(p), type, cause.Message()));
}

Error JoinMessages(std::vector<Error> errs) {
  // A single error is handed back intact; several are reduced to their joined text. The caller
  // must not pass an empty list, which would give an error with no message.
  if (errs.size() == 1) return std::move(errs.front());
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text.push_back(',');
    text += errs[i].Message();
  }
  return Error::New(std::move(text));
}

// Returns nothing when the node has no text form for this decoder. Document mode takes any scalar,
// while otherwise strings qualify and numbers need weak typing; booleans do not.
std::optional<std::string> TextOf(const Decoder& d, const Node& n) {
  if (d.document()) {
    if (n.IsScalar()) return n.Text();
    return std::nullopt;
  }
  switch (n.kind()) {
    case yaml::Kind::String:
      return n.AsString();
    case yaml::Kind::Int:
      if (d.weak()) return std::to_string(n.AsInt());
      break;
    case yaml::Kind::Uint:
      if (d.weak()) return std::to_string(n.AsUint());
      break;
    case yaml::Kind::Float:
      if (d.weak()) return yaml::FormatFloatE(n.AsFloat(), n.IsFloat32());
      break;
    default:
      break;
  }
  return std::nullopt;
}

// --- scalars -----------------------------------------------------------------

Result<> DecodeBool(const Decoder& d, const Node& n, bool& out, const Path& p) {
  switch (n.kind()) {
    case yaml::Kind::Bool:
      out = n.AsBool();
      return Ok();
    case yaml::Kind::Int:
      // Any non-zero number counts as true, but only with weak typing outside document mode.
      if (d.weak() && !d.document()) {
        out = n.AsInt() != 0;
        return Ok();
      }
      break;
    case yaml::Kind::Uint:
      if (d.weak() && !d.document()) {
        out = n.AsUint() != 0;
        return Ok();
      }
      break;
    case yaml::Kind::String:
      // The spelling must match exactly, so "yEs" falls through to the error, as does any string
      // outside document mode.
      if (d.document()) {
        // The YAML 1.1 words, accepted when the target is a boolean.
        static constexpr std::string_view kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
        static constexpr std::string_view kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF"};
        for (auto w : kTrue) {
          if (n.AsString() == w) return out = true, Ok();
        }
        for (auto w : kFalse) {
          if (n.AsString() == w) return out = false, Ok();
        }
      }
      break;
    default:
      break;
  }
  return Fail(Unconvertible(d, n, "bool", p));
}

namespace {

// A float truncated toward zero, when it is finite and fits [lo, hi].
bool TruncatedFits(double f, long double lo, long double hi) {
  // NaN and infinities must be stopped here, since converting them to an integer is undefined.
  if (!std::isfinite(f)) return false;
  long double t = std::trunc(static_cast<long double>(f));
  return t >= lo && t <= hi;
}

}  // namespace

Result<> DecodeSigned(const Decoder& d, const Node& n, int64_t& out, int bits, std::string_view type,
                      const Path& p) {
  // For 8 bits this gives 127, and the line below -128. The 64-bit case is separate because
  // shifting by 63 and subtracting 1 would overflow.
  const int64_t max = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  const int64_t min = -max - 1;
  switch (n.kind()) {
    case yaml::Kind::Int: {
      int64_t v = n.AsInt();
      if (v < min || v > max) return Fail(OutOfRange(d, n, type, p));
      out = v;
      return Ok();
    }
    case yaml::Kind::Uint:
      if (!AcceptsWeak(d)) break;
      // The comparison is made unsigned, before the cast, so that values above the signed maximum
      // cannot slip through as negative numbers.
      if (n.AsUint() > static_cast<uint64_t>(max)) return Fail(OutOfRange(d, n, type, p));
      out = static_cast<int64_t>(n.AsUint());
      return Ok();
    case yaml::Kind::Float:
      if (!AcceptsWeak(d)) break;
      // The fraction is dropped before the range check: 3.9 is stored as 3 and -3.9 as -3, while
      // 300.0 does not fit 8 bits.
      if (!TruncatedFits(n.AsFloat(), static_cast<long double>(min), static_cast<long double>(max))) {
        return Fail(OutOfRange(d, n, type, p));
      }
      out = static_cast<int64_t>(std::trunc(n.AsFloat()));
      return Ok();
    case yaml::Kind::String: {
      if (!d.weak() || d.document()) break;
      auto v = yaml::ParseInt(n.AsString(), bits);
      if (!v) return Fail(Error::Format("cannot parse '{}' as int: {}", Quote(p), v.error().Message()));
      out = *v;
      return Ok();
    }
    default:
      break;
  }
  return Fail(Unconvertible(d, n, type, p));
}

Result<> DecodeUnsigned(const Decoder& d, const Node& n, uint64_t& out, int bits, std::string_view type,
                        const Path& p) {
  // For 16 bits this gives 65535. Shifting by 64 would be undefined, so the full width takes its
  // limit from the type.
  const uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  switch (n.kind()) {
    case yaml::Kind::Uint:
      if (n.AsUint() > max) return Fail(OutOfRange(d, n, type, p));
      out = n.AsUint();
      return Ok();
    case yaml::Kind::Int:
      if (!AcceptsWeak(d)) break;
      // The sign test has to come first: cast to unsigned, -1 would be the largest 64-bit value
      // and pass as a valid 64-bit number.
      if (n.AsInt() < 0 || static_cast<uint64_t>(n.AsInt()) > max) return Fail(OutOfRange(d, n, type, p));
      out = static_cast<uint64_t>(n.AsInt());
      return Ok();
    case yaml::Kind::Float:
      if (!AcceptsWeak(d)) break;
      // The lower bound applies after truncation, so -0.9 is accepted as 0 but -1.0 is refused.
      if (!TruncatedFits(n.AsFloat(), 0, static_cast<long double>(max))) return Fail(OutOfRange(d, n, type, p));
      out = static_cast<uint64_t>(std::trunc(n.AsFloat()));
      return Ok();
    case yaml::Kind::String: {
      if (!d.weak() || d.document()) break;
      auto v = yaml::ParseUint(n.AsString(), bits);
      if (!v) return Fail(Error::Format("cannot parse '{}' as int: {}", Quote(p), v.error().Message()));
      out = *v;
      return Ok();
    }
    default:
      break;
  }
  return Fail(Unconvertible(d, n, type, p));
}

Result<> DecodeFloat(const Decoder& d, const Node& n, double& out, bool f32, const Path& p) {
  std::string_view type = f32 ? "float32" : "float64";
  // Going through float and back rounds the value to what a 32-bit field can hold, although the
  // result travels as a double.
  auto narrow = [&](double v) { return f32 ? static_cast<double>(static_cast<float>(v)) : v; };
  switch (n.kind()) {
    case yaml::Kind::Float:
      out = narrow(n.AsFloat());
      return Ok();
    case yaml::Kind::Uint:
      out = narrow(static_cast<double>(n.AsUint()));
      return Ok();
    case yaml::Kind::Int:
      if (!AcceptsWeak(d)) break;
      out = narrow(static_cast<double>(n.AsInt()));
      return Ok();
    case yaml::Kind::String: {
      if (!d.weak() || d.document()) break;
      auto v = yaml::ParseFloat(n.AsString(), f32);
      if (!v) return Fail(Error::Format("cannot parse '{}' as float: {}", Quote(p), v.error().Message()));
      out = *v;
      return Ok();
    }
    default:
      break;
  }
  return Fail(Unconvertible(d, n, type, p));
}

Result<> DecodeString(const Decoder& d, const Node& n, std::string& out, const Path& p) {
  // In document mode any scalar can fill a string. Otherwise booleans are refused, and numbers are
  // formatted only with weak typing.
  if (d.document()) {
    if (!n.IsScalar()) return Fail(Unconvertible(d, n, "string", p));
    out = n.Text();
    return Ok();
  }
  switch (n.kind()) {
    case yaml::Kind::String:
      out = n.AsString();
      return Ok();
    case yaml::Kind::Int:
      if (!d.weak()) break;
      out = std::to_string(n.AsInt());
      return Ok();
    case yaml::Kind::Uint:
      if (!d.weak()) break;
      out = std::to_string(n.AsUint());
      return Ok();
    case yaml::Kind::Float:
      if (!d.weak()) break;
      out = yaml::FormatFloatE(n.AsFloat(), n.IsFloat32());
      return Ok();
    default:
      break;
  }
  return Fail(Unconvertible(d, n, "string", p));
}

Result<> DecodeBytes(const Decoder&, const Node& n, std::vector<uint8_t>& out, const Path& p) {
  // The node's kind is not checked here, so callers must pass a string node. The output is
  // replaced only after the whole text has decoded.
  auto bytes = yaml::DecodeBase64(n.AsString());
  if (!bytes) {
    return Fail(bytes.error().WithText(
        fmt::format("try decode '{}' by base64 error: {}", Quote(p), bytes.error().Message())));
  }
  out.assign(bytes->begin(), bytes->end());
  return Ok();
}

// --- records -----------------------------------------------------------------

namespace {

// One field left to fill after flattening. The target and type describe the value behind a pointer
// where one was followed, whereas field still supplies the name and tags.
struct Collected {
  const FieldInfo* field;
  void* target;
  const TypeInfo* type;
};

}  // namespace

// Works in four steps: gather the fields, match and decode each one, give leftover entries to the
// remain field, then report missing keys. Fields are written as they decode, so a failed call can
// leave the object partly filled.
Result<> DecodeRecord(const Decoder& d, const Node& n, const RecordInfo& info, void* obj, const Path& p) {
  if (!n.IsMapping()) {
    return Fail(d.document() ? DocumentError(n, info.name, p) : NotAMap(d, n, info.name, p));
  }
  const yaml::Mapping& m = n.AsMapping();
  const std::string& tag_name = d.option().tag_name;
  std::vector<Error> errs;

  // Gather the fields, flattening embedded and squashed records breadth-first.
  std::vector<Collected> fields;
  std::optional<Collected> remain;
  std::vector<std::pair<const RecordInfo*, void*>> queue{{&info, obj}};
  for (size_t qi = 0; qi < queue.size(); ++qi) {
    // The pair is copied out, because adding to the queue below may move its storage and would
    // invalidate a reference.
    auto [rec, base] = queue[qi];
    for (const FieldInfo& f : rec->fields) {
      void* target = f.access(base);
      const TypeInfo* type = f.type();
      if (type->kind == TypeKind::Ptr) {
        // A pointer that already holds a record is decoded in place, so values set beforehand
        // survive for keys the map does not mention. A null pointer keeps its pointer type and is
        // left to that type's decode.
        if (void* held = type->held_value(target); held != nullptr && type->held()->kind == TypeKind::Struct) {
          target = held;
          type = type->held();
        }
      }
      bool flatten = f.embedded && type->kind == TypeKind::Struct;
      bool is_remain = false;
      const FieldTag* tag = f.Tag(tag_name);
      if (tag != nullptr) {
        if (tag->squash) flatten = true;
        if (tag->remain) is_remain = true;
      }
      // Flattening is tested before remain, so an embedded record is flattened even if its tag
      // says remain.
      if (flatten) {
        // Squash on anything but a record, a null pointer included, is recorded as an error while
        // the other fields go on.
        if (type->kind != TypeKind::Struct) {
          errs.push_back(Error::Format("{}: unsupported type for squash: {}", f.name, type->name));
        } else {
          queue.emplace_back(type->record(), target);
        }
        continue;
      }
      if (is_remain) {
        // If several fields are marked remain, the last one gathered receives the entries.
        remain = Collected{&f, target, type};
        continue;
      }
      fields.push_back({&f, target, type});
    }
  }

  // Marks map entries by position. Two fields may match the same entry; the marks matter only for
  // what remain receives.
  std::vector<char> taken(m.size(), 0);
  std::vector<std::string> rewritten;  // the map's keys through the replacer, made on first need
  std::vector<std::string> unset;
  const KeyReplacer replacer = d.option().key_replacer;

  for (const Collected& c : fields) {
    const FieldTag* tag = c.field->Tag(tag_name);
    // A skipped field claims no entry, so a key of that name still ends up in remain.
    if (tag != nullptr && tag->skip) continue;
    bool optional = tag != nullptr && tag->omitempty;
    // A tag without a key, such as one that only says omitempty, leaves the field's own name in
    // use.
    std::string_view key = tag != nullptr && !tag->key.empty() ? std::string_view(tag->key) : c.field->name;

    // The map's size stands for "not found". An exact match is tried over the whole map first, so
    // it beats an earlier entry that differs only in case, and the first of several duplicates
    // wins.
    size_t found = m.size();
    for (size_t i = 0; i < m.size(); ++i) {
      if (m[i].first == key) {
        found = i;
        break;
      }
    }
    std::string fold_key;
    // The looser match puts both sides through the replacer and ignores case, so with dashes
    // "Skip_Cert" in the map finds "skip-cert". Document mode accepts exact keys only.
    if (found == m.size() && !d.document()) {
      fold_key = replacer ? replacer(key) : std::string(key);
      if (rewritten.empty() && !m.empty()) {
        rewritten.reserve(m.size());
        for (const auto& e : m) rewritten.push_back(replacer ? replacer(e.first) : e.first);
      }
      for (size_t i = 0; i < m.size(); ++i) {
        if (EqualFold(rewritten[i], fold_key)) {
          found = i;
          break;
        }
      }
    }
    if (found == m.size()) {
      // When decoding, omitempty means that the key may be absent. Document mode accepts any
      // missing key and leaves the field as it was.
      if (!optional && !d.document()) unset.push_back(fold_key);
      continue;
    }
    // Marked before decoding, so an entry that fails is not offered to remain as well.
    taken[found] = 1;
    auto r = c.type->decode(d, m[found].second, c.target, p.Field(key));
    if (!r) {
      if (d.document()) return r;
      errs.push_back(r.error());
    }
  }

  if (remain) {
    yaml::Mapping rest;
    for (size_t i = 0; i < m.size(); ++i) {
      if (!taken[i]) rest.Append(m[i].first, m[i].second);
    }
    // With nothing left over, the remain field is not touched. Otherwise it decodes under the
    // record's own path, since these keys sit at the same level.
    if (!rest.empty()) {
      auto r = remain->type->decode(d, Node::NewMapping(std::move(rest)), remain->target, p);
      if (!r) errs.push_back(r.error());
    }
  }

  if (!unset.empty()) {
    // Sorting keeps the message independent of the order in which the fields were gathered.
    std::sort(unset.begin(), unset.end());
    std::string list;
    for (size_t i = 0; i < unset.size(); ++i) {
      if (i > 0) list += ", ";
      list += unset[i];
    }
    errs.push_back(Error::Format("'{}' has unset fields: {}", Quote(p), list));
  }
  if (!errs.empty()) return Fail(JoinMessages(std::move(errs)));
  return Ok();
}

// --- encoding ----------------------------------------------------------------

namespace {

// Appends to the caller's mapping, which lets embedded records add their fields at the same level
// as the outer ones.
void EncodeFields(const RecordInfo& info, const void* obj, std::string_view tag, yaml::Mapping& out) {
  for (const FieldInfo& f : info.fields) {
    const void* target = f.access(const_cast<void*>(obj));
    const TypeInfo* type = f.type();
    const FieldTag* t = f.Tag(tag);
    if (t != nullptr && t->skip) continue;
    // An embedded record whose tag gives a key is not merged; it becomes a nested mapping under
    // that key.
    if (f.embedded && type->kind == TypeKind::Struct && (t == nullptr || t->key.empty())) {
      EncodeFields(*type->record(), target, tag, out);
      continue;
    }
    // Here omitempty drops the entry when the value is empty, so a later decode finds the key
    // absent and accepts it.
    if (t != nullptr && t->omitempty && type->is_empty(target)) continue;
    std::string key = t != nullptr && !t->key.empty() ? t->key : f.name;
    out.Append(std::move(key), type->encode(target, tag));
  }
}

}  // namespace

Node EncodeRecord(const RecordInfo& info, const void* obj, std::string_view tag) {
  yaml::Mapping m;
  // Only an estimate: embedded records can add more entries and skipped fields take some away.
  m.reserve(info.fields.size());
  EncodeFields(info, obj, tag, m);
  return Node::NewMapping(std::move(m));
}

// Orders mapping keys bytewise at every depth while sequences keep their order, so nodes that
// differ only in key order give the same copy.
Node SortedCopy(const Node& n) {
  if (n.IsSequence()) {
    yaml::Sequence items;
    items.reserve(n.AsSequence().size());
    for (const Node& c : n.AsSequence()) items.push_back(SortedCopy(c));
    return Node::NewSequence(std::move(items));
  }
  if (n.IsMapping()) {
    // Sorting pointers avoids moving whole nodes around; the values are copied once, when the new
    // mapping is built.
    std::vector<const yaml::Mapping::Entry*> entries;
    for (const auto& e : n.AsMapping()) entries.push_back(&e);
    // Entries with equal keys have no guaranteed order among themselves, because std::sort is not
    // stable.
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    yaml::Mapping m;
    m.reserve(entries.size());
    for (const auto* e : entries) m.Append(e->first, SortedCopy(e->second));
    return Node::NewMapping(std::move(m));
  }
  return n;
}

}  // namespace detail
}  // namespace nimbra::structure

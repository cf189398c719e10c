// The tag-driven, weakly typed map-to-record decoder every option parser of
// the engine reads its record through, and the matching encoder that writes a
// record back as a tree (for its JSON form).
//
// A record declares its fields once, in declaration order, with Go-style tag
// texts (one entry per tag name):
//
//   struct HttpOption {
//     BasicOption basic;  // embedded: its keys sit at the level of the map
//     std::string name;
//     uint16_t port = 0;
//     std::optional<bool> udp;
//     static void Describe(structure::Fields<HttpOption>& f) {
//       f.Embed("BasicOption", &HttpOption::basic);
//       f("Name", &HttpOption::name, R"(proxy:"name")");
//       f("Port", &HttpOption::port, R"(proxy:"port")");
//       f("UDP", &HttpOption::udp, R"(proxy:"udp,omitempty")");
//     }
//   };
//
// A field without "omitempty" is required; "-" leaves it alone; "squash"
// flattens a record field; "remain" collects the keys no field took.
//
// Supported field types: bool, the integer types, float, double,
// std::string, std::vector / List (lists), std::map / Map (maps),
// std::optional (the optional holder), yaml::Node (any value), records with
// Describe, text-parsable types (TextCodec) and types that read themselves
// from a node (a static `FromNode`).
//
// Integers are range-checked: a number that does not fit its field is an
// error naming the key, never a value silently cut to the field's width.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/yaml/node.h"

namespace nimbra::structure {

using yaml::Node;

// ---------------------------------------------------------------------------
// Lists and maps that remember whether they are present at all. An absent
// list and an empty one read the same; only the encoded form differs (null
// versus []), which matters where a record's JSON form is an external format.

template <class T>
class List : public std::vector<T> {
 public:
  List() = default;  // absent
  List(std::initializer_list<T> init) : std::vector<T>(init), present_(true) {}
  explicit List(std::vector<T> v) : std::vector<T>(std::move(v)), present_(true) {}
  static List Empty() {
    List l;
    l.present_ = true;
    return l;
  }
  List& operator=(std::vector<T> v) {
    std::vector<T>::operator=(std::move(v));
    present_ = true;
    return *this;
  }
  bool Present() const { return present_ || !this->empty(); }
  void Reset() {
    this->clear();
    present_ = false;
  }

 private:
  bool present_ = false;
};

template <class K, class V>
class Map : public std::map<K, V> {
 public:
  Map() = default;  // absent
  Map(std::initializer_list<std::pair<const K, V>> init) : std::map<K, V>(init), present_(true) {}
  static Map Empty() {
    Map m;
    m.present_ = true;
    return m;
  }
  bool Present() const { return present_ || !this->empty(); }
  void SetPresent() { present_ = true; }
  void Reset() {
    this->clear();
    present_ = false;
  }

 private:
  bool present_ = false;
};

// ---------------------------------------------------------------------------
// Text-parsable types. Specialise TextCodec<T>, or give T the members
//   static constexpr std::string_view kTypeName = "DNSMode";
//   static Result<T> FromText(std::string_view);
//   std::string ToText() const;

template <class T>
struct TextCodec;

template <class T>
concept HasTextMembers = requires(std::string_view s, const T& v) {
  { T::kTypeName } -> std::convertible_to<std::string_view>;
  { T::FromText(s) } -> std::same_as<Result<T>>;
  { v.ToText() } -> std::convertible_to<std::string>;
};

template <HasTextMembers T>
struct TextCodec<T> {
  static constexpr std::string_view kTypeName = T::kTypeName;
  static Result<T> Parse(std::string_view s) { return T::FromText(s); }
  static std::string Format(const T& v) { return v.ToText(); }
};

template <class T>
concept TextParsable = requires(std::string_view s, const T& v) {
  { TextCodec<T>::kTypeName } -> std::convertible_to<std::string_view>;
  { TextCodec<T>::Parse(s) } -> std::same_as<Result<T>>;
  { TextCodec<T>::Format(v) } -> std::convertible_to<std::string>;
};

// Types that read themselves from a whole node (like a YAML unmarshaler) and
// write themselves back as one:
//   static Result<T> FromNode(const Node&);   Node ToNode() const;
template <class T>
concept NodeCodable = requires(const Node& n, const T& v) {
  { T::FromNode(n) } -> std::same_as<Result<T>>;
  { v.ToNode() } -> std::same_as<Node>;
};

// ---------------------------------------------------------------------------
// Paths in messages: "a.b", "list[3]", "headers[Host]"; built only on error.

class Path {
 public:
  Path() = default;  // the root (empty text)
  Path Field(std::string_view key) const { return Path(this, Step::kField, key, 0); }
  Path Index(size_t i) const { return Path(this, Step::kIndex, {}, i); }
  Path Key(std::string_view key) const { return Path(this, Step::kKey, key, 0); }
  std::string String() const;

 private:
  enum class Step : uint8_t { kRoot, kField, kIndex, kKey };
  Path(const Path* parent, Step step, std::string_view name, size_t index)
      : parent_(parent), step_(step), name_(name), index_(index) {}
  void Append(std::string& out) const;
  const Path* parent_ = nullptr;
  Step step_ = Step::kRoot;
  std::string_view name_;
  size_t index_ = 0;
};

// ---------------------------------------------------------------------------
// Decoder settings.

using KeyReplacer = std::string (*)(std::string_view);
// Turns every "_" into "-", so skip_cert_verify finds skip-cert-verify.
std::string DashKeyReplacer(std::string_view key);

struct DecoderOption {
  std::string tag_name;
  bool weakly_typed = false;
  KeyReplacer key_replacer = nullptr;
  // Reading a profile document rather than an option map: keys match exactly,
  // no key is required, scalars convert as YAML does (a quoted number is text
  // and fills no number field; any scalar fills a text field with its source
  // text), null clears a list, map or optional field, a text-parsable type's
  // own error is returned unchanged, and decoding stops at the first error.
  bool yaml_document = false;
};

class Decoder;

// ---------------------------------------------------------------------------
// Type descriptions used by the record walker.

enum class TypeKind : uint8_t { Bool, Int, Uint, Float, String, Slice, Map, Struct, Ptr, Interface, Other };

struct RecordInfo;

struct TypeInfo {
  TypeKind kind;
  std::string_view name;  // "int16", "string", "slice", "struct", a text type's name ...
  const RecordInfo* (*record)();                // Struct
  const TypeInfo* (*held)();                     // Ptr
  void* (*held_value)(void* holder);             // Ptr: the held value or nullptr
  Result<> (*decode)(const Decoder&, const Node&, void* target, const Path&);
  Node (*encode)(const void* value, std::string_view tag);
  bool (*is_empty)(const void* value);
};

struct FieldTag {
  std::string tag_name;
  std::string key;  // may be empty: the field's own name
  bool skip = false;
  bool omitempty = false;
  bool squash = false;
  bool remain = false;
};

struct FieldInfo {
  std::string name;
  std::vector<FieldTag> tags;
  bool embedded = false;
  const TypeInfo* (*type)() = nullptr;
  std::function<void*(void*)> access;
  const FieldTag* Tag(std::string_view tag_name) const {
    for (const auto& t : tags) {
      if (t.tag_name == tag_name) return &t;
    }
    return nullptr;
  }
};

struct RecordInfo {
  std::string name = "struct";
  std::vector<FieldInfo> fields;
};

// Parses `proxy:"port,omitempty" json:"port"` into tags.
std::vector<FieldTag> ParseTags(std::string_view tags);

template <class T>
const TypeInfo& TypeOf();

template <class C>
class Fields {
 public:
  explicit Fields(RecordInfo& info) : info_(info) {}

  // The record's type name in document error messages.
  Fields& Name(std::string_view name) {
    info_.name = std::string(name);
    return *this;
  }
  template <class M>
  Fields& operator()(std::string_view name, M C::*member, std::string_view tags = {}) {
    return Add(name, member, tags, false);
  }
  // An embedded (anonymous) member: a record here is flattened into C.
  template <class M>
  Fields& Embed(std::string_view name, M C::*member, std::string_view tags = {}) {
    return Add(name, member, tags, true);
  }

 private:
  template <class M>
  Fields& Add(std::string_view name, M C::*member, std::string_view tags, bool embedded) {
    FieldInfo f;
    f.name = std::string(name);
    f.tags = ParseTags(tags);
    f.embedded = embedded;
    f.type = [] { return &TypeOf<M>(); };
    f.access = [member](void* r) -> void* { return &(static_cast<C*>(r)->*member); };
    info_.fields.push_back(std::move(f));
    return *this;
  }
  RecordInfo& info_;
};

template <class T>
concept Record = requires(Fields<T>& f) { T::Describe(f); };

template <Record T>
const RecordInfo& RecordOf() {
  static const RecordInfo info = [] {
    RecordInfo i;
    Fields<T> f(i);
    T::Describe(f);
    return i;
  }();
  return info;
}

// ---------------------------------------------------------------------------
// Non-template parts (structure.cpp).

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsVector<List<T>> : std::true_type {};

template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V>
struct IsMap<Map<K, V>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
struct IsOwnMap : std::false_type {};
template <class K, class V>
struct IsOwnMap<Map<K, V>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr bool kIsInteger = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// Kind names as the messages spell them: C++ int plays the role of the
// default integer kind; unsigned types are named by their width.
template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_signed_v<T>) return sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int32" : "int64";
  else return sizeof(T) == 1 ? "uint8" : sizeof(T) == 2 ? "uint16" : sizeof(T) == 4 ? "uint32" : "uint64";
}

Result<> DecodeBool(const Decoder& d, const Node& n, bool& out, const Path& p);
Result<> DecodeSigned(const Decoder& d, const Node& n, int64_t& out, int bits, std::string_view type, const Path& p);
Result<> DecodeUnsigned(const Decoder& d, const Node& n, uint64_t& out, int bits, std::string_view type,
                        const Path& p);
Result<> DecodeFloat(const Decoder& d, const Node& n, double& out, bool f32, const Path& p);
Result<> DecodeString(const Decoder& d, const Node& n, std::string& out, const Path& p);
Result<> DecodeBytes(const Decoder& d, const Node& n, std::vector<uint8_t>& out, const Path& p);
Result<> DecodeRecord(const Decoder& d, const Node& n, const RecordInfo& info, void* obj, const Path& p);
// The node as text for a text-parsable target; nullopt when it has none.
std::optional<std::string> TextOf(const Decoder& d, const Node& n);
Error TextParseError(const Decoder& d, const Node& n, std::string_view type, const Error& cause, const Path& p);
Error Unconvertible(const Decoder& d, const Node& n, std::string_view type, const Path& p);
Error NotASlice(const Decoder& d, const Node& n, std::string_view type, const Path& p);
Error NotAMap(const Decoder& d, const Node& n, std::string_view type, const Path& p);
// "yaml: line N: cannot unmarshal !!tag `text` into type ('path')".
Error DocumentError(const Node& n, std::string_view type, const Path& p);
Error NullElement(const Path& p);
Error NullMapValue(const Path& p);
Error JoinMessages(std::vector<Error> errs);
Node EncodeRecord(const RecordInfo& info, const void* obj, std::string_view tag);
Node SortedCopy(const Node& n);

}  // namespace detail

class Decoder {
 public:
  explicit Decoder(DecoderOption option) : option_(std::move(option)) {}

  // Fills *dst from the map; only what the map supplies changes, so defaults
  // written beforehand survive. On failure *dst keeps what was decoded.
  template <class T>
  Result<> Decode(const Node& src, T* dst) const;

  const DecoderOption& option() const { return option_; }
  bool weak() const { return option_.weakly_typed; }
  bool document() const { return option_.yaml_document; }

 private:
  DecoderOption option_;
};

inline Decoder NewDecoder(DecoderOption option) { return Decoder(std::move(option)); }

// The decoders of the engine's option parsers, all weakly typed: "proxy" and
// "inbound" also accept "_" for "-" in keys, the others only ignore case.
const Decoder& ProxyDecoder();
const Decoder& InboundDecoder();
const Decoder& GroupDecoder();
const Decoder& ProviderDecoder();
const Decoder& ObfsDecoder();

// Decodes one node into one target under a path (the decoder's own recursion,
// usable by FromNode implementations that delegate parts).
template <class T>
Result<> DecodeValue(const Decoder& d, const Node& n, T& out, const Path& p);

// Writes a value as a tree under the given tag name (normally "json"): the
// tag's key or else the field's own name; "-" skips; "omitempty" leaves out a
// false, zero, empty or absent value; embedded records without a tag are
// flattened; maps come out sorted by key; absent lists and maps are null.
template <class T>
Node Encode(const T& v, std::string_view tag = "json");

// ---------------------------------------------------------------------------
// Implementation.

namespace detail {

template <class T>
void ClearOnNull(T& out) {
  if constexpr (IsList<T>::value || IsOwnMap<T>::value) {
    out.Reset();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value) {
    out.clear();
  } else if constexpr (IsOptional<T>::value) {
    out.reset();
  } else if constexpr (std::is_same_v<T, Node>) {
    out = Node();
  }
}

template <class T>
constexpr bool IsContainer() {
  return IsVector<T>::value || IsMap<T>::value;
}

template <class T>
std::string_view NameOf() {
  return TypeOf<T>().name;
}

template <class T>
Result<> DecodeNonNull(const Decoder& d, const Node& n, T& out, const Path& p);

template <class T>
Result<> DecodeList(const Decoder& d, const Node& n, T& out, const Path& p) {
  using E = typename T::value_type;
  if constexpr (std::is_same_v<E, uint8_t>) {
    if (n.IsString() && !d.document()) {
      std::vector<uint8_t> bytes;
      NIMBRA_TRY_VOID(DecodeBytes(d, n, bytes, p));
      out = std::move(bytes);
      return Ok();
    }
  }
  if (!n.IsSequence()) return Fail(NotASlice(d, n, NameOf<T>(), p));
  const yaml::Sequence& items = n.AsSequence();
  std::vector<E> fresh;
  fresh.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    fresh.emplace_back();
    const Node& item = items[i];
    Path ip = p.Index(i);
    if (item.IsNull()) {
      if (d.weak() || d.document() || IsContainer<E>()) continue;
      return Fail(NullElement(ip));
    }
    NIMBRA_TRY_VOID(DecodeNonNull(d, item, fresh.back(), ip));
  }
  if constexpr (IsList<T>::value) {
    out = std::move(fresh);
  } else {
    out.assign(std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  }
  return Ok();
}

template <class T>
Result<> DecodeMap(const Decoder& d, const Node& n, T& out, const Path& p) {
  using K = typename T::key_type;
  using V = typename T::mapped_type;
  if (!n.IsMapping()) return Fail(NotAMap(d, n, NameOf<T>(), p));
  if constexpr (IsOwnMap<T>::value) out.SetPresent();
  std::vector<Error> errs;
  for (const auto& [key, value] : n.AsMapping()) {
    Path ep = p.Key(key);
    K k{};
    if constexpr (std::is_same_v<K, std::string>) {
      k = key;
    } else {
      auto r = DecodeNonNull(d, Node::String(key), k, ep);
      if (!r) {
        if (d.document()) return r;
        errs.push_back(r.error());
        continue;
      }
    }
    V v{};
    if (value.IsNull()) {
      if (!d.document()) {
        errs.push_back(NullMapValue(ep));
        continue;
      }
    } else {
      auto r = DecodeNonNull(d, value, v, ep);
      if (!r) {
        if (d.document()) return r;
        errs.push_back(r.error());
        continue;
      }
    }
    out.insert_or_assign(std::move(k), std::move(v));
  }
  if (!errs.empty()) return Fail(JoinMessages(std::move(errs)));
  return Ok();
}

template <class T>
Result<> DecodeNonNull(const Decoder& d, const Node& n, T& out, const Path& p) {
  if constexpr (IsOptional<T>::value) {
    if (!out) out.emplace();
    return DecodeNonNull(d, n, *out, p);
  } else if constexpr (NodeCodable<T>) {
    NIMBRA_TRY(out, T::FromNode(n));
    return Ok();
  } else if constexpr (TextParsable<T>) {
    std::optional<std::string> text = TextOf(d, n);
    if (!text) return Fail(Unconvertible(d, n, TextCodec<T>::kTypeName, p));
    auto r = TextCodec<T>::Parse(*text);
    if (!r) return Fail(TextParseError(d, n, TextCodec<T>::kTypeName, r.error(), p));
    out = std::move(*r);
    return Ok();
  } else if constexpr (std::is_same_v<T, bool>) {
    return DecodeBool(d, n, out, p);
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    int64_t v = 0;
    NIMBRA_TRY_VOID(DecodeSigned(d, n, v, int(sizeof(T) * 8), IntName<T>(), p));
    out = static_cast<T>(v);
    return Ok();
  } else if constexpr (kIsInteger<T>) {
    uint64_t v = 0;
    NIMBRA_TRY_VOID(DecodeUnsigned(d, n, v, int(sizeof(T) * 8), IntName<T>(), p));
    out = static_cast<T>(v);
    return Ok();
  } else if constexpr (std::is_floating_point_v<T>) {
    double v = 0;
    NIMBRA_TRY_VOID(DecodeFloat(d, n, v, sizeof(T) == 4, p));
    out = static_cast<T>(v);
    return Ok();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return DecodeString(d, n, out, p);
  } else if constexpr (std::is_same_v<T, Node>) {
    out = n;
    return Ok();
  } else if constexpr (IsVector<T>::value) {
    return DecodeList(d, n, out, p);
  } else if constexpr (IsMap<T>::value) {
    return DecodeMap(d, n, out, p);
  } else if constexpr (Record<T>) {
    return DecodeRecord(d, n, RecordOf<T>(), &out, p);
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the decoder");
  }
}

template <class T>
Node EncodeValue(const T& v, std::string_view tag);

template <class T>
Node EncodeValue(const T& v, std::string_view tag) {
  if constexpr (IsOptional<T>::value) {
    return v ? EncodeValue(*v, tag) : Node();
  } else if constexpr (NodeCodable<T>) {
    return v.ToNode();
  } else if constexpr (TextParsable<T>) {
    return Node::String(std::string(TextCodec<T>::Format(v)));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Node::Bool(v);
  } else if constexpr (kIsInteger<T> && std::is_signed_v<T>) {
    return Node::Int(v);
  } else if constexpr (kIsInteger<T>) {
    return Node::Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return Node::Float32(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Node::Float(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Node::String(v);
  } else if constexpr (std::is_same_v<T, Node>) {
    return SortedCopy(v);
  } else if constexpr (IsVector<T>::value) {
    if constexpr (IsList<T>::value) {
      if (!v.Present()) return Node();
    }
    yaml::Sequence items;
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(EncodeValue(e, tag));
    return Node::NewSequence(std::move(items));
  } else if constexpr (IsMap<T>::value) {
    if constexpr (IsOwnMap<T>::value) {
      if (!v.Present()) return Node();
    }
    std::vector<std::pair<std::string, Node>> entries;
    entries.reserve(v.size());
    for (const auto& [k, e] : v) {
      std::string key;
      if constexpr (std::is_same_v<std::decay_t<decltype(k)>, std::string>) {
        key = k;
      } else {
        key = EncodeValue(k, tag).Text();
      }
      entries.emplace_back(std::move(key), EncodeValue(e, tag));
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    yaml::Mapping m;
    m.reserve(entries.size());
    for (auto& [k, e] : entries) m.Append(std::move(k), std::move(e));
    return Node::NewMapping(std::move(m));
  } else if constexpr (Record<T>) {
    return EncodeRecord(RecordOf<T>(), &v, tag);
  } else {
    static_assert(sizeof(T) == 0, "type not supported by the encoder");
  }
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsList<T>::value || IsOwnMap<T>::value || IsVector<T>::value || IsMap<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, Node>) {
    return v.IsNull();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (Record<T>) {
    return false;
  } else if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) {
    return v == T{};
  } else {
    return false;
  }
}

template <class T>
constexpr TypeKind KindOf() {
  if constexpr (IsOptional<T>::value) return TypeKind::Ptr;
  else if constexpr (std::is_same_v<T, bool>) return TypeKind::Bool;
  else if constexpr (kIsInteger<T> && std::is_signed_v<T>) return TypeKind::Int;
  else if constexpr (kIsInteger<T>) return TypeKind::Uint;
  else if constexpr (std::is_floating_point_v<T>) return TypeKind::Float;
  else if constexpr (std::is_same_v<T, std::string>) return TypeKind::String;
  else if constexpr (std::is_same_v<T, Node>) return TypeKind::Interface;
  else if constexpr (IsVector<T>::value) return TypeKind::Slice;
  else if constexpr (IsMap<T>::value) return TypeKind::Map;
  else if constexpr (Record<T>) return TypeKind::Struct;
  else return TypeKind::Other;
}

template <class T>
constexpr std::string_view KindNameOf() {
  if constexpr (TextParsable<T>) return TextCodec<T>::kTypeName;
  else if constexpr (IsOptional<T>::value) return "ptr";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (kIsInteger<T>) return IntName<T>();
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_floating_point_v<T>) return "float64";
  else if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, Node>) return "interface";
  else if constexpr (IsVector<T>::value) return "slice";
  else if constexpr (IsMap<T>::value) return "map";
  else if constexpr (Record<T>) return "struct";
  else return "other";
}

}  // namespace detail

template <class T>
const TypeInfo& TypeOf() {
  static const TypeInfo info = [] {
    TypeInfo t{};
    t.kind = detail::KindOf<T>();
    t.name = detail::KindNameOf<T>();
    if constexpr (Record<T>) t.record = [] { return &RecordOf<T>(); };
    if constexpr (detail::IsOptional<T>::value) {
      using H = typename T::value_type;
      t.held = [] { return &TypeOf<H>(); };
      t.held_value = [](void* h) -> void* {
        auto* o = static_cast<T*>(h);
        return o->has_value() ? static_cast<void*>(&**o) : nullptr;
      };
    }
    t.decode = [](const Decoder& d, const Node& n, void* target, const Path& p) {
      return DecodeValue(d, n, *static_cast<T*>(target), p);
    };
    t.encode = [](const void* v, std::string_view tag) { return detail::EncodeValue(*static_cast<const T*>(v), tag); };
    t.is_empty = [](const void* v) { return detail::IsEmptyValue(*static_cast<const T*>(v)); };
    return t;
  }();
  return info;
}

template <class T>
Result<> DecodeValue(const Decoder& d, const Node& n, T& out, const Path& p) {
  if (n.IsNull()) {
    if (d.document()) detail::ClearOnNull(out);
    return Ok();
  }
  return detail::DecodeNonNull(d, n, out, p);
}

template <class T>
Result<> Decoder::Decode(const Node& src, T* dst) const {
  if (dst == nullptr) return Fail(Error::New("decode must recive a ptr struct"));
  return DecodeValue(*this, src, *dst, Path());
}

template <class T>
Node Encode(const T& v, std::string_view tag) {
  return detail::EncodeValue(v, tag);
}

}  // namespace nimbra::structure

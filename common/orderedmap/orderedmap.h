// OrderedMap: a map that remembers the order in which keys were first
// inserted and keeps it in its JSON and YAML forms. No lock: it is filled
// while a configuration is decoded and only read afterwards.
//
// A default-constructed map is "uninitialised": empty, and written to JSON as
// null. Set and the decoders initialise it.
//
// The codecs are hooks that the JSON and YAML layers drive with their own
// value codecs:
//   MarshalJSON(encode)        encode(const V&) -> Result<std::string> (JSON text)
//   UnmarshalJSON(text, decode) decode(std::string_view raw_json, V&) -> Result<>
//   MarshalYAML(emit)          emit(const K&, const V&) -> Result<>, in order
//   UnmarshalYAML(node, decode) node: IsMapping(), IsSequence(), AsMapping()
//                              iterable; decode(const entry&) -> Result<pair<K, V>>
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "common/errors/error.h"
#include "common/maphash/maphash.h"
#include "common/orderedmap/jsontext.h"

namespace nimbra::orderedmap {

template <class K, class V>
class OrderedMap {
 public:
  class Pair {
   public:
    Pair(K k, V v) : Key(std::move(k)), Value(std::move(v)) {}
    K Key;
    V Value;
    // The next newer pair, or nullptr after the newest.
    const Pair* Next() const { return next_; }
    Pair* Next() { return next_; }

   private:
    friend class OrderedMap;
    Pair* prev_ = nullptr;
    Pair* next_ = nullptr;
  };

  OrderedMap() = default;
  static OrderedMap New() {
    OrderedMap m;
    m.init_ = true;
    return m;
  }
  OrderedMap(const OrderedMap& o) : init_(o.init_) {
    for (const Pair* p = o.head_; p != nullptr; p = p->next_) Set(p->Key, p->Value);
  }
  OrderedMap& operator=(const OrderedMap& o) {
    if (this != &o) *this = OrderedMap(o);
    return *this;
  }
  // Nodes keep their addresses across a move of the index.
  OrderedMap(OrderedMap&& o) noexcept
      : pairs_(std::move(o.pairs_)), head_(std::exchange(o.head_, nullptr)), tail_(std::exchange(o.tail_, nullptr)),
        init_(std::exchange(o.init_, false)) {}
  OrderedMap& operator=(OrderedMap&& o) noexcept {
    pairs_ = std::move(o.pairs_);
    head_ = std::exchange(o.head_, nullptr);
    tail_ = std::exchange(o.tail_, nullptr);
    init_ = std::exchange(o.init_, false);
    return *this;
  }

  bool Initialised() const { return init_; }

  // A present key keeps its place and takes the value: (old, true). An absent
  // key is appended as the newest pair: (V{}, false).
  std::pair<V, bool> Set(const K& key, V value) {
    init_ = true;
    if (auto it = pairs_.find(key); it != pairs_.end()) {
      return {std::exchange(it->second.Value, std::move(value)), true};
    }
    auto [it, ok] = pairs_.try_emplace(key, key, std::move(value));
    (void)ok;
    Pair* p = &it->second;
    p->prev_ = tail_;
    if (tail_ != nullptr) {
      tail_->next_ = p;
    } else {
      head_ = p;
    }
    tail_ = p;
    return {V{}, false};
  }

  std::pair<V, bool> Get(const K& key) const {
    if (auto it = pairs_.find(key); it != pairs_.end()) return {it->second.Value, true};
    return {V{}, false};
  }

  size_t Len() const { return pairs_.size(); }
  const Pair* Oldest() const { return head_; }
  Pair* Oldest() { return head_; }

  // {"k1"\n:v1\n,"k2"\n:v2\n}: a line feed after each key and each value, as
  // a streaming encoder writes them; null for an uninitialised map.
  template <class Encode>
  Result<std::string> MarshalJSON(Encode&& encode) const {
    if (!init_) return std::string("null");
    std::string out = "{";
    for (const Pair* p = head_; p != nullptr; p = p->next_) {
      if (p != head_) out += ',';
      jsontext::AppendString(out, std::string_view(p->Key));
      out += "\n:";
      NIMBRA_TRY(std::string v, encode(p->Value));
      out += v;
      out += '\n';
    }
    out += '}';
    return out;
  }

  // Reads one JSON object; pairs already present stay, a repeated key keeps
  // its first place and takes the last value. Text after the closing brace
  // is not read. On error the pairs set before it stay.
  template <class Decode>
  Result<> UnmarshalJSON(std::string_view text, Decode&& decode) {
    init_ = true;
    jsontext::Reader r(text);
    NIMBRA_TRY(jsontext::Token open, r.Next());
    if (!open.IsDelim('{')) return Failf("expect JSON object open with '{{'");
    for (;;) {
      int c = r.PeekNonSpace();
      if (c < 0 || c == ']' || c == '}') break;
      NIMBRA_TRY(jsontext::Token key, r.Next());
      if (key.kind != jsontext::TokenKind::kString) {
        return Failf("key must be a string, got {}\n", key.DecoderTypeName());
      }
      NIMBRA_TRY(std::string_view raw, r.Value());
      V v{};
      NIMBRA_TRY_VOID(decode(raw, v));
      Set(K(key.text), std::move(v));
    }
    NIMBRA_TRY(jsontext::Token close, r.Next());
    if (!close.IsDelim('}')) return Failf("expect JSON object close with '}}'");
    return Ok();
  }

  template <class Emit>
  Result<> MarshalYAML(Emit&& emit) const {
    for (const Pair* p = head_; p != nullptr; p = p->next_) NIMBRA_TRY_VOID(emit(p->Key, p->Value));
    return Ok();
  }

  template <class Node, class Decode>
  Result<> UnmarshalYAML(const Node& node, Decode&& decode) {
    if (!node.IsMapping()) {
      // The node kinds as YAML documents number them: 2 sequence, 8 scalar.
      return Failf("pipeline must contain YAML mapping, has {}", node.IsSequence() ? 2 : 8);
    }
    init_ = true;
    for (const auto& entry : node.AsMapping()) {
      NIMBRA_TRY(auto kv, decode(entry));
      Set(std::move(kv.first), std::move(kv.second));
    }
    return Ok();
  }

 private:
  std::unordered_map<K, Pair, maphash::Hasher<K>> pairs_;
  Pair* head_ = nullptr;
  Pair* tail_ = nullptr;
  bool init_ = false;
};

}  // namespace nimbra::orderedmap

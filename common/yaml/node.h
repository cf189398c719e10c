// A generic value tree: what a YAML document or a JSON value reads into, and
// what the option decoders of the engine decode records from.
//
// Mappings keep their keys in document order. Scalars that came from YAML
// keep their source text and whether they were written quoted (or as a
// block), so a decoder can tell `port: 443` from `port: "443"`.
//
// Sequences and mappings are shared on copy (like references): copying a
// Node is cheap and both copies see later changes. Use Clone() for a deep copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/fwd.hpp>

#include "common/errors/error.h"

namespace nimbra::yaml {

enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, String, Sequence, Mapping };

class Node;
using Sequence = std::vector<Node>;

class Mapping;

class Node {
 public:
  Node() = default;  // null

  static Node Bool(bool v);
  static Node Int(int64_t v);
  static Node Uint(uint64_t v);
  static Node Float(double v);
  static Node Float32(float v);
  static Node String(std::string v);
  static Node NewSequence(Sequence items = {});
  static Node NewMapping();
  static Node NewMapping(Mapping m);

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::Null; }
  bool IsScalar() const { return kind_ != Kind::Sequence && kind_ != Kind::Mapping; }
  bool IsSequence() const { return kind_ == Kind::Sequence; }
  bool IsMapping() const { return kind_ == Kind::Mapping; }
  bool IsString() const { return kind_ == Kind::String; }

  // Typed access; asking a node of another kind is a programming error (Fatal).
  bool AsBool() const;
  int64_t AsInt() const;
  uint64_t AsUint() const;
  double AsFloat() const;
  const std::string& AsString() const;
  const Sequence& AsSequence() const;
  Sequence& MutableSequence();
  const Mapping& AsMapping() const;
  Mapping& MutableMapping();

  // The scalar's text: its source text when it came from YAML, else the
  // string value or the number/boolean in its plain decimal form.
  std::string Text() const;
  bool HasSourceText() const { return has_source_; }
  // True when the YAML scalar was quoted or written as a block, i.e. it is a
  // string by the author's choice.
  bool Quoted() const { return quoted_; }
  bool IsFloat32() const { return f32_; }
  // 1-based source line of a node read from YAML, 0 for nodes built by code.
  int Line() const { return line_; }

  // Name of the node's kind in messages: "nil", "bool", "int", "uint64",
  // "float64" (or "float32"), "string", "slice", "map".
  std::string_view KindName() const;
  // YAML tag in messages: "null", "bool", "int", "float", "str", "seq", "map".
  std::string_view ShortTag() const;

  // For mappings: the value under an exact key, or nullptr (also for non-mappings).
  const Node* Get(std::string_view key) const;

  Node Clone() const;
  friend bool operator==(const Node& a, const Node& b);

  // Used by readers that resolve scalars themselves.
  Node& WithSource(std::string text, bool quoted, int line);
  Node& WithLine(int line) {
    line_ = line;
    return *this;
  }

 private:
  Kind kind_ = Kind::Null;
  bool quoted_ = false;
  bool f32_ = false;
  bool has_source_ = false;
  int line_ = 0;
  union {
    bool b;
    int64_t i;
    uint64_t u;
    double f;
  } v_{.i = 0};
  std::string text_;  // the string value, or the source text of a scalar
  std::shared_ptr<Sequence> seq_;
  std::shared_ptr<Mapping> map_;
};

// A mapping from text keys to nodes in insertion order.
class Mapping {
 public:
  using Entry = std::pair<std::string, Node>;

  const Node* Find(std::string_view key) const;
  Node* Find(std::string_view key);
  // Replaces the value of an existing key, else appends.
  void Set(std::string key, Node value);
  // Appends without looking for an existing key (the caller knows it is new).
  void Append(std::string key, Node value) { entries_.emplace_back(std::move(key), std::move(value)); }
  bool Erase(std::string_view key);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) { entries_.reserve(n); }
  const Entry& operator[](size_t i) const { return entries_[i]; }
  Entry& operator[](size_t i) { return entries_[i]; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// JSON bridge (Boost.JSON): objects keep their member order.
Node FromJson(const boost::json::value& v);
Result<Node> ParseJson(std::string_view text);
// Mappings are written in their own order; scalars by kind.
boost::json::value ToJson(const Node& n);

}  // namespace nimbra::yaml

/*
 * Builds, reads, compares, copies and frees trees of Node values, and converts them to and from
 * Boost.JSON. kind_ decides which member holds the value: a field of the union v_, text_, or one
 * of the shared pointers seq_ and map_. The factories set the kind and its member together, and
 * the typed accessors check the kind before touching the member. Containers are freed iteratively,
 * while cloning, comparing and the JSON conversions recurse once per nesting level.
 */
#include "common/yaml/node.h"

#include <variant>
#include <vector>

#include <boost/json.hpp>

#include "common/json/parse.h"
#include "common/yaml/scalar.h"

namespace nimbra::yaml {

namespace {

// A tree may be nested far deeper than the stack lets destructors recurse
// (one built by code, or a shared subtree outliving its parent): every
// container is freed through a work list. A container whose last owner goes
// while another is being freed waits in the list instead of being freed
// inside its parent's destructor, so freeing never nests more than once.
thread_local std::vector<std::variant<Sequence*, Mapping*>>* t_freeing = nullptr;

// Deleter for both container types. If A holds B and B holds C, deleting A drops the last owner of
// B; this runs again inside that delete, finds t_freeing set and only queues B. The loop then pops
// B, whose deletion queues C in the same way.
struct Free {
  template <typename Container>
  void operator()(Container* c) const noexcept {
    if (t_freeing != nullptr) {
      t_freeing->emplace_back(c);
      return;
    }
    std::vector<std::variant<Sequence*, Mapping*>> work;
    work.emplace_back(c);
    t_freeing = &work;
    while (!work.empty()) {
      // Copied and popped before the delete, because the delete can append to work and move its
      // elements.
      auto next = work.back();
      work.pop_back();
      std::visit([](auto* p) { delete p; }, next);
    }
    // t_freeing points to the local work, so it must be reset before work goes out of scope.
    t_freeing = nullptr;
  }
};

// New containers have to be wrapped here; std::make_shared would bypass Free and let destructors
// nest as deep as the tree.
template <typename Container>
std::shared_ptr<Container> Own(Container* c) {
  return std::shared_ptr<Container>(c, Free{});
}

}  // namespace

Node Node::Bool(bool v) {
  Node n;
  n.kind_ = Kind::Bool;
  n.v_.b = v;
  return n;
}
Node Node::Int(int64_t v) {
  Node n;
  n.kind_ = Kind::Int;
  n.v_.i = v;
  return n;
}
Node Node::Uint(uint64_t v) {
  Node n;
  n.kind_ = Kind::Uint;
  n.v_.u = v;
  return n;
}
Node Node::Float(double v) {
  Node n;
  n.kind_ = Kind::Float;
  n.v_.f = v;
  return n;
}
Node Node::Float32(float v) {
  // The value is widened to double and the flag only affects text and kind name. Float32(0.1f)
  // holds about 0.100000001, so it does not equal Float(0.1).
  Node n = Float(v);
  n.f32_ = true;
  return n;
}
Node Node::String(std::string v) {
  Node n;
  n.kind_ = Kind::String;
  n.text_ = std::move(v);
  return n;
}
Node Node::NewSequence(Sequence items) {
  Node n;
  n.kind_ = Kind::Sequence;
  n.seq_ = Own(new Sequence(std::move(items)));
  return n;
}
Node Node::NewMapping() { return NewMapping(Mapping{}); }
Node Node::NewMapping(Mapping m) {
  Node n;
  n.kind_ = Kind::Mapping;
  n.map_ = Own(new Mapping(std::move(m)));
  return n;
}

namespace {
// Must not return: the accessors rely on it to avoid reading the wrong union field or
// dereferencing a null pointer.
[[noreturn]] void Misuse(std::string_view want, const Node& n) {
  Fatal(fmt::format("yaml node: {} asked of a {} node", want, n.KindName()));
}
}  // namespace

bool Node::AsBool() const {
  if (kind_ != Kind::Bool) Misuse("bool", *this);
  return v_.b;
}
int64_t Node::AsInt() const {
  if (kind_ != Kind::Int) Misuse("int", *this);
  return v_.i;
}
uint64_t Node::AsUint() const {
  if (kind_ != Kind::Uint) Misuse("uint", *this);
  return v_.u;
}
double Node::AsFloat() const {
  if (kind_ != Kind::Float) Misuse("float", *this);
  return v_.f;
}
const std::string& Node::AsString() const {
  if (kind_ != Kind::String) Misuse("string", *this);
  return text_;
}
// seq_ is set whenever a factory or Clone makes a Sequence node. A moved-from node keeps its kind
// but loses the pointer, so assign to it before reading it again.
const Sequence& Node::AsSequence() const {
  if (kind_ != Kind::Sequence) Misuse("sequence", *this);
  return *seq_;
}
Sequence& Node::MutableSequence() {
  if (kind_ != Kind::Sequence) Misuse("sequence", *this);
  return *seq_;
}
const Mapping& Node::AsMapping() const {
  if (kind_ != Kind::Mapping) Misuse("mapping", *this);
  return *map_;
}
Mapping& Node::MutableMapping() {
  if (kind_ != Kind::Mapping) Misuse("mapping", *this);
  return *map_;
}

std::string Node::Text() const {
  // Source text wins over the value: Int(16) given the source "0x10" returns "0x10", not "16". For
  // strings text_ is the value itself.
  if (has_source_ || kind_ == Kind::String) return text_;
  switch (kind_) {
    case Kind::Null:
      return "";
    case Kind::Bool:
      return v_.b ? "true" : "false";
    case Kind::Int:
      return std::to_string(v_.i);
    case Kind::Uint:
      return std::to_string(v_.u);
    case Kind::Float:
      return FormatFloatE(v_.f, f32_);
    default:
      return "";
  }
}

std::string_view Node::KindName() const {
  switch (kind_) {
    case Kind::Null:
      return "nil";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Uint:
      return "uint64";
    case Kind::Float:
      return f32_ ? "float32" : "float64";
    case Kind::String:
      return "string";
    case Kind::Sequence:
      return "slice";
    case Kind::Mapping:
      return "map";
  }
  return "unknown";
}

std::string_view Node::ShortTag() const {
  switch (kind_) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
    case Kind::Uint:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::String:
      return "str";
    case Kind::Sequence:
      return "seq";
    case Kind::Mapping:
      return "map";
  }
  return "unknown";
}

const Node* Node::Get(std::string_view key) const {
  if (kind_ != Kind::Mapping) return nullptr;
  return map_->Find(key);
}

Node Node::Clone() const {
  // The copy brings along scalars, source text, flags and line, but still shares its container
  // with the original until a fresh one replaces it below.
  Node n = *this;
  if (kind_ == Kind::Sequence) {
    Sequence items;
    items.reserve(seq_->size());
    for (const Node& c : *seq_) items.push_back(c.Clone());
    n.seq_ = Own(new Sequence(std::move(items)));
  } else if (kind_ == Kind::Mapping) {
    Mapping m;
    m.reserve(map_->size());
    for (const auto& [k, v] : *map_) m.Append(k, v.Clone());
    n.map_ = Own(new Mapping(std::move(m)));
  }
  return n;
}

// Kinds must match, so Int(1) differs from Uint(1) and from Float(1.0). Source text, quoting, line
// and the float32 flag are ignored. Mappings compare entry by entry in order, so {a: 1, b: 2}
// differs from {b: 2, a: 1}. Containers shared by both nodes are equal without a look inside, even
// if they hold a NaN.
bool operator==(const Node& a, const Node& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.v_.b == b.v_.b;
    case Kind::Int:
      return a.v_.i == b.v_.i;
    case Kind::Uint:
      return a.v_.u == b.v_.u;
    case Kind::Float:
      return a.v_.f == b.v_.f;
    case Kind::String:
      return a.text_ == b.text_;
    case Kind::Sequence:
      return a.seq_ == b.seq_ || *a.seq_ == *b.seq_;
    case Kind::Mapping: {
      if (a.map_ == b.map_) return true;
      if (a.map_->size() != b.map_->size()) return false;
      for (size_t i = 0; i < a.map_->size(); ++i) {
        if ((*a.map_)[i] != (*b.map_)[i]) return false;
      }
      return true;
    }
  }
  return false;
}

Node& Node::WithSource(std::string text, bool quoted, int line) {
  // For a string text_ already holds the value, so the given text is dropped; the kind must
  // therefore be set before this call.
  if (kind_ != Kind::String) {
    text_ = std::move(text);
  }
  has_source_ = true;
  quoted_ = quoted;
  line_ = line;
  return *this;
}

// A linear scan that returns the first match. The pointer refers into entries_, so appending or
// erasing can invalidate it.
const Node* Mapping::Find(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}
Node* Mapping::Find(std::string_view key) {
  for (auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}
void Mapping::Set(std::string key, Node value) {
  // An existing key keeps its position; only its value changes.
  if (Node* n = Find(key)) {
    *n = std::move(value);
    return;
  }
  Append(std::move(key), std::move(value));
}
bool Mapping::Erase(std::string_view key) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key) {
      // Later entries shift down, which keeps their order. If Append made duplicates, only the
      // first goes.
      entries_.erase(it);
      return true;
    }
  }
  return false;
}

Node FromJson(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return Node();
    case boost::json::kind::bool_:
      return Node::Bool(v.get_bool());
    case boost::json::kind::int64:
      return Node::Int(v.get_int64());
    case boost::json::kind::uint64:
      return Node::Uint(v.get_uint64());
    case boost::json::kind::double_:
      return Node::Float(v.get_double());
    case boost::json::kind::string:
      return Node::String(std::string(v.get_string()));
    case boost::json::kind::array: {
      Sequence items;
      items.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) items.push_back(FromJson(e));
      return Node::NewSequence(std::move(items));
    }
    case boost::json::kind::object: {
      Mapping m;
      m.reserve(v.get_object().size());
      // Boost.JSON keeps the last of duplicate keys in the first one's place.
      for (const auto& e : v.get_object()) m.Append(std::string(e.key()), FromJson(e.value()));
      return Node::NewMapping(std::move(m));
    }
  }
  return Node();
}

Result<Node> ParseJson(std::string_view text) {
  NIMBRA_TRY(boost::json::value v, json::Parse(text));
  return FromJson(v);
}

// Source text, quoting and line numbers are not carried over, and a float32 is written as a
// double.
boost::json::value ToJson(const Node& n) {
  switch (n.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return n.AsBool();
    case Kind::Int:
      return n.AsInt();
    case Kind::Uint:
      return n.AsUint();
    case Kind::Float:
      return n.AsFloat();
    case Kind::String:
      return boost::json::string(n.AsString());
    case Kind::Sequence: {
      boost::json::array a;
      a.reserve(n.AsSequence().size());
      for (const Node& c : n.AsSequence()) a.push_back(ToJson(c));
      return a;
    }
    case Kind::Mapping: {
      boost::json::object o;
      o.reserve(n.AsMapping().size());
      // Assigning by key merges duplicates left by Append: a: 1, b: 2, a: 3 becomes {"a": 3, "b":
      // 2}, whereas Find("a") on the mapping gives 1.
      for (const auto& [k, v] : n.AsMapping()) o[k] = ToJson(v);
      return o;
    }
  }
  return nullptr;
}

}  // namespace nimbra::yaml

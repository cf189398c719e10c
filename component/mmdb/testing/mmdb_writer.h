// A minimal writer of MaxMind-format databases for test fixtures: a binary
// search tree with 32-bit records, the data section and the metadata map.
// Prefixes must not overlap. Test-only code.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace nimbra::mmdb::testing {

// One value of the data section. Map is a vector of pairs, so keys are written in the order given
// and duplicates are not merged. The implicit constructors let fixtures use plain literals as
// values.
struct Value {
  using Map = std::vector<std::pair<std::string, Value>>;
  using Array = std::vector<Value>;
  // Maps and arrays sit behind shared_ptr because Value is still incomplete here. Copies of a
  // Value therefore share the same map or array.
  std::variant<std::string, uint32_t, std::shared_ptr<Map>, std::shared_ptr<Array>, bool> v;

  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(uint32_t n) : v(n) {}
  static Value MakeMap(Map m) { return Value(std::make_shared<Map>(std::move(m))); }
  static Value MakeArray(Array a) { return Value(std::make_shared<Array>(std::move(a))); }
  // Starts from a text and swaps the content, because Value(true) would choose the uint32_t
  // constructor.
  static Value Bool(bool b) { Value x(""); x.v = b; return x; }

 private:
  explicit Value(std::shared_ptr<Map> m) : v(std::move(m)) {}
  explicit Value(std::shared_ptr<Array> a) : v(std::move(a)) {}
};

// Writes the control byte: type in the top three bits, size in the low five. Types above 7 put 0
// there and type - 7 in a second byte, which comes before any size bytes. A two-letter text gives
// 0x42; an array of two items gives 0x02 0x04.
inline void EncodeControl(std::string& out, int type, size_t size) {
  int first = type <= 7 ? type : 0;
  auto ctrl = [&](int size_bits) {
    out.push_back(char((first << 5) | size_bits));
    if (type > 7) out.push_back(char(type - 7));
  };
  if (size < 29) {
    ctrl(int(size));
  } else if (size < 29 + 256) {
    ctrl(29);
    out.push_back(char(size - 29));
  } else if (size < 285 + 65536) {
    // Longer sizes are stored less the range already covered: 300 becomes marker 30 and then 15 as
    // 0x00 0x0F.
    ctrl(30);
    out.push_back(char((size - 285) >> 8));
    out.push_back(char(size - 285));
  } else {
    ctrl(31);
    // 65821 is 285 + 65536, the first size that the two-byte form cannot express.
    size -= 65821;
    out.push_back(char(size >> 16));
    out.push_back(char(size >> 8));
    out.push_back(char(size));
  }
}

// Stores big-endian bytes without leading zeros: 15169 becomes 0x3B 0x41 with size 2. Zero has no
// bytes at all, just a control byte of size 0.
inline void EncodeUint(std::string& out, int type, uint64_t n) {
  std::string b;
  while (n) {
    b.insert(b.begin(), char(n & 0xFF));
    n >>= 8;
  }
  EncodeControl(out, type, b.size());
  out += b;
}

inline void EncodeValue(std::string& out, const Value& val) {
  if (auto* s = std::get_if<std::string>(&val.v)) {
    EncodeControl(out, 2, s->size());
    out += *s;
  } else if (auto* n = std::get_if<uint32_t>(&val.v)) {
    EncodeUint(out, 6, *n);
  } else if (auto* m = std::get_if<std::shared_ptr<Value::Map>>(&val.v)) {
    // The size of a map is its number of pairs, not of bytes; keys and values then alternate.
    EncodeControl(out, 7, (*m)->size());
    for (auto& [k, x] : **m) {
      EncodeValue(out, Value(k));
      EncodeValue(out, x);
    }
  } else if (auto* a = std::get_if<std::shared_ptr<Value::Array>>(&val.v)) {
    EncodeControl(out, 11, (*a)->size());
    for (auto& x : **a) EncodeValue(out, x);
  } else if (auto* b = std::get_if<bool>(&val.v)) {
    // A boolean has no payload: its size field is the value.
    EncodeControl(out, 14, *b ? 1 : 0);
  }
}

class Writer {
 public:
  // Creates the root, so node 0 exists before the first Insert and in an empty database.
  explicit Writer(std::string database_type) : type_(std::move(database_type)) { nodes_.emplace_back(); }

  // "1.2.3.0/24" or "2001:db8::/32"; IPv4 goes below ::/96.
  void Insert(const std::string& prefix, const Value& value) {
    auto slash = prefix.find('/');
    auto ip = boost::asio::ip::make_address(prefix.substr(0, slash));
    int bits = std::stoi(prefix.substr(slash + 1));
    std::array<uint8_t, 16> b{};
    if (ip.is_v4()) {
      auto v4 = ip.to_v4().to_bytes();
      std::copy(v4.begin(), v4.end(), b.begin() + 12);
      // The address fills the last 4 of 16 bytes, so a /24 becomes a 120-bit path.
      bits += 96;
    } else {
      b = ip.to_v6().to_bytes();
    }
    // Taken before encoding, so it is the offset at which this value begins in the data section.
    size_t data = data_.size();
    EncodeValue(data_, value);
    size_t node = 0;
    for (int i = 0; i < bits; ++i) {
      // Bits are taken from the most significant end: i = 103 reads the lowest bit of byte 12, the
      // first IPv4 byte.
      int bit = (b[i / 8] >> (7 - i % 8)) & 1;
      Slot& s = nodes_[node].slot[bit];
      if (i == bits - 1) {
        s = {Slot::kData, data};
      } else {
        if (s.kind == Slot::kData) throw std::logic_error("overlapping prefixes");
        if (s.kind == Slot::kEmpty) {
          nodes_.emplace_back();
          // Indexed afresh because emplace_back may move the nodes and leave s dangling.
          nodes_[node].slot[bit] = {Slot::kNode, nodes_.size() - 1};
        }
        node = nodes_[node].slot[bit].val;
      }
    }
  }

  std::string Build() const {
    std::string out;
    uint32_t count = uint32_t(nodes_.size());
    auto put32 = [&](uint32_t v) {
      for (int i = 3; i >= 0; --i) out.push_back(char(v >> (8 * i)));
    };
    for (const auto& n : nodes_) {
      for (const auto& s : n.slot) {
        if (s.kind == Slot::kNode) put32(uint32_t(s.val));
        else if (s.kind == Slot::kData) put32(count + 16 + uint32_t(s.val));
        else put32(count);
      }
    }
    out += std::string(16, '\0');
    out += data_;
    // The hex escape ends before the M, which is not a hex digit, so the marker's name follows
    // intact.
    out += "\xAB\xCD\xEFMaxMind.com";
    std::string meta;
    // The 9 must equal the number of key and value pairs written below; adding a key means raising
    // it.
    EncodeControl(meta, 7, 9);
    auto key = [&](const char* k) { EncodeValue(meta, Value(k)); };
    key("node_count");
    EncodeUint(meta, 6, count);
    key("record_size");
    // Has to agree with put32, which writes each record as four bytes.
    EncodeUint(meta, 5, 32);
    key("ip_version");
    EncodeUint(meta, 5, 6);
    key("database_type");
    EncodeValue(meta, Value(type_));
    key("languages");
    EncodeControl(meta, 11, 0);
    key("binary_format_major_version");
    EncodeUint(meta, 5, 2);
    key("binary_format_minor_version");
    EncodeUint(meta, 5, 0);
    key("build_epoch");
    EncodeUint(meta, 9, 1700000000);
    key("description");
    EncodeControl(meta, 7, 0);
    out += meta;
    return out;
  }

 private:
  struct Slot {
    enum Kind { kEmpty, kNode, kData } kind = kEmpty;
    // A node index for kNode, an offset into data_ for kData, and not used for kEmpty.
    size_t val = 0;
  };
  struct Node {
    Slot slot[2];
  };
  std::string type_;
  std::vector<Node> nodes_;
  std::string data_;
};

}  // namespace nimbra::mmdb::testing

/*
 * Turns scheme text into record sizes. New splits the text into a key=value map, requires an
 * integer stop and returns an immutable factory; GenerateRecordPayloadSizes then parses a record's
 * line on each call, so ranges are drawn afresh. UpdatePaddingScheme publishes a factory through
 * the holder only after it has parsed.
 */
#include "transport/anytls/padding/padding.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>

#include "common/errors/error.h"

namespace nimbra::anytls::padding {

const std::string_view kDefaultScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

StringMap StringMapFromBytes(std::string_view text) {
  StringMap m;
  if (text.empty()) return m;
  size_t pos = 0;
  // The last line needs no line feed. A text that ends in one gives an empty last line, which has
  // no "=" and is skipped.
  for (;;) {
    const size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (const size_t eq = line.find('='); eq != std::string_view::npos)
      m.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return m;
}

std::string ToBytes(const StringMap& m) {
  std::string out;
  for (const auto& [k, v] : m) {
    if (!out.empty()) out += '\n';
    out += k;
    out += '=';
    out += v;
  }
  return out;
}

// from_chars accepts a minus but no plus, so the plus is removed first. The check after it refuses
// "+-3", which would otherwise parse as -3.
std::optional<int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses values outside 64 bits, and text with anything after the digits, such as "8\r".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr) != 1 || len != 16)
    Fatal("anytls: MD5 unavailable");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

FactoryPtr PaddingFactory::New(std::string_view raw) {
  auto f = std::make_shared<PaddingFactory>();
  f->raw_ = std::string(raw);
  // The digest covers the raw text and not the parsed map, so two texts with the same meaning can
  // differ in it.
  f->md5_ = Md5Hex(raw);
  f->scheme_ = StringMapFromBytes(raw);
  if (f->scheme_.empty()) return nullptr;
  auto it = f->scheme_.find("stop");
  auto stop = ParseInt(it == f->scheme_.end() ? std::string_view() : std::string_view(it->second));
  if (!stop) return nullptr;
  f->stop_ = static_cast<uint32_t>(*stop);
  return f;
}

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t pkt) const {
  std::vector<int64_t> out;
  auto it = scheme_.find(std::to_string(pkt));
  if (it == scheme_.end()) return out;
  std::string_view rest = it->second;
  for (;;) {
    const size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    const size_t dash = entry.find('-');
    // Only an entry with exactly one dash is a range, which rules out negative bounds.
    if (dash != std::string_view::npos && entry.find('-', dash + 1) == std::string_view::npos) {
      auto a = ParseInt(entry.substr(0, dash));
      auto b = ParseInt(entry.substr(dash + 1));
      if (a && b) {
        const int64_t lo = std::min(*a, *b), hi = std::max(*a, *b);
        // Sizes stay above 0, so a drawn size can't be mistaken for kCheckMark, which is -1.
        if (lo > 0) {
          // Equal bounds are taken as they are, because the modulo below would divide by zero.
          if (lo == hi) {
            out.push_back(lo);
          } else {
            uint64_t r = 0;
            if (RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof r) != 1) Fatal("anytls: no random bytes");
            // The upper bound is left out: 500-1000 gives 500 + r % 500, which is 500 to 999.
            out.push_back(lo + static_cast<int64_t>(r % static_cast<uint64_t>(hi - lo)));
          }
        }
      }
    } else if (entry == "c") {
      out.push_back(kCheckMark);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool UpdatePaddingScheme(std::string_view raw, Holder& h) {
  auto f = PaddingFactory::New(raw);
  if (!f) return false;
  h.Store(std::move(f));
  return true;
}

}  // namespace nimbra::anytls::padding

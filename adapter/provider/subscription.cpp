/*
 * Turns a subscription header into four numbers and keeps the raw header text per provider in a
 * replaceable store. NewSubscriptionInfo and ToJson touch no shared state. The store is
 * process-wide: it starts in memory, and SetSubscriptionStore can swap in one backed by the cache
 * file.
 */
#include "adapter/provider/subscription.h"

#include "component/profile/cachefile/cachefile.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>

#include "log/log.h"

namespace nimbra::provider {

namespace {

// A base-10 integer, else a float truncated toward zero (out of range or
// NaN gives the smallest 64-bit value), else nothing.
std::optional<int64_t> ParseValue(const std::string& v) {
  int64_t i = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
  // The whole text must be consumed: for "1.5e3" the integer read stops at the point, so the value
  // goes on to strtod. Integers too large for 64 bits go there as well.
  if (ec == std::errc() && p == v.data() + v.size() && !v.empty()) return i;
  if (v.empty()) return std::nullopt;
  // strtod also reads hex floats and "infinity", as a general float parser does.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(v.c_str(), &end);
  if (end != v.c_str() + v.size()) return std::nullopt;
  // The upper bound is 2^63, which a double holds exactly, unlike the largest int64_t. Values
  // outside the range must not reach the cast, where the result would be undefined.
  if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

class MemoryStore final : public SubscriptionStore {
 public:
  std::string Get(const std::string& provider) override {
    std::lock_guard lk(mu_);
    auto it = values_.find(provider);
    return it == values_.end() ? std::string() : it->second;
  }
  void Set(const std::string& provider, const std::string& value) override {
    std::lock_guard lk(mu_);
    values_[provider] = value;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// Guards the pointer to the current store, not its contents.
std::mutex g_store_mu;
class CacheFileStore final : public SubscriptionStore {
 public:
  std::string Get(const std::string& provider) override { return cachefile::Cache()->GetSubscriptionInfo(provider); }
  void Set(const std::string& provider, const std::string& value) override {
    cachefile::Cache()->SetSubscriptionInfo(provider, value);
  }
};

// Returns a reference to the pointer itself, so callers must hold g_store_mu while using it.
std::shared_ptr<SubscriptionStore>& Store() {
  static std::shared_ptr<SubscriptionStore> s = std::make_shared<MemoryStore>();
  return s;
}

}  // namespace

void SetSubscriptionStore(std::shared_ptr<SubscriptionStore> store) {
  // Null selects a new, empty memory store, so the pointer is never null.
  if (!store) store = std::make_shared<MemoryStore>();
  std::lock_guard lk(g_store_mu);
  Store() = std::move(store);
}

std::shared_ptr<SubscriptionStore> CacheFileSubscriptionStore() { return std::make_shared<CacheFileStore>(); }

std::shared_ptr<SubscriptionStore> GetSubscriptionStore() {
  std::lock_guard lk(g_store_mu);
  // The returned copy keeps the store alive for the caller even if it is replaced meanwhile.
  return Store();
}

SubscriptionInfo NewSubscriptionInfo(std::string_view header_value) {
  std::string s;
  s.reserve(header_value.size());
  for (char c : header_value) {
    // Blanks are dropped inside values too, so "1 024" reads as 1024.
    if (c == ' ') continue;
    s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  SubscriptionInfo info;
  size_t start = 0;
  for (;;) {
    size_t semi = s.find(';', start);
    std::string item = s.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    if (auto eq = item.find('='); eq != std::string::npos) {
      std::string key = item.substr(0, eq);
      std::string value = item.substr(eq + 1);
      int64_t* field = nullptr;
      if (key == "upload")
        field = &info.Upload;
      else if (key == "download")
        field = &info.Download;
      else if (key == "total")
        field = &info.Total;
      else if (key == "expire")
        field = &info.Expire;
      if (field) {
        if (auto v = ParseValue(value)) {
          *field = *v;
        } else {
          log::Warnln("[Provider] get subscription-userinfo: %s", fmt::format("failed to parse value '{}'", value));
        }
      }
    }
    if (semi == std::string::npos) break;
    // For "upload=1;total=2" the semicolon is at 8, so the next item starts at 9.
    start = semi + 1;
  }
  return info;
}

std::string ToJson(const SubscriptionInfo& s) {
  // Doubled braces are how fmt writes a literal brace.
  return fmt::format(R"({{"Upload":{},"Download":{},"Total":{},"Expire":{}}})", s.Upload, s.Download, s.Total,
                     s.Expire);
}

}  // namespace nimbra::provider

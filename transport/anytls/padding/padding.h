// AnyTLS padding schemes: the key=value text both the scheme and the session
// settings are written in, the parsed scheme (which sizes the first writes
// of a session must have on the wire, and after how many records padding
// stops) and the holder through which a client or a server listener shares
// its current scheme with all its sessions. Pure: no I/O.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::anytls::padding {

// Check mark among record sizes: stop here when the data is used up.
inline constexpr int64_t kCheckMark = -1;

// The built-in scheme (137 bytes).
extern const std::string_view kDefaultScheme;

// key=value lines joined by a line feed; a line without "=" is skipped,
// nothing is trimmed, a later key wins.
using StringMap = std::map<std::string, std::string, std::less<>>;
StringMap StringMapFromBytes(std::string_view text);
std::string ToBytes(const StringMap& m);

class PaddingFactory {
 public:
  // None when the text has no entry or no integer "stop".
  static std::shared_ptr<const PaddingFactory> New(std::string_view raw);

  // The sizes of record pkt (kCheckMark for "c"); empty when the scheme has
  // no line for it. Ranges are drawn from the secure random source.
  std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t pkt) const;

  const std::string& RawScheme() const { return raw_; }
  uint32_t Stop() const { return stop_; }
  // 32 lower-case hexadecimal digits of the MD5 of RawScheme.
  const std::string& Md5() const { return md5_; }

 private:
  std::string raw_;
  StringMap scheme_;
  uint32_t stop_ = 0;
  std::string md5_;
};
using FactoryPtr = std::shared_ptr<const PaddingFactory>;

// The current scheme of an owner; replaced whole, read atomically.
class Holder {
 public:
  FactoryPtr Load() const { return cur_.load(std::memory_order_acquire); }
  void Store(FactoryPtr f) { cur_.store(std::move(f), std::memory_order_release); }

 private:
  std::atomic<FactoryPtr> cur_;
};
using HolderPtr = std::shared_ptr<Holder>;

// Parses raw into h; false (h unchanged) when raw is not a valid scheme.
bool UpdatePaddingScheme(std::string_view raw, Holder& h);

// 32 lower-case hexadecimal digits of the MD5 of text.
std::string Md5Hex(std::string_view text);

// A decimal integer with an optional sign and nothing around it.
std::optional<int64_t> ParseInt(std::string_view s);

}  // namespace nimbra::anytls::padding

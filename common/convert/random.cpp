/*
 * Draws random user agents and host names, and fills in a missing User-Agent header. Both draws
 * pick their table entry through one index helper, which keeps a generator in each thread. A host
 * name starts as a fresh version 4 UUID, written as URL-safe base64, lower-cased and cut into
 * pieces in front of a random suffix.
 */
#include <array>
#include <random>

#include "common/convert/converter.h"
#include "common/convert/internal.h"
#include "common/utils/uuid.h"

namespace nimbra::convert {
namespace {

constexpr std::array<std::string_view, 250> kUserAgents = {
#include "common/convert/useragents.inc"
};

// Tails of host names under content-delivery and cloud-hosting domains.
constexpr std::array<std::string_view, 20> kHostSuffixes = {
    ".cloudfront.net",   ".akamaized.net",     ".azureedge.net",   ".edgekey.net",
    ".edgesuite.net",    ".b-cdn.net",         ".kxcdn.com",       ".cdn77.org",
    ".global.ssl.fastly.net", ".azurewebsites.net", ".herokuapp.com", ".firebaseapp.com",
    ".web.app",          ".pages.dev",         ".workers.dev",     ".vercel.app",
    ".netlify.app",      ".r2.dev",            ".appspot.com",     "-dot-appspot.com",
};

// A generator per thread, so concurrent callers share no lock.
size_t RandIndex(size_t n) {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  // Both bounds are inclusive, so n must be at least 1; at 0, n - 1 would wrap.
  std::uniform_int_distribution<size_t> dist(0, n - 1);
  return dist(gen);
}

std::string EncodeURLRaw(const uint8_t* p, size_t n) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // Sixteen bytes are 128 bits: 21 full groups, then 2 bits filled up with zeros as the 22nd
  // character, with no "=".
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace

std::string_view RandUserAgent() { return kUserAgents[RandIndex(kUserAgents.size())]; }

std::string RandHost() {
  std::string s;
  // 22 characters lose about one to the removal; a text too short for the
  // pattern below is simply drawn again.
  do {
    const utils::UUID id = utils::NewUUIDV4();
    s = detail::Lower(EncodeURLRaw(id.bytes.data(), id.bytes.size()));
    std::erase_if(s, [](char c) { return c == '-' || c == '_'; });
  } while (s.size() < 9);
  // "abcdefghijkl" gives "bcd---hi-efghijkl"; the two characters taken at index 7 are why nine are
  // needed.
  std::string host = s.substr(1, 3);
  host += "---";
  host += s.substr(7, 2);
  host += "-";
  host += s.substr(s.size() - 8);
  host += kHostSuffixes[RandIndex(kHostSuffixes.size())];
  return host;
}

void SetUserAgent(Header& header) {
  auto it = header.find("User-Agent");
  // A header whose first value is empty counts as missing and is replaced.
  if (it != header.end() && !it->second.empty() && !it->second.front().empty()) return;
  header["User-Agent"] = {std::string(RandUserAgent())};
}

}  // namespace nimbra::convert

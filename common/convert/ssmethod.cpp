// Which method and password pairs make a Shadowsocks cipher. The converter
// only needs the yes/no answer to pick between the two SIP002 user-info
// decodings, so this mirrors the cipher constructors' own checks.
#include <array>

#include "common/convert/internal.h"

namespace nimbra::convert::detail {
namespace {

constexpr std::array<std::string_view, 17> kKeyedByPassword = {
    "aes-128-gcm",   "aes-192-gcm",   "aes-256-gcm",   "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "aes-128-ctr",   "aes-192-ctr",   "aes-256-ctr",   "aes-128-cfb",            "aes-192-cfb",
    "aes-256-cfb",   "rc4-md5",       "chacha20-ietf", "xchacha20",              "chacha20",
    "rc4",           "lea-128-gcm",
};

// The 2022 methods take base64 keys of a fixed size, several joined by ":".
size_t KeySize2022(std::string_view method) {
  if (method == "2022-blake3-aes-128-gcm") return 16;
  if (method == "2022-blake3-aes-256-gcm" || method == "2022-blake3-chacha20-poly1305") return 32;
  return 0;
}

}  // namespace

bool ShadowsocksMethodAccepts(std::string_view method, std::string_view password) {
  if (method == "none" || method == "dummy") return true;
  for (std::string_view m : kKeyedByPassword) {
    if (m == method) return !password.empty();
  }
  const size_t key_size = KeySize2022(method);
  if (key_size == 0 || password.empty()) return false;
  while (true) {
    const size_t colon = password.find(':');
    auto key = DecodeB64(password.substr(0, colon), B64::StdPadded);
    if (!key || key->size() != key_size) return false;
    if (colon == std::string_view::npos) return true;
    password = password.substr(colon + 1);
  }
}

}  // namespace nimbra::convert::detail

#include "transport/shadowsocks/method/rare.h"

namespace nimbra::ssmethod {

const AeadRow* FindRareAead(std::string_view name) {
  static const AeadRow rows[] = {
      {"aes-128-gcm-siv", 16, aead::NewAESGCMSIV},
      {"aes-256-gcm-siv", 32, aead::NewAESGCMSIV},
  };
  for (const auto& r : rows)
    if (r.make && r.name == name) return &r;
  return nullptr;
}

}  // namespace nimbra::ssmethod

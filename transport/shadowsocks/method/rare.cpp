/*
 * Scans a fixed table for a method name and returns its row, which pairs a key length with an AEAD
 * maker, or null when nothing matches.
 */
#include "transport/shadowsocks/method/rare.h"

namespace nimbra::ssmethod {

const AeadRow* FindRareAead(std::string_view name) {
  static const AeadRow rows[] = {
      {"aes-128-gcm-siv", 16, aead::NewAESGCMSIV},
      {"aes-256-gcm-siv", 32, aead::NewAESGCMSIV},
      {"aegis-128l", 16, aead::NewAEGIS128L},
      {"aegis-256", 32, aead::NewAEGIS256},
      {"ascon128", 16, aead::NewAscon128},
      {"ascon128a", 16, aead::NewAscon128a},
      {"lea-128-gcm", 16, aead::NewLEAGCM},
      {"lea-192-gcm", 24, aead::NewLEAGCM},
      {"lea-256-gcm", 32, aead::NewLEAGCM},
      {"aez-384", 48, aead::NewAEZ384},
      {"deoxys-ii-256-128", 32, aead::NewDeoxysII256},
      {"rabbit128-poly1305", 16, aead::NewRabbit128Poly1305},
  };
  // The table is static, so the returned pointer stays valid. Rows with a null maker count as
  // unknown.
  for (const auto& r : rows)
    if (r.make && r.name == name) return &r;
  return nullptr;
}

}  // namespace nimbra::ssmethod

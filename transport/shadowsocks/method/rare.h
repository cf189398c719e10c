// The rarer AEAD methods of the method table, each on a primitive of our
// own (one small file each under common/aead).
#pragma once

#include <string_view>

#include "transport/shadowsocks/shadowaead/shadowaead.h"

namespace nimbra::ssmethod {

struct AeadRow {
  std::string_view name;
  size_t key;
  shadowaead::AeadMaker make;
};

const AeadRow* FindRareAead(std::string_view name);

}  // namespace nimbra::ssmethod

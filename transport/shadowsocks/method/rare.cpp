#include "transport/shadowsocks/method/rare.h"

namespace nimbra::ssmethod {

const AeadRow* FindRareAead(std::string_view name) {
  static const AeadRow rows[] = {
      {"", 0, nullptr},
  };
  for (const auto& r : rows)
    if (r.make && r.name == name) return &r;
  return nullptr;
}

}  // namespace nimbra::ssmethod

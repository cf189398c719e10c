/*
 * Names the sniffer protocols; a value outside the enum falls past the switch to "Unknown".
 */
#include "constant/sniffer/sniffer.h"

namespace nimbra::constant::sniffer {

std::string_view ToString(Type t) {
  switch (t) {
    case Type::TLS: return "TLS";
    case Type::HTTP: return "HTTP";
    case Type::QUIC: return "QUIC";
  }
  return "Unknown";
}

}  // namespace nimbra::constant::sniffer

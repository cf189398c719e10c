// ShadowsocksR obfuscation plug-ins, client side: they sit on the dialled
// TCP connection, outside the stream cipher, and disguise its first bytes
// (an HTTP request, a random head, or a TLS 1.2 session resumption with
// tags only the key holder can make). Picking by name gives a template
// shared by a proxy's connections; StreamConn makes each connection's state.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/net/wrapper.h"

namespace nimbra::ssrobfs {

inline const ErrorKind ErrNotSupported{"Obfs not supported"};
inline const ErrorKind ErrTLSMagic{"tls1.2_ticket_auth incorrect magic number"};
inline const ErrorKind ErrTLSShort{"tls1.2_ticket_auth too short data"};
inline const ErrorKind ErrTLSHmac{"tls1.2_ticket_auth hmac verifying failed"};

struct Base {
  std::string Host;
  int Port = 0;
  std::vector<std::byte> Key;
  int IVSize = 0;
  std::string Param;
};

class Obfs {
 public:
  virtual ~Obfs() = default;
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
};
using ObfsPtr = std::shared_ptr<const Obfs>;

struct Picked {
  ObfsPtr obfs;
  int overhead = 0;
};
// "Obfs %s not supported" for a name not registered (matched exactly).
Result<Picked> PickObfs(std::string_view name, Base base);

// For tests: the HTTP request a first write becomes, and the client hello.
std::string HTTPHead(const Base& b, bool post, net::ConstBytes data);
std::vector<std::byte> TLSClientHello(const Base& b, net::ConstBytes client_id);
// The 10-byte tag of tls1.2_ticket_auth over data.
std::vector<std::byte> TLSTag(const Base& b, net::ConstBytes client_id, net::ConstBytes data);

}  // namespace nimbra::ssrobfs

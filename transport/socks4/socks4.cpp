/*
 * Runs the server half of a SOCKS4 or 4a handshake: the fixed eight-byte request, the user name, a
 * host name when the address asks for one, then an eight-byte reply. Failures before the user
 * check return without a reply, keeping whatever fields were already filled.
 */
#include "transport/socks4/socks4.h"

#include <array>

#include "transport/socks5/socks5.h"

namespace nimbra::socks4 {

bool IsReservedIP(const net::IP& ip) {
  if (!ip.is_v4()) return false;
  auto b = ip.to_v4().to_bytes();
  return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] != 0;
}

Task<Result<std::string>> ReadUntilNull(net::Conn& r) {
  std::string out;
  for (;;) {
    auto b = co_await socks5::ReadByte(r);
    if (!b) co_return Fail(b.error());
    if (*b == 0) co_return out;
    // Tested after the terminator, so a field of exactly kMaxFieldLen bytes still passes.
    if (out.size() == kMaxFieldLen) co_return Fail(ErrDataTooLong);
    out.push_back(static_cast<char>(*b));
  }
}

Task<ServerHandshakeResult> ServerHandshake(net::Conn& rw, const auth::Authenticator* auth) {
  ServerHandshakeResult res;
  // VN CD DSTPORT DSTIP
  std::array<std::byte, 8> req;
  auto rd = co_await net::ReadFull(rw, req);
  if (!rd) {
    res.error = rd.error();
    co_return res;
  }
  if (static_cast<uint8_t>(req[0]) != kVersion) {
    res.error = Error(ErrVersionMismatched);
    co_return res;
  }
  res.command = static_cast<uint8_t>(req[1]);
  if (res.command != kCmdConnect) {
    res.error = Error(ErrCommandNotSupported);
    co_return res;
  }
  auto user = co_await ReadUntilNull(rw);
  if (!user) {
    res.error = user.error();
    co_return res;
  }
  res.user = std::move(*user);

  boost::asio::ip::address_v4::bytes_type raw;
  std::memcpy(raw.data(), req.data() + 4, 4);
  const boost::asio::ip::address_v4 dstIP(raw);
  const unsigned port = (static_cast<unsigned>(req[2]) << 8) | static_cast<unsigned>(req[3]);
  std::string host;
  if (IsReservedIP(net::IP(dstIP))) {
    auto name = co_await ReadUntilNull(rw);
    if (!name) {
      res.error = name.error();
      co_return res;
    }
    host = std::move(*name);
  }
  // Also catches an empty name after a reserved address.
  if (host.empty()) host = dstIP.to_string();
  res.addr = net::JoinHostPort(host, std::to_string(port));

  // Without an authenticator everyone is granted; the protocol has no password, hence the empty
  // one.
  const bool granted = !auth || auth->Verify(res.user, "");
  std::array<std::byte, 8> reply;
  reply[0] = std::byte{0};
  reply[1] = std::byte{granted ? kRequestGranted : kRequestIdentdMismatched};
  std::memcpy(reply.data() + 2, req.data() + 2, 6);
  auto w = co_await rw.Write(reply);
  // A refusal outranks a failed reply write.
  if (!granted) {
    res.error = Error(ErrRequestIdentdMismatched);
  } else if (!w) {
    res.error = w.error();
  }
  co_return res;
}

}  // namespace nimbra::socks4

/*
 * Turns a SOCKS5-form target or an HTTP authority, together with the connection or packet it came
 * with, into the Metadata record handed on beside it. Each builder sets the destination first,
 * then the network, type, source and inbound addresses, and applies the caller's additions last,
 * so an addition can override whatever the builder has set. The connection or packet is moved into
 * the result only at the end, because its addresses are read before that.
 */
#include "adapter/inbound/metadata.h"

namespace nimbra::inbound {

namespace {

// Removes all dots at the end, not just one: "example.com.." becomes "example.com" and "..."
// becomes empty. The result is a copy, so it may outlive the buffer behind `s`.
std::string TrimTrailingDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// Reads `addr` into a scratch record; false when it does not read.
bool ReadAddr(const net::Addr& addr, constant::OptIP& ip, uint16_t& port) {
  // SetRemoteAddr writes to the destination fields. Reading into a scratch record lets the source
  // and inbound additions share it without disturbing the destination of the real record. On
  // failure the outputs keep their values.
  constant::Metadata scratch;
  if (!scratch.SetRemoteAddr(addr)) return false;
  ip = scratch.DstIP;
  port = scratch.DstPort;
  return true;
}

}  // namespace

// Runs in list order, so the later of two additions for the same field wins. Empty functions are
// skipped because calling one throws std::bad_function_call.
void ApplyAdditions(constant::Metadata& m, const Additions& additions) {
  for (const auto& a : additions)
    if (a) a(m);
}

Addition WithInName(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.InName = name; };
}
Addition WithInUser(std::string user) {
  return [user = std::move(user)](constant::Metadata& m) { m.InUser = user; };
}
Addition WithSpecialRules(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialRules = name; };
}
Addition WithSpecialProxy(std::string name) {
  return [name = std::move(name)](constant::Metadata& m) { m.SpecialProxy = name; };
}
Addition WithSrcAddr(net::Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    constant::OptIP ip;
    uint16_t port = 0;
    if (!ReadAddr(addr, ip, port)) return;
    // IP and port are replaced as a pair, so an earlier IP does not stay beside a port from
    // another address.
    m.SrcIP = ip;
    m.SrcPort = port;
  };
}
Addition WithInAddr(net::Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    constant::OptIP ip;
    uint16_t port = 0;
    if (!ReadAddr(addr, ip, port)) return;
    m.InIP = ip;
    m.InPort = port;
  };
}
Addition WithDstAddr(net::Addr addr) {
  return [addr = std::move(addr)](constant::Metadata& m) {
    // Works on a copy, so a read that fails midway cannot leave `m` half changed, while the fields
    // that have nothing to do with the destination carry over.
    constant::Metadata copy = m;
    if (copy.SetRemoteAddr(addr)) m = std::move(copy);
  };
}
Addition Placeholder() {
  return [](constant::Metadata&) {};
}

void SetDestination(constant::Metadata& m, socks5::AddrView target) {
  auto b = target.Bytes();
  // Reads a big-endian port, or 0 when fewer than two bytes are left. The bytes 0x01 0xBB give 256
  // + 187 = 443. The cast comes before the shift because a std::byte shifted left by 8 would lose
  // all its bits.
  auto port_at = [&](size_t i) -> uint16_t {
    if (b.size() < i + 2) return 0;
    return static_cast<uint16_t>(static_cast<unsigned>(b[i]) << 8 | static_cast<unsigned>(b[i + 1]));
  };
  switch (target.Type()) {
    case socks5::kAtypIPv4:
    case socks5::kAtypIPv6: {
      auto ip = target.IP();
      if (ip) m.DstIP = net::Unmap(*ip);
      m.DstPort = target.Port();
      break;
    }
    case socks5::kAtypDomainName: {
      // The layout is type, length n, n bytes of name, then the port. For "example.com." n is 12
      // and the port starts at index 14. A cut-off name leaves the record untouched; a cut-off
      // port still sets the host, with port 0.
      if (b.size() < 2) return;
      size_t n = static_cast<size_t>(b[1]);
      if (b.size() < 2 + n) return;
      m.Host = TrimTrailingDots({reinterpret_cast<const char*>(b.data()) + 2, n});
      m.DstPort = port_at(2 + n);
      break;
    }
    default:
      break;
  }
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewSocket(socks5::AddrView target, net::ConnPtr conn,
                                                         constant::Type type, const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  SetDestination(*m, target);
  m->NetWork = constant::NetWork::TCP;
  m->Type = type;
  WithSrcAddr(conn->RemoteAddr())(*m);
  WithInAddr(conn->LocalAddr())(*m);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTP(socks5::AddrView target, const net::Conn& source,
                                                       net::ConnPtr conn, const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  SetDestination(*m, target);
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  m->RawSrcAddr = source.RemoteAddr();
  m->RawDstAddr = source.LocalAddr();
  WithSrcAddr(m->RawSrcAddr)(*m);
  WithInAddr(m->RawDstAddr)(*m);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<net::ConnPtr, constant::MetadataPtr> NewHTTPS(std::string_view authority, net::ConnPtr conn,
                                                        const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  std::string host;
  // Used when the authority does not split into host and port, as with "example.com".
  std::string port = "80";
  if (auto hp = net::SplitHostPort(authority)) {
    host = hp->first;
    port = hp->second;
  } else {
    host = std::string(authority);
    // A bracketed IPv6 address without a port fails to split and keeps its brackets. They come off
    // here because JoinHostPort puts its own around an IPv6 host.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  }
  host = TrimTrailingDots(host);
  (void)m->SetRemoteAddress(net::JoinHostPort(host, port));
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTPS;
  m->RawSrcAddr = conn->RemoteAddr();
  m->RawDstAddr = conn->LocalAddr();
  WithSrcAddr(m->RawSrcAddr)(*m);
  WithInAddr(m->RawDstAddr)(*m);
  ApplyAdditions(*m, additions);
  return {std::move(conn), std::move(m)};
}

std::pair<constant::UDPPacketPtr, constant::MetadataPtr> NewPacket(socks5::AddrView target,
                                                                   constant::UDPPacketPtr packet,
                                                                   constant::Type type, const Additions& additions) {
  auto m = std::make_shared<constant::Metadata>();
  SetDestination(*m, target);
  m->NetWork = constant::NetWork::UDP;
  m->Type = type;
  m->RawSrcAddr = packet->LocalAddr();
  // Filled only when the destination has an address; otherwise the raw destination stays at its
  // default.
  if (auto udp = m->UDPAddr()) m->RawDstAddr = net::Addr::Udp(*udp);
  WithSrcAddr(m->RawSrcAddr)(*m);
  // Only some packet types know the inbound address. For the others InIP and InPort stay unset
  // unless an addition supplies them.
  if (auto* in = dynamic_cast<constant::UDPPacketInAddr*>(packet.get())) WithInAddr(in->InAddr())(*m);
  ApplyAdditions(*m, additions);
  return {std::move(packet), std::move(m)};
}

}  // namespace nimbra::inbound

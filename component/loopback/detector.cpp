#include "component/loopback/detector.h"

#include <cstdlib>

#include "common/callback/callback.h"
#include "component/iface/iface.h"
#include "constant/path.h"

namespace nimbra::loopback {

namespace {

// Address bytes and port (IPv4 as its mapped form).
struct End {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  bool operator==(const End& o) const { return ip == o.ip && port == o.port; }
};

End EndOf(const net::IP& ip0, uint16_t port) {
  auto ip = net::Unmap(ip0);
  End e;
  e.ip = ip.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()).to_bytes() : ip.to_v6().to_bytes();
  e.port = port;
  return e;
}

// A connection is keyed by both of its ends: Linux hands the same ephemeral
// port to connections towards different peers, so a client of ours on this
// host may share a source port with one of our own direct connections.
struct Key {
  End local;
  End remote;  // all zero when the peer address could not be read
  bool operator==(const Key& o) const { return local == o.local && remote == o.remote; }
};
static_assert(std::has_unique_object_representations_v<Key>, "hashed by its bytes");

Error Refuse(const constant::Metadata& m) {
  return Error(ErrReject).WithText(fmt::format("{} to: {}", ErrReject.text, m.RemoteAddress()));
}

}  // namespace

struct Detector::State {
  xsync::Map<Key, bool> conns;
  xsync::Map<uint16_t, bool> packet_ports;
};

Detector::Detector() : s_(std::make_shared<State>()) {}

constant::ConnPtr Detector::NewConn(constant::ConnPtr conn) {
  auto local = conn->LocalAddr();
  if (!local.ip.valid) return conn;
  Key k{EndOf(local.ip.addr, local.ip.port), {}};
  if (auto remote = conn->RemoteAddr(); remote.ip.valid) k.remote = EndOf(remote.ip.addr, remote.ip.port);
  s_->conns.Store(k, true);
  std::weak_ptr<State> weak = s_;
  return callback::NewCloseCallbackConn(std::move(conn), [weak, k] {
    if (auto s = weak.lock()) s->conns.LoadAndDelete(k);
  });
}

constant::PacketConnPtr Detector::NewPacketConn(constant::PacketConnPtr conn) {
  auto local = conn->LocalAddr();
  if (!local.ip.valid) return conn;
  uint16_t port = local.ip.port;
  s_->packet_ports.Store(port, true);
  std::weak_ptr<State> weak = s_;
  return callback::NewCloseCallbackPacketConn(std::move(conn), [weak, port] {
    if (auto s = weak.lock()) s->packet_ports.LoadAndDelete(port);
  });
}

// Our own connection came back when its local end is the source and its
// peer is where the connection arrived: the inbound's own address for a
// listener of ours, the destination for an intercepting inbound (its
// destination is the packet's, not one a client asked for). Without either
// the source alone decides.
Result<> Detector::CheckConn(const constant::Metadata& m) {
  if (!m.SrcIP) return Ok();
  End src = EndOf(*m.SrcIP, m.SrcPort);
  auto has = [&](const End& remote) { return s_->conns.Load(Key{src, remote}).second; };
  bool intercepted = m.Type == constant::Type::TUN || m.Type == constant::Type::REDIR ||
                     m.Type == constant::Type::TPROXY;
  bool refused = has(End{});
  if (m.InIP) refused = refused || has(EndOf(*m.InIP, m.InPort));
  if (m.DstIP && (intercepted || !m.InIP)) refused = refused || has(EndOf(*m.DstIP, m.DstPort));
  if (!refused && !m.InIP && !m.DstIP) {
    s_->conns.Range([&](const Key& k, bool) {
      refused = k.local == src;
      return !refused;
    });
  }
  if (refused) return Fail(Refuse(m));
  return Ok();
}

Result<> Detector::CheckPacketConn(const constant::Metadata& m) {
  if (!m.SrcIP) return Ok();
  auto src = net::Unmap(*m.SrcIP);
  NIMBRA_TRY(bool local, iface::IsLocalIp(src));
  if ((local || src.is_loopback()) && s_->packet_ports.Load(m.SrcPort).second) return Fail(Refuse(m));
  return Ok();
}

DetectorPtr NewDetector() {
  static const bool disabled = [] {
    const char* v = std::getenv("DISABLE_LOOPBACK_DETECTOR");
    return v && constant::ParseBoolEnv(v);
  }();
  if (disabled) return nullptr;
  return std::make_shared<Detector>();
}

}  // namespace nimbra::loopback

#include "component/loopback/detector.h"

#include <cstdlib>

#include "common/callback/callback.h"
#include "component/iface/iface.h"
#include "constant/path.h"

namespace nimbra::loopback {

namespace {

// Address bytes and port as one key (IPv4 as its mapped form).
struct Key {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  uint16_t pad = 0;
  bool operator==(const Key& o) const { return ip == o.ip && port == o.port; }
};

Key KeyOf(const net::IP& ip0, uint16_t port) {
  auto ip = net::Unmap(ip0);
  Key k;
  k.ip = ip.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4()).to_bytes() : ip.to_v6().to_bytes();
  k.port = port;
  return k;
}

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
  Key k = KeyOf(local.ip.addr, local.ip.port);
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

Result<> Detector::CheckConn(const constant::Metadata& m) {
  if (!m.SrcIP) return Ok();
  if (s_->conns.Load(KeyOf(*m.SrcIP, m.SrcPort)).second) return Fail(Refuse(m));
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

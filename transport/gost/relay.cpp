/*
 * Builds the client's relay request, checks the reply to it, and frames the datagrams of a UDP
 * relay. EncodeRelayRequest puts the features behind space held for the header, and
 * WriteRelayRequest sends the result; ReadRelayConnectResponse has to follow on the same
 * connection before payload is read from it. From then on a TCP relay is a plain stream, while a
 * UDP one is used through RelayPacketConn. NewSmuxStream stands apart: it turns a connection into
 * one stream of its own session, and MuxConn ties the lives of the two together.
 */
#include "transport/gost/relay.h"

#include <array>
#include <charconv>
#include <cstring>
#include <mutex>

#include "common/net/wrapper.h"
#include "transport/mux/session.h"

namespace nimbra::gost {

namespace {

// Indexed by the status byte, so the order is part of the protocol: status 2 gives "unauthorized".
constexpr std::array<std::string_view, 9> kStatusTexts = {
    "ok",      "bad request",      "unauthorized",        "forbidden",            "timeout",
    "service unavailable", "host unreachable", "network unreachable", "internal server error"};

// Big-endian: 259 becomes 01 03. Bits above the low 16 are lost, so callers check the size first.
void PutU16(std::byte* p, size_t v) {
  p[0] = std::byte((v >> 8) & 0xff);
  p[1] = std::byte(v & 0xff);
}

// Widened before the shift, because shifting a std::byte left by 8 would leave nothing of it.
size_t GetU16(const std::byte* p) { return (size_t(p[0]) << 8) | size_t(p[1]); }

void Append(pool::Buffer& b, std::string_view s) { b.Write(net::AsBytes(s)); }

// Makes no check for room: the caller's buffer must have a free byte left.
void AppendByte(pool::Buffer& b, uint8_t v) {
  b.Free()[0] = std::byte(v);
  b.Extend(1);
}

// type, 2-byte length, data.
Result<> AppendFeature(pool::Buffer& b, uint8_t type, std::string_view data) {
  // Checked before the first append, so a refused feature leaves the buffer as it was.
  if (data.size() > 0xffff) return Fail(ErrFeatureTooLarge);
  AppendByte(b, type);
  PutU16(b.Free().data(), data.size());
  b.Extend(2);
  Append(b, data);
  return Ok();
}

// The single stream of a session of its own: closing it ends the session,
// and with it the connection beneath.
class MuxConn final : public net::WrapperConn {
 public:
  MuxConn(mux::StreamPtr s, std::shared_ptr<mux::Session> session)
      : WrapperConn(std::move(s)), session_(std::move(session)) {}
  // Dropping the last reference without a Close still ends the session.
  ~MuxConn() override { (void)Close(); }
  // From any thread, as every Close: a UDP flow's reader and the end of its
  // SOCKS5 association close it at once; the session is ended once.
  Result<> Close() override {
    auto r = conn_->Close();
    std::shared_ptr<mux::Session> session;
    {
      std::lock_guard lock(mu_);
      // The move leaves session_ null, so of two racing callers just one gets the session. Its
      // Close runs after the lock is released, so mu_ is not held during whatever that call does.
      session = std::move(session_);
    }
    if (session) session->Close();
    return r;
  }

 private:
  std::mutex mu_;
  std::shared_ptr<mux::Session> session_;
};

}  // namespace

std::string_view StatusText(uint8_t status) {
  // The status comes from the peer and may be past the table: 0x2a is 42, and the table ends at 8.
  return status < kStatusTexts.size() ? kStatusTexts[status] : "unknown";
}

Result<std::string> EncodeRelayAddr(std::string_view target) {
  auto hp = net::SplitHostPort(target);
  if (!hp) {
    return Fail(hp.error().As(ErrInvalidTarget).WithText(
        fmt::format("invalid relay target address \"{}\": {}", target, hp.error().Message())));
  }
  const auto& [host, port_text] = *hp;
  unsigned port = 0;
  // from_chars takes no sign or space and stops at the first non-digit, so "80x" is caught by end
  // falling short. "70000" parses well and is caught by the range test; port 0 passes.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return Fail(Error(ErrInvalidTargetPort, fmt::format("invalid relay target port in \"{}\"", target)));
  }
  std::string out;
  if (auto ip = net::ParseIP(host)) {
    const auto a = net::Unmap(*ip);
    if (a.is_v4()) {
      const auto b = a.to_v4().to_bytes();
      out.push_back(char(kAddrIPv4));
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      const auto b = a.to_v6().to_bytes();
      out.push_back(char(kAddrIPv6));
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  } else {
    // The name's length has to fit the single byte written below.
    if (host.size() > 255) return Fail(ErrTargetHostTooLong);
    out.push_back(char(kAddrDomain));
    out.push_back(char(host.size()));
    out += host;
  }
  out.push_back(char(port >> 8));
  out.push_back(char(port & 0xff));
  return out;
}

Result<pool::Buffer> EncodeRelayRequest(uint8_t flags, std::string_view target, uint16_t network,
                                        std::string_view user, std::string_view password) {
  // Every part is bounded (two 255-byte texts, one 259-byte address), so
  // the request always fits one small buffer.
  pool::Buffer b(1024);
  b.Reset();
  // Room for the header is held in front, because its length field is known only once the features
  // are in.
  b.Reserve(4);
  // Either text alone brings in the feature, and both length bytes are then written: "bob" with no
  // password gives 03 62 6f 62 00.
  if (!user.empty() || !password.empty()) {
    if (user.size() > 255 || password.size() > 255) return Fail(ErrUserPassTooLong);
    std::string auth;
    auth.push_back(char(user.size()));
    auth += user;
    auth.push_back(char(password.size()));
    auth += password;
    NIMBRA_TRY_VOID(AppendFeature(b, kFeatureUserAuth, auth));
  }
  if (!target.empty()) {
    NIMBRA_TRY(auto addr, EncodeRelayAddr(target));
    NIMBRA_TRY_VOID(AppendFeature(b, kFeatureAddr, addr));
  }
  const char net[2] = {char(network >> 8), char(network & 0xff)};
  NIMBRA_TRY_VOID(AppendFeature(b, kFeatureNetwork, std::string_view(net, 2)));
  const size_t features = b.Len();
  if (features > 0xffff) return Fail(ErrFeatureListTooLarge);
  auto head = b.ExtendHeader(4);
  head[0] = std::byte(kRelayVersion);
  head[1] = std::byte(flags);
  PutU16(head.data() + 2, features);
  return b;
}

Task<Result<>> WriteRelayRequest(net::Conn& c, uint8_t flags, std::string_view target, uint16_t network,
                                 std::string_view user, std::string_view password) {
  // Bad input fails here, before a byte has gone out on the connection.
  NIMBRA_CO_TRY(auto req, EncodeRelayRequest(flags, target, network, user, password));
  auto w = co_await c.Write(req.Content());
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<>> ReadRelayConnectResponse(net::Conn& c) {
  std::byte head[4];
  auto r = co_await net::ReadFull(c, head);
  if (!r) co_return Fail(r.error());
  const auto version = uint8_t(head[0]);
  // Tested first, as the other header bytes have their meaning only under this version.
  if (version != kRelayVersion) {
    co_return Fail(Error(ErrBadVersion, fmt::format("gost relay bad version: {}", version)));
  }
  const auto status = uint8_t(head[1]);
  if (status != 0) {
    co_return Fail(Error(ErrConnectFailed, fmt::format("gost relay connect failed with status 0x{:02x} ({})", status,
                                                       StatusText(status))));
  }
  // Discarded through a small window: a peer's length never sizes memory.
  size_t left = GetU16(head + 2);
  std::byte sink[512];
  while (left > 0) {
    // A length of 1300 is read as 512, 512 and 276. Asking for no more than is left keeps the
    // target's first bytes in the connection.
    const size_t n = std::min(left, sizeof sink);
    auto d = co_await net::ReadFull(c, net::MutableBytes(sink, n));
    if (!d) co_return Fail(d.error());
    left -= n;
  }
  co_return Ok();
}

Result<net::ConnPtr> NewSmuxStream(net::ConnPtr conn) {
  // The published smux defaults, with no keep-alive.
  mux::SessionConfig cfg;
  cfg.framing = mux::Framing::kSmuxV1;
  cfg.client = true;
  cfg.max_frame = 32768;
  cfg.session_buffer = 4194304;
  cfg.stream_window = 65536;
  auto session = mux::Session::New(std::move(conn), cfg);
  auto stream = session->Open();
  if (!stream) {
    // conn was moved into the session, so closing the session is what cleans up after a failed
    // Open.
    session->Close();
    return Fail(stream.error());
  }
  // The wrapper takes the session along with the stream, which keeps it alive as long as the
  // returned connection.
  return net::ConnPtr(std::make_shared<MuxConn>(std::move(*stream), std::move(session)));
}

// framed_ is built from conn_ and destination_, so both must stay declared before it. The
// destination is kept unmapped so that WriteTo compares addresses in one form.
RelayPacketConn::RelayPacketConn(net::ConnPtr conn, net::AddrPort destination)
    : conn_(std::move(conn)),
      destination_(destination.Unmapped()),
      framed_(uot::NewConn(conn_, uot::Request{true, packet::Socksaddr::From(destination_)})) {}

Task<Result<net::ReadFromResult>> RelayPacketConn::ReadFrom(net::MutableBytes buf) {
  // Each datagram comes in a buffer of its own size, so a short buf only
  // truncates it and the framing stays intact.
  auto p = co_await framed_->WaitReadFrom();
  if (!p) co_return Fail(p.error());
  const auto content = p->buffer.Content();
  const size_t n = std::min(content.size(), buf.size());
  // An empty buffer or datagram may have a null pointer, which memcpy must not be given even for 0
  // bytes.
  if (n) std::memcpy(buf.data(), content.data(), n);
  co_return net::ReadFromResult{n, destination_};
}

Task<Result<size_t>> RelayPacketConn::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  // 65535 is the most the two-byte length in front of a datagram can express.
  if (buf.size() > kMaxDatagram) {
    co_return Fail(Error(ErrUDPPacketTooLarge, fmt::format("gost relay udp packet too large: {}", buf.size())));
  }
  if (to.IsValid() && to.Unmapped() != destination_) {
    co_return Fail(Error(ErrUDPBound, fmt::format("gost relay udp association is bound to {}, got {}",
                                                  destination_.String(), to.String())));
  }
  // Sent to destination_ rather than `to`, which at this point is either unset or the same
  // address, perhaps in mapped form.
  auto w = co_await framed_->WriteTo(buf, destination_);
  co_return w;
}

}  // namespace nimbra::gost

/*
 * Turns a vmess profile into an outbound adapter that opens TCP streams and UDP flows through a
 * VMess server. NewVmess checks the profile and settles which UDP form is in force; the
 * constructor derives the keys that later requests share. DialContext and ListenPacketContext both
 * go through Dial, where the carrier reaches the server and StreamConnContext wraps that
 * connection and puts a request header on it. The metadata's network and the option flags together
 * pick the command, the target and the packet wrapper, so these choices have to agree across the
 * methods.
 */
#include "adapter/outbound/vmess.h"

#include "transport/mux/client.h"

#include <openssl/rand.h>

#include <algorithm>

#include "adapter/outbound/http.h"
#include "adapter/outbound/stream_dial.h"
#include "common/net/packet/packet.h"
#include "common/net/relay.h"
#include "ntp/clock.h"

namespace nimbra::outbound {

void VmessOption::Describe(structure::Fields<VmessOption>& f) {
  DescribeServerKeys(f);
  f("UUID", &VmessOption::UUID, R"(proxy:"uuid")");
  f("AlterID", &VmessOption::AlterID, R"(proxy:"alterId")");
  f("Cipher", &VmessOption::Cipher, R"(proxy:"cipher")");
  f("UDP", &VmessOption::UDP, R"(proxy:"udp,omitempty")");
  f("Network", &VmessOption::Network, R"(proxy:"network,omitempty")");
  f("TLS", &VmessOption::TLS, R"(proxy:"tls,omitempty")");
  f("ALPN", &VmessOption::ALPN, R"(proxy:"alpn,omitempty")");
  DescribeServerTLSKeys(f);
  f("ServerName", &VmessOption::ServerName, R"(proxy:"servername,omitempty")");
  f("ClientFingerprint", &VmessOption::ClientFingerprint, R"(proxy:"client-fingerprint,omitempty")");
  f("RealityOpts", &VmessOption::RealityOpts, R"(proxy:"reality-opts,omitempty")");
  f("ECHOpts", &VmessOption::ECHOpts, R"(proxy:"ech-opts,omitempty")");
  f("PacketAddr", &VmessOption::PacketAddr, R"(proxy:"packet-addr,omitempty")");
  f("XUDP", &VmessOption::XUDP, R"(proxy:"xudp,omitempty")");
  f("PacketEncoding", &VmessOption::PacketEncoding, R"(proxy:"packet-encoding,omitempty")");
  f("GlobalPadding", &VmessOption::GlobalPadding, R"(proxy:"global-padding,omitempty")");
  f("AuthenticatedLength", &VmessOption::AuthenticatedLength, R"(proxy:"authenticated-length,omitempty")");
  f("WSOpts", &VmessOption::WSOpts, R"(proxy:"ws-opts,omitempty")");
  f("HTTP2Opts", &VmessOption::HTTP2Opts, R"(proxy:"h2-opts,omitempty")");
  f("HTTPOpts", &VmessOption::HTTPOpts, R"(proxy:"http-opts,omitempty")");
  f("GrpcOpts", &VmessOption::GrpcOpts, R"(proxy:"grpc-opts,omitempty")");
}

Result<std::shared_ptr<Vmess>> NewVmess(VmessOption o) {
  std::string cipher = o.Cipher;
  std::transform(cipher.begin(), cipher.end(), cipher.begin(), [](unsigned char c) { return std::tolower(c); });
  NIMBRA_TRY(auto sec, vmess::ParseSecurity(cipher));
  // The encoding name only switches flags on, and XUDP wins when both are set: "packetaddr"
  // together with xudp: true ends as XUDP alone. This has to be settled before the flags are
  // copied into the settings and the option is moved into the adapter.
  if (o.PacketEncoding == "xudp") o.XUDP = true;
  if (o.PacketEncoding == "packetaddr" || o.PacketEncoding == "packet") o.PacketAddr = true;
  if (o.XUDP) o.PacketAddr = false;
  NIMBRA_TRY(auto carrier, Carrier::New(CarrierSettingsOf(o, CarrierFor::Vmess)));
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::Vmess);
  s.UDP = o.UDP;
  s.XUDP = o.XUDP;
  return std::make_shared<Vmess>(s, std::move(o), sec, std::move(carrier));
}

// The key members are built from one another in declaration order: option_ first, then id_ from
// its UUID, then cmd_key_ from id_. Reordering the fields in the class would read an unset value.
Vmess::Vmess(const BaseSettings& s, VmessOption o, vmess::Security sec, CarrierPtr carrier)
    : Base(s),
      option_(std::move(o)),
      security_(sec),
      id_(utils::UUIDMap(option_.UUID)),
      cmd_key_(vmess::CmdKey(id_)),
      carrier_(std::move(carrier)) {
  // With alterId 0 the list stays empty, and that emptiness is what later selects the AEAD header.
  if (option_.AlterID > 0) alter_ids_ = vmess::AlterIDs(id_, option_.AlterID);
  dialer_ = option_.Basic.NewDialer(DialOptions());
  // The callback holds a bare this, so the carrier may use it only while the adapter lives.
  carrier_->SetServerDial([this](task::Context c) { return DialServer(std::move(c)); });
}

constant::ProxyInfo Vmess::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.XUDP = option_.XUDP;
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Task<Result<std::shared_ptr<vmess::ClientConn>>> Vmess::StreamConnContext(task::Context ctx, net::ConnPtr c,
                                                                          const constant::Metadata& m) {
  {
    auto t = co_await carrier_->Wrap(ctx, std::move(c));
    if (!t) co_return Fail(t.error());
    c = std::move(*t);
  }
  vmess::RequestHeader h;
  RAND_bytes(h.body_iv.data(), 16);
  RAND_bytes(h.body_key.data(), 16);
  RAND_bytes(&h.response_auth, 1);
  const bool udp = m.NetWork == constant::NetWork::UDP;
  const bool xudp = udp && option_.XUDP;
  // XUDP matters only for UDP: a TCP request keeps the TCP command even with the option on.
  h.command = xudp ? vmess::kCmdMux : udp ? vmess::kCmdUDP : vmess::kCmdTCP;
  h.security = security_;
  h.option = vmess::kOptChunkStream;
  if (security_ == vmess::Security::Zero) {
    // Zero is "none" on the wire. A stream drops the chunks too; datagrams
    // keep them, since a chunk is what marks where one datagram ends.
    h.security = vmess::Security::None;
    // XUDP runs under the mux command, so it counts as a stream here and loses the chunks too.
    if (h.command != vmess::kCmdUDP) h.option = 0;
  } else if (security_ != vmess::Security::Legacy) {
    h.option |= vmess::kOptChunkMasking;
    if (option_.GlobalPadding) h.option |= vmess::kOptGlobalPadding;
    if (option_.AuthenticatedLength) h.option |= vmess::kOptAuthenticatedLength;
  }
  if (xudp) {
    // Mux.Cool names its destinations in its own frames.
  } else if (!m.Host.empty() && (!udp || m.Host == mux::kPacketAddrDestination)) {
    // TCP sends the host name on, leaving its lookup to the far side. For UDP a name is used only
    // if it is the packet-address marker; any other UDP flow falls through to DstIP, and fails if
    // there is none.
    h.target = socks5::AddrFromHostPort(m.Host, m.DstPort);
    if (h.target.Empty()) co_return Fail(ErrHostTooLong);
  } else if (m.DstIP) {
    h.target = socks5::AddrFromStdAddrPort(net::AddrPort(*m.DstIP, m.DstPort).Unmapped());
  } else {
    co_return Fail(Error::New("vmess: no destination"));
  }
  const bool aead = alter_ids_.empty();
  std::vector<std::byte> header;
  if (aead) {
    header = vmess::SealAEADRequest(cmd_key_, h, ntp::Now());
  } else {
    // Picks one of the derived ids at random: with four ids, r = 10 gives index 2. The list cannot
    // be empty on this branch, so the modulo is defined.
    uint32_t r = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof r);
    header = vmess::SealLegacyRequest(id_, alter_ids_[r % alter_ids_.size()], h, ntp::Now());
  }
  // Asked before c is moved into the new connection. If the layer below still has a handshake to
  // do, the header is not flushed here.
  const bool early = net::NeedHandshake(*c);
  auto conn = std::make_shared<vmess::ClientConn>(std::move(c), std::move(h), std::move(header), aead);
  NIMBRA_CO_TRY_VOID(conn->Init());
  if (!early) {
    // Cancelling the context closes the connection, which ends a flush that is stuck.
    auto reg = ctx.AfterFunc([conn] { (void)conn->Close(); });
    auto w = co_await conn->Flush();
    reg.Stop();
    // Checked before the write result, so a cancelled dial reports the context's error and not the
    // closed connection's. It also catches a cancel that came just after a successful write.
    if (auto err = ctx.Err()) co_return Fail(*err);
    if (!w) co_return Fail(w.error());
  }
  co_return conn;
}

Task<Result<std::shared_ptr<vmess::ClientConn>>> Vmess::Dial(task::Context ctx, const constant::Metadata& m) {
  // m is captured by reference, so it must outlive the whole dial; the await below keeps this
  // frame waiting until then.
  StreamStep step = [this, &m](task::Context c, net::ConnPtr conn) -> Task<Result<net::ConnPtr>> {
    return Step(std::move(c), std::move(conn), m);
  };
  ServerDial dial = [this](task::Context c) { return carrier_->Dial(std::move(c)); };
  auto c = co_await DialServerThen(std::move(ctx), addr_, std::move(dial), std::move(step));
  if (!c) co_return Fail(c.error());
  // The cast holds because Step returns nothing but a ClientConn; another kind of stream from that
  // step would break it.
  co_return std::static_pointer_cast<vmess::ClientConn>(std::move(*c));
}

Task<Result<net::ConnPtr>> Vmess::Step(task::Context ctx, net::ConnPtr c, const constant::Metadata& m) {
  auto s = co_await StreamConnContext(std::move(ctx), std::move(c), m);
  if (!s) co_return Fail(s.error());
  co_return net::ConnPtr(std::move(*s));
}

Task<Result<constant::ConnPtr>> Vmess::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto c = co_await Dial(std::move(ctx), m);
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> Vmess::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  // A copy, because resolving and the network change below must not touch the caller's metadata.
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  m.NetWork = constant::NetWork::UDP;
  if (option_.PacketAddr) {
    // One UDP request to the marker; every datagram names its own address.
    const constant::Metadata marker = PacketAddrMarker(m);
    auto pc = co_await Dial(std::move(ctx), marker);
    if (!pc) co_return Fail(pc.error());
    // The request went to the marker, while the packet connection is given the flow's real
    // destination.
    auto inner = std::make_shared<vmess::PacketConn>(std::move(*pc), net::AddrPort(*m.DstIP, m.DstPort), true);
    co_return NewPacketConn(packet::NewThreadSafePacketConn(mux::NewPacketAddrConn(std::move(inner))),
                            shared_from_this());
  }
  auto c = co_await Dial(std::move(ctx), m);
  if (!c) co_return Fail(c.error());
  if (option_.XUDP) {
    // Tested in the same way as in StreamConnContext, which sent this flow under the mux command
    // with no target in the header.
    auto pc = mux::NewXUDPClientConn(std::move(*c), XUDPGlobalID(m));
    co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), shared_from_this());
  }
  auto pc = std::make_shared<vmess::PacketConn>(std::move(*c), net::AddrPort(*m.DstIP, m.DstPort));
  co_return NewPacketConn(packet::NewThreadSafePacketConn(std::move(pc)), shared_from_this());
}

}  // namespace nimbra::outbound

/*
 * Builds a ShadowsocksR outbound from its options and opens TCP streams and UDP sockets through
 * it. NewShadowSocksR sets up cipher, obfs and protocol in that order, because the later stages
 * take values from the earlier ones: the key and IV size go to the obfs, the key and the obfs
 * overhead to the protocol. DialContext dials the server and passes the socket to
 * StreamConnContext, which stacks the layers and sends the destination. ListenPacketContext wraps
 * a datagram socket in cipher and protocol, with SSRPacketConn outermost to handle peer addresses.
 */
#include "adapter/outbound/ssr.h"

#include <algorithm>
#include <cstring>

#include "adapter/outbound/http.h"
#include "adapter/outbound/stream_dial.h"
#include "common/net/packet/packet.h"

namespace nimbra::outbound {

void ShadowSocksROption::Describe(structure::Fields<ShadowSocksROption>& f) {
  DescribeServerKeys(f);
  f("Password", &ShadowSocksROption::Password, R"(proxy:"password")");
  f("Cipher", &ShadowSocksROption::Cipher, R"(proxy:"cipher")");
  f("Obfs", &ShadowSocksROption::Obfs, R"(proxy:"obfs")");
  f("ObfsParam", &ShadowSocksROption::ObfsParam, R"(proxy:"obfs-param,omitempty")");
  f("Protocol", &ShadowSocksROption::Protocol, R"(proxy:"protocol")");
  f("ProtocolParam", &ShadowSocksROption::ProtocolParam, R"(proxy:"protocol-param,omitempty")");
  f("UDP", &ShadowSocksROption::UDP, R"(proxy:"udp,omitempty")");
}

namespace {

// Ignores case, so "DUMMY" also takes the password-derived key path in NewShadowSocksR.
bool IsDummy(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  return n == "dummy";
}

// Datagrams carry their peer in front as a SOCKS5 address (the first three
// bytes of the SOCKS5 UDP header are not sent).
class SSRPacketConn final : public net::WrapperPacketConn {
 public:
  SSRPacketConn(net::PacketConnPtr pc, net::AddrPort server) : WrapperPacketConn(std::move(pc)), server_(server) {}

  // Each datagram goes to server_, and the real destination travels only as the prefix. An IPv4
  // prefix takes 7 bytes, so a 100-byte payload goes down as 107, yet 100 is returned because
  // callers count payload alone.
  Task<Result<size_t>> WriteTo(net::ConstBytes b, const net::AddrPort& to) override {
    auto a = socks5::AddrFromStdAddrPort(to.Unmapped());
    if (a.Empty()) co_return Fail(ErrSSRParseAddr);
    pool::Buffer out(a.Size() + b.size());
    out.Reset();
    out.Write(a.Bytes());
    out.Write(b);
    auto w = co_await pc_->WriteTo(out.Content(), server_);
    if (!w) co_return Fail(w.error());
    co_return b.size();
  }

  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    auto r = co_await pc_->ReadFrom(buf);
    if (!r) co_return Fail(r.error());
    auto a = socks5::SplitAddr(buf.first(r->n));
    // The result needs an IP peer, so a domain as source is refused like an unparsable prefix.
    if (a.Empty() || a.IsDomain()) co_return Fail(ErrSSRParseAddr);
    auto from = a.UDPAddr();
    if (!from) co_return Fail(ErrSSRParseAddr);
    const size_t n = r->n - a.Size();
    // The ranges can overlap, hence memmove. With 107 bytes read and a 7-byte prefix, 100 bytes
    // slide from offset 7 to 0. The caller's buffer must have room for the prefix as well as the
    // payload.
    std::memmove(buf.data(), buf.data() + a.Size(), n);
    co_return net::ReadFromResult{n, *from};
  }

 private:
  net::AddrPort server_;
};

}  // namespace

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption o) {
  const std::string addr = ServerAddr(o.Server, o.Port);
  // Only the exact spelling "none" is rewritten; "NONE" reaches PickCipher unchanged and is
  // refused there.
  std::string cipher_name = o.Cipher == "none" ? "dummy" : o.Cipher;
  auto cipher = sscore::PickCipher(cipher_name, {}, o.Password);
  if (!cipher)
    return Fail(cipher.error().WithText(
        fmt::format("ssr {} cipher: {} initialize error: {}", addr, cipher_name, cipher.error().Message())));
  std::vector<std::byte> key;
  int iv_size = 0;
  if (IsDummy(cipher_name)) {
    // Obfs and protocol take a key even when the cipher is the dummy, so one is derived from the
    // password; the IV size stays 0.
    key = sscore::Kdf(o.Password, 16);
  } else if (auto* s = dynamic_cast<const sscore::StreamCipher*>(cipher->get())) {
    key = s->key;
    iv_size = int(s->cipher->IVSize());
  } else {
    // Reached by ciphers that PickCipher accepts but that are not stream ciphers, such as
    // aes-256-gcm.
    return Failf("{} is not none or a supported stream cipher in ssr", cipher_name);
  }
  ssrobfs::Base ob{o.Server, o.Port, key, iv_size, o.ObfsParam};
  auto obfs = ssrobfs::PickObfs(o.Obfs, ob);
  if (!obfs)
    return Fail(obfs.error().WithText(fmt::format("ssr {} initialize obfs error: {}", addr, obfs.error().Message())));
  ssrprotocol::Base pb{key, obfs->overhead, o.ProtocolParam};
  auto protocol = ssrprotocol::PickProtocol(o.Protocol, pb);
  if (!protocol)
    return Fail(protocol.error().WithText(
        fmt::format("ssr {} initialize protocol error: {}", addr, protocol.error().Message())));
  // Settings are filled from o before the call below moves it away.
  auto s = o.Basic.Settings(o.Name, addr, constant::AdapterType::ShadowsocksR);
  s.UDP = o.UDP;
  return std::make_shared<ShadowSocksR>(s, std::move(o), std::move(*cipher), std::move(obfs->obfs),
                                        std::move(*protocol));
}

ShadowSocksR::ShadowSocksR(const BaseSettings& s, ShadowSocksROption o, sscore::CipherPtr cipher,
                           ssrobfs::ObfsPtr obfs, ssrprotocol::ProtocolPtr protocol)
    : Base(s), option_(std::move(o)), cipher_(std::move(cipher)), obfs_(std::move(obfs)), protocol_(std::move(protocol)) {
  // Uses option_, since the parameter o has already been moved from.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

constant::ProxyInfo ShadowSocksR::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Task<Result<net::ConnPtr>> ShadowSocksR::StreamConnContext(task::Context ctx, net::ConnPtr c0, const constant::Metadata& m) {
  NIMBRA_CO_TRY(auto target, SerializesSocksAddr(m));
  // Closing the socket when the context ends is what breaks off a pending write; the lambda keeps
  // its own reference to c0.
  auto reg = ctx.AfterFunc([c0] { (void)c0->Close(); });
  net::ConnPtr c = cipher_->StreamConn(obfs_->StreamConn(c0));
  std::vector<std::byte> iv;
  if (auto* s = dynamic_cast<shadowstream::Conn*>(c.get())) {
    // The protocol layer takes the write IV at construction, so it is fetched before anything is
    // written. Without a shadowstream::Conn, iv stays empty, which is accepted unless the cipher
    // is AEAD.
    iv = s->ObtainWriteIV();
  } else if (dynamic_cast<const sscore::AeadCipher*>(cipher_.get())) {
    co_return Fail(ErrInvalidConnType);
  }
  c = protocol_->StreamConn(c, iv);
  auto w = co_await c->Write(target.Bytes());
  reg.Stop();
  // Checked before the write result: cancelling closes c0, so the write error would hide the real
  // cause, and a write that succeeded may already sit on a closed socket.
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (!w) co_return Fail(w.error());
  co_return c;
}

Task<Result<constant::ConnPtr>> ShadowSocksR::DialContext(task::Context ctx, const constant::Metadata& m) {
  // m is held by reference, so the caller's Metadata must outlive the returned task.
  StreamStep step = [this, &m](task::Context c, net::ConnPtr conn) {
    return StreamConnContext(std::move(c), std::move(conn), m);
  };
  ServerDial dial = [this](task::Context c) { return DialServer(std::move(c)); };
  auto c = co_await DialServerThen(std::move(ctx), addr_, std::move(dial), std::move(step));
  if (!c) co_return Fail(c.error());
  co_return NewConn(std::move(*c), *this);
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(task::Context ctx, const constant::Metadata& md) {
  constant::Metadata m = md;
  auto rr = co_await ResolveUDP(ctx, m);
  if (!rr) co_return Fail(rr.error());
  auto server = co_await ResolveUDPAddr(ctx, "udp", addr_, prefer_);
  if (!server) co_return Fail(server.error());
  auto pc = co_await dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!pc) co_return Fail(pc.error());
  // The obfs layer has no part in datagrams.
  auto layered = protocol_->PacketConn(cipher_->PacketConn(*pc));
  auto conn = std::make_shared<SSRPacketConn>(std::move(layered), *server);
  co_return NewPacketConn(std::move(conn), shared_from_this());
}

}  // namespace nimbra::outbound

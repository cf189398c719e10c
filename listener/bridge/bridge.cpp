/*
 * Turns decoded streams and datagrams into tunnel calls, with the metadata the tunnel needs.
 * Streams enter through NewConnection or HandleSocket; a marker name as destination sends them to
 * ParseSpecialFqdn, which passes them to a multiplexer service or turns them into a datagram flow.
 * Flows are read by NewPacketConnection, or arrive one datagram at a time through NewPacket, and
 * both end in PacketStep. Answers return through the Holder that a flow's packets share.
 * Per-connection additions, user and receiving address travel in the task context.
 */
#include "listener/bridge/bridge.h"

#include <cerrno>

#include "common/net/relay.h"
#include "common/uot/uot.h"
#include "common/utils/bandwidth.h"
#include "listener/inner/inner.h"
#include "log/log.h"

namespace nimbra::bridge {

namespace {

// Context keys: the addresses of these objects.
const char kAdditionsKey = 0;
const char kInAddrKey = 0;
const char kUserKey = 0;

// The write-back path shared by every datagram of one flow; emptied when the
// flow ends so late answers fail instead of writing to a closed connection.
struct Holder {
  // Guards the pointer between the reading task, which clears it, and tasks that write answers.
  std::mutex mu;
  PacketWriterPtr writer;

  // Returns a copy, so a writer already taken stays alive through its write even if the flow ends
  // meanwhile.
  PacketWriterPtr Get() {
    std::lock_guard lock(mu);
    return writer;
  }
  void Clear() {
    std::lock_guard lock(mu);
    writer.reset();
  }
};

// One datagram on its way to the tunnel. The names are seen from the tunnel: LocalAddr gives the
// address that stands for the sender, and InAddr the address the datagram arrived at.
class Packet final : public constant::UDPPacketInAddr {
 public:
  Packet(std::shared_ptr<Holder> holder, net::Addr r, net::Addr l, pool::Buffer buff)
      : holder_(std::move(holder)), r_addr_(std::move(r)), l_addr_(std::move(l)), buff_(std::move(buff)) {}

  net::ConstBytes Data() const override { return buff_.Content(); }
  void Drop() override { buff_.Release(); }
  net::Addr LocalAddr() const override { return r_addr_; }
  net::Addr InAddr() const override { return l_addr_; }

  Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort from) override {
    if (!from.IsValid()) co_return Fail(ErrAddressInvalid);
    // The writer is taken under the flow's lock; the write itself is
    // serialised by the thread-safe connection beneath it.
    auto w = holder_->Get();
    if (!w) co_return Fail(ErrWriteBackClosed);
    co_return co_await w->WritePacket(b, from);
  }

 private:
  std::shared_ptr<Holder> holder_;
  net::Addr r_addr_;
  net::Addr l_addr_;
  pool::Buffer buff_;
};

// Answers of a flow read from a packet connection go back on it.
class ConnWriter final : public PacketWriter {
 public:
  explicit ConnWriter(packet::EnhancePacketConnPtr pc) : pc_(std::move(pc)) {}
  // Hands back the connection's own task instead of awaiting it; WriteBack keeps this writer alive
  // until that task is done.
  Task<Result<size_t>> WritePacket(net::ConstBytes b, const net::AddrPort& from) override {
    return pc_->WriteTo(b, from);
  }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }

 private:
  packet::EnhancePacketConnPtr pc_;
};

bool IsIPAddr(const packet::Socksaddr& a) { return a.IsIP(); }

}  // namespace

// The packet-addr name is left out because it does not redirect a stream: it only changes how a
// datagram flow is framed, and NewPacketConnection tests for it.
bool IsSpecialFqdn(std::string_view host) {
  return host == kMuxDestination || host == kMuxCoolDestination || host == kUoTDestination ||
         host == kUoTDestinationV2;
}

// --- context values ----------------------------------------------------------

task::Context WithAdditions(const task::Context& ctx, inbound::Additions additions) {
  return task::Context::WithValue(ctx, &kAdditionsKey, std::move(additions));
}
task::Context WithInAddr(const task::Context& ctx, net::Addr addr) {
  return task::Context::WithValue(ctx, &kInAddrKey, std::move(addr));
}
task::Context WithUser(const task::Context& ctx, std::string user) {
  return task::Context::WithValue(ctx, &kUserKey, std::move(user));
}

inbound::Additions ContextAdditions(const task::Context& ctx) {
  inbound::Additions out;
  // The pointer form of any_cast gives null for a value of another type, so such a value is passed
  // over instead of throwing.
  if (const auto* v = ctx.Value(&kAdditionsKey))
    if (const auto* a = std::any_cast<inbound::Additions>(v)) out = *a;
  if (const auto* v = ctx.Value(&kUserKey))
    if (const auto* u = std::any_cast<std::string>(v)) out.push_back(inbound::WithInUser(*u));
  return out;
}

namespace {
std::optional<net::Addr> ContextInAddr(const task::Context& ctx) {
  if (const auto* v = ctx.Value(&kInAddrKey))
    if (const auto* a = std::any_cast<net::Addr>(v)) return *a;
  return std::nullopt;
}
}  // namespace

// --- addresses ----------------------------------------------------------------

net::Addr ToNetAddr(const packet::Socksaddr& a, std::string_view network) {
  // An IP fills the address field, while a name is kept as text such as "example.com:443". A peer
  // that is neither becomes an empty address.
  if (a.IsIP()) return net::Addr{std::string(network), a.AddrPort(), {}};
  if (a.IsFqdn()) return net::Addr{std::string(network), {}, net::JoinHostPort(a.fqdn, std::to_string(a.port))};
  return {};
}

packet::Socksaddr FromNetAddr(const net::Addr& a) {
  if (a.ip.IsValid()) return packet::Socksaddr::From(a.ip);
  auto hp = net::SplitHostPort(a.String());
  if (!hp) return {};
  uint16_t port = static_cast<uint16_t>(std::strtoul(hp->second.c_str(), nullptr, 10));
  if (auto ip = net::ParseIP(hp->first)) return packet::Socksaddr::From(net::AddrPort(*ip, port));
  return packet::Socksaddr::Domain(hp->first, port);
}

InboundMetadata ConvertMetadata(const constant::Metadata& m) {
  InboundMetadata out;
  out.Protocol = std::string(constant::ToString(m.Type));
  if (m.SrcIP) out.Source = packet::Socksaddr::From(net::AddrPort(*m.SrcIP, m.SrcPort));
  // The name wins over the resolved IP, so a later special-name check sees what the client asked
  // for. With neither, the destination becomes the domain "<nil>".
  std::string host = !m.Host.empty() ? m.Host : (m.DstIP ? m.DstIP->to_string() : std::string("<nil>"));
  if (auto ip = net::ParseIP(host))
    out.Destination = packet::Socksaddr::From(net::AddrPort(net::Unmap(*ip), m.DstPort));
  else
    out.Destination = packet::Socksaddr::Domain(std::move(host), m.DstPort);
  return out;
}

bool ShouldIgnorePacketError(const Error& err) {
  if (err.Is(ErrTimeout) || err.Is(ErrClosed) || err.Is(ErrEOF) || err.Is(ErrCanceled) ||
      err.Is(ErrDeadlineExceeded))
    return true;
  // A peer that resets or drops the connection is a normal end of a flow, too.
  const int e = err.Errno();
  return e == ECONNRESET || e == EPIPE || e == ECONNABORTED;
}

// --- the handler -------------------------------------------------------------

Result<std::shared_ptr<ListenerHandler>> ListenerHandler::New(ListenerConfig config) {
  // The constructor is private, so make_shared cannot call it. The shared pointer must exist
  // before the multiplexer service is made, because that takes a weak pointer to the handler.
  auto h = std::shared_ptr<ListenerHandler>(new ListenerHandler(std::move(config)));
  h->handler_id_ = utils::NewUUIDV4();
  MuxServiceOptions o;
  o.Padding = h->config_.MuxOption.Padding;
  o.BrutalEnabled = h->config_.MuxOption.Brutal.Enabled;
  // An unreadable rate is 0, as an empty one.
  o.BrutalSendBps = utils::StringToBps(h->config_.MuxOption.Brutal.Up).value_or(0);
  o.BrutalReceiveBps = utils::StringToBps(h->config_.MuxOption.Brutal.Down).value_or(0);
  h->mux_options_ = o;
  h->mux_service_ = NewMuxService(h, o);
  h->mux_cool_ = NewMuxCoolService();
  return h;
}

// Marker names are sorted out first, before the stream is wrapped or any metadata is built. For an
// ordinary destination the result is Ok once the tunnel returns, as the tunnel reports no error
// here.
Task<Result<>> ListenerHandler::NewConnection(task::Context ctx, net::ConnPtr conn, InboundMetadata m) {
  if (m.Destination.IsFqdn() && IsSpecialFqdn(m.Destination.fqdn)) {
    auto r = co_await ParseSpecialFqdn(std::move(ctx), std::move(conn), std::move(m));
    co_return r;
  }
  conn = net::NewDeadlineConn(std::move(conn));
  auto md = std::make_shared<constant::Metadata>();
  md->Type = config_.Type;
  if (IsIPAddr(m.Source)) md->RawSrcAddr = net::Addr::Tcp(m.Source.AddrPort());
  if (IsIPAddr(m.Destination)) md->RawDstAddr = net::Addr::Tcp(m.Destination.AddrPort());
  // Order matters: the addresses come first, then the server's additions, then the connection's,
  // so a later step can replace what an earlier one set.
  inbound::WithDstAddr(ToNetAddr(m.Destination, "tcp"))(*md);
  inbound::WithSrcAddr(ToNetAddr(m.Source, "tcp"))(*md);
  inbound::WithInAddr(conn->LocalAddr())(*md);
  inbound::ApplyAdditions(*md, config_.Additions);
  inbound::ApplyAdditions(*md, ContextAdditions(ctx));
  co_await config_.Tunnel->HandleTCPConn(std::move(conn), std::move(md));
  co_return Ok();
}

// Compares the destination with each marker and gives the stream to the matching service. Any
// other destination fails with ErrNotSpecialFqdn and leaves the stream open for the caller to
// close.
Task<Result<>> ListenerHandler::ParseSpecialFqdn(task::Context ctx, net::ConnPtr conn, InboundMetadata m) {
  const std::string_view host = m.Destination.IsFqdn() ? std::string_view(m.Destination.fqdn) : std::string_view();
  if (host == kMuxDestination) {
    if (!mux_service_) co_return Fail(ErrMuxNotBuilt);
    auto r = co_await mux_service_->NewConnection(std::move(ctx), std::move(conn), std::move(m));
    co_return r;
  }
  if (host == kMuxCoolDestination) {
    auto svc = mux_cool_;
    if (!svc) co_return Fail(ErrMuxNotBuilt);
    auto r = co_await svc->NewConnection(std::move(ctx), std::move(conn), std::move(m), *this);
    co_return r;
  }
  if (host == kUoTDestination) {
    m.Destination = packet::Socksaddr::From(net::AddrPort(asio::ip::address_v4::any(), 0));
    auto pc = uot::NewConn(std::move(conn), uot::Request{});
    auto r = co_await NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
    co_return r;
  }
  if (host == kUoTDestinationV2) {
    // The second version opens with a request that names the destination, and it must be read from
    // the stream before the stream is wrapped as a packet connection.
    auto req = co_await uot::ReadRequest(*conn);
    if (!req) {
      (void)conn->Close();
      co_return Fail(req.error().Wrap("read UoT request"));
    }
    // Copied before the request is moved into the packet connection below.
    m.Destination = req->destination;
    auto pc = uot::NewConn(std::move(conn), std::move(*req));
    auto r = co_await NewPacketConnection(std::move(ctx), std::move(pc), std::move(m));
    co_return r;
  }
  co_return Fail(ErrNotSpecialFqdn);
}

// Builds fresh metadata for a single datagram and passes both to the tunnel. Both datagram paths
// use it, so additions apply in the same order as for streams.
void ListenerHandler::PacketStep(const task::Context& ctx, constant::UDPPacketPtr packet,
                                 const packet::Socksaddr& source, const packet::Socksaddr& destination) {
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::UDP;
  md->Type = config_.Type;
  if (IsIPAddr(source)) md->RawSrcAddr = net::Addr::Udp(source.AddrPort());
  if (IsIPAddr(destination)) md->RawDstAddr = net::Addr::Udp(destination.AddrPort());
  inbound::WithDstAddr(ToNetAddr(destination, "udp"))(*md);
  inbound::WithSrcAddr(ToNetAddr(source, "udp"))(*md);
  // Only a packet type that knows its receiving address supplies one; for others the field is left
  // as it was.
  if (auto* in = dynamic_cast<constant::UDPPacketInAddr*>(packet.get())) inbound::WithInAddr(in->InAddr())(*md);
  inbound::ApplyAdditions(*md, config_.Additions);
  inbound::ApplyAdditions(*md, ContextAdditions(ctx));
  config_.Tunnel->HandleUDPPacket(std::move(packet), std::move(md));
}

Task<Result<>> ListenerHandler::NewPacketConnection(task::Context ctx, net::PacketConnPtr conn, InboundMetadata m) {
  if (m.Destination.IsFqdn() && m.Destination.fqdn == kPacketAddrDestination) conn = NewPacketAddrConn(std::move(conn));
  const std::string flow = utils::NewUUIDV4().String();
  // The reading loop and the answers use the same wrapper, since answers may be written from other
  // tasks while a read is pending.
  auto pc = packet::NewThreadSafePacketConn(conn);
  auto holder = std::make_shared<Holder>();
  holder->writer = std::make_shared<ConnWriter>(pc);
  net::Addr local = conn->LocalAddr();
  // An address set by WithInAddr replaces the connection's own, which may not be the one the
  // client reached.
  if (auto in = ContextInAddr(ctx)) local = *in;
  const net::Addr source = ToNetAddr(m.Source, "udp");
  const std::string type_text(constant::ToString(config_.Type));
  std::optional<Error> failure;
  // A failed read is the only way out, so failure is set whenever the loop ends.
  for (;;) {
    auto r = co_await pc->WaitReadPacket();
    if (!r) {
      failure = r.error();
      break;
    }
    // One flow per connection, whatever each datagram's destination.
    auto packet = std::make_shared<Packet>(holder, net::NewCustomAddr(type_text, flow, source), local,
                                           std::move(r->buffer));
    // What the read reports as "from" is the datagram's destination here; the source stays that of
    // the whole flow.
    PacketStep(ctx, std::move(packet), m.Source, r->from);
  }
  // Cleared before the close, so an answer that comes later gets ErrWriteBackClosed instead of
  // reaching a connection that is being closed.
  holder->Clear();
  (void)conn->Close();
  // An ordinary end of the flow, such as EOF or a time-out, is reported as success.
  if (failure && !ShouldIgnorePacketError(*failure)) co_return Fail(*failure);
  co_return Ok();
}

// Sends one datagram without waiting. Nothing here clears the holder, as the caller tracks the
// flow; with a null writer the receiving address stays empty and answers fail with
// ErrWriteBackClosed.
void ListenerHandler::NewPacket(task::Context ctx, const net::AddrPort& key, pool::Buffer buffer, InboundMetadata m,
                                PacketWriterPtr writer) {
  auto holder = std::make_shared<Holder>();
  holder->writer = writer;
  net::Addr r_addr = ToNetAddr(m.Source, "udp");
  // Handler id and client address together name the flow, so datagrams from one client share it
  // while the same client at another handler gets a separate one. TUN keeps the plain source
  // address.
  if (config_.Type != constant::Type::TUN)
    r_addr = net::NewCustomAddr(std::string(constant::ToString(config_.Type)),
                                handler_id_.String() + ":" + key.String(), r_addr);
  net::Addr l_addr;
  if (writer) l_addr = writer->LocalAddr();
  auto packet = std::make_shared<Packet>(std::move(holder), std::move(r_addr), std::move(l_addr), std::move(buffer));
  PacketStep(ctx, std::move(packet), m.Source, m.Destination);
}

void ListenerHandler::NewError(task::Context, const Error& err) {
  log::Warnln("%s listener get error: %+v", std::string(constant::ToString(config_.Type)), err.Message());
}

Task<void> ListenerHandler::HandleSocket(socks5::Addr target, net::ConnPtr conn, inbound::Additions additions) {
  // The server's additions are passed in here, so only the connection's own are left to apply
  // below.
  auto [c, md] = inbound::NewSocket(target, std::move(conn), config_.Type, config_.Additions);
  if (IsSpecialFqdn(md->Host)) {
    auto ctx = WithAdditions(task::Context::Background(), std::move(additions));
    // The call gets a copy of the pointer, so the stream can still be closed here if the special
    // name fails.
    auto r = co_await ParseSpecialFqdn(ctx, c, ConvertMetadata(*md));
    if (!r) (void)c->Close();
    co_return;
  }
  inbound::ApplyAdditions(*md, additions);
  co_await config_.Tunnel->HandleTCPConn(std::move(c), std::move(md));
}

// Gives the session the Mux.Cool marker as its destination, with port 0, so that NewConnection
// takes it down the same path as a stream that asked for that name.
Task<void> ListenerHandler::HandleMuxCool(std::string protocol, net::ConnPtr conn, inbound::Additions additions) {
  auto ctx = WithAdditions(task::Context::Background(), std::move(additions));
  InboundMetadata m{std::move(protocol), packet::Socksaddr::From(conn->RemoteAddr().ip),
                    packet::Socksaddr::Domain(std::string(kMuxCoolDestination), 0)};
  // NewConnection takes over the original pointer; this copy is for closing after a failure.
  auto c = conn;
  auto r = co_await NewConnection(std::move(ctx), std::move(conn), std::move(m));
  if (!r) (void)c->Close();
}

// --- Dialer --------------------------------------------------------------------

Task<Result<net::ConnPtr>> Dialer::DialContext(task::Context, std::string network, std::string address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    co_return Fail(Error(ErrUnsupportedNetwork, fmt::format("unsupported network {}", network)));
  // The in-memory stream is given the executor of the dialing task.
  auto ex = co_await asio::this_coro::executor;
  co_return inner::HandleTcp(t_, address, proxy_, ex);
}

Task<Result<net::PacketConnPtr>> Dialer::ListenPacket(task::Context, std::string, std::string, net::AddrPort) {
  co_return Fail(ErrUnsupportedListenPacket);
}

}  // namespace nimbra::bridge

/*
 * Accepts TCP connections on a comma-separated list of addresses and passes each one, after a TLS
 * handshake when TLS is configured, to the protocol's handler. Open builds a State that the Frame,
 * the accept callbacks and the running connections share, so a connection can finish after its
 * Frame is gone. Close sets the shared flag and closes the listeners. The other functions prepare
 * what handlers need: server TLS, packets for datagrams carried on a stream, and a connection's
 * additions.
 */
#include "listener/protoserver/frame.h"

#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "listener/inbound/listen.h"
#include "listener/socks/tls.h"
#include "log/log.h"

namespace nimbra::protoserver {

Result<tls::ServerPtr> ServerTLS(const TLSKeys& k) {
  socks::AuthServer rec;
  rec.Certificate = k.Certificate;
  rec.PrivateKey = k.PrivateKey;
  rec.ClientAuthType = k.ClientAuthType;
  rec.ClientAuthCert = k.ClientAuthCert;
  rec.EchKey = k.EchKey;
  rec.RealityPrivateKey = k.RealityPrivateKey;
  return socks::ServerTLS(rec);
}

namespace {

// Holds a share of pc_, so the connection for answers stays alive while the packet does.
class StreamPacket final : public constant::UDPPacketInAddr {
 public:
  StreamPacket(packet::EnhancePacketConnPtr pc, net::Addr source, pool::Buffer payload)
      : pc_(std::move(pc)), source_(std::move(source)), payload_(std::move(payload)) {}

  net::ConstBytes Data() const override { return payload_.Content(); }
  void Drop() override { payload_.Release(); }
  net::Addr LocalAddr() const override { return source_; }
  net::Addr InAddr() const override { return pc_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, net::AddrPort from) override {
    if (!from.IsValid()) co_return Fail(Error::New("address is invalid"));
    co_return co_await pc_->WriteTo(b, from);
  }

 private:
  packet::EnhancePacketConnPtr pc_;
  net::Addr source_;
  pool::Buffer payload_;
};

}  // namespace

constant::UDPPacketPtr NewStreamPacket(packet::EnhancePacketConnPtr pc, net::Addr source, pool::Buffer payload) {
  return std::make_shared<StreamPacket>(std::move(pc), std::move(source), std::move(payload));
}

inbound::Additions WithUser(const inbound::Additions& own, const inbound::Additions& extra, std::string user) {
  auto out = own;
  out.insert(out.end(), extra.begin(), extra.end());
  out.push_back(inbound::WithInUser(std::move(user)));
  return out;
}

inbound::Additions DefaultAdditions(inbound::Additions additions, std::string_view name) {
  // A single addition from the caller suppresses both defaults; the two lists are not merged.
  if (!additions.empty()) return additions;
  return {inbound::WithInName(std::string(name)), inbound::WithSpecialRules("")};
}

struct Frame::State {
  std::atomic<bool> closed{false};
  std::vector<net::ListenerPtr> listeners;
  tls::ServerPtr tls;
  Handler handler;
  std::string name;
};

namespace {

Task<void> ServeOne(std::shared_ptr<Frame::State> s, net::ConnPtr conn) {
  if (s->tls) {
    auto c = co_await s->tls->Handshake(task::Context::Background(), std::move(conn));
    if (!c) co_return;  // the TLS layer closed it
    conn = std::move(*c);
  }
  co_await s->handler(std::move(conn));
}

}  // namespace

Result<std::shared_ptr<Frame>> Frame::Open(std::string_view listen, tls::ServerPtr tls, Handler handler,
                                           std::string name) {
  auto s = std::make_shared<State>();
  s->tls = std::move(tls);
  s->handler = std::move(handler);
  s->name = std::move(name);
  auto out = std::make_shared<Frame>();
  // Set before anything is opened, because the failure path below calls Close, which goes through
  // state_.
  out->state_ = s;
  std::string_view rest = listen;
  while (true) {
    auto comma = rest.find(',');
    // For "a:1,b:2" the passes open "a:1" and then "b:2". Without a comma substr takes the whole
    // rest, so an empty list still makes one attempt, with an empty address.
    auto addr = rest.substr(0, comma);
    auto ex = task::Workers().Next();
    auto l = inbound::ListenContext(task::Context::Background(), ex, "tcp", addr);
    if (!l) {
      (void)out->Close();
      return Fail(l.error());
    }
    s->listeners.push_back(*l);
    // Points at the flag but owns the whole State, which keeps the flag valid for as long as the
    // pointer is held.
    auto closed = std::shared_ptr<const std::atomic<bool>>(s, &s->closed);
    inbound::ServeConnections(ex, *l, std::move(closed), [s](net::ConnPtr c) { return ServeOne(s, std::move(c)); },
                              s->name);
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

Frame::~Frame() = default;

std::vector<std::string> Frame::AddrList() const {
  std::vector<std::string> out;
  for (const auto& l : state_->listeners) out.push_back(l->LocalAddr().String());
  return out;
}

Result<> Frame::Close() {
  // The flag goes first, so code woken by a closing listener already finds it true.
  state_->closed.store(true);
  std::optional<Error> last;
  for (const auto& l : state_->listeners) {
    // A failure does not end the loop; the last error is the one reported.
    if (auto r = l->Close(); !r) last = r.error();
  }
  if (last) return Fail(*last);
  return Ok();
}

}  // namespace nimbra::protoserver

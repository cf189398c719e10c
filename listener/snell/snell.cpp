#include "listener/snell/snell.h"

#include <chrono>
#include <cstring>

#include "adapter/inbound/metadata.h"
#include "common/net/relay.h"
#include "common/task/spawn.h"
#include "listener/bridge/server.h"
#include "listener/config/config.h"
#include "log/log.h"
#include "transport/shadowsocks/method/method.h"
#include "transport/simple-obfs/obfs.h"
#include "transport/snell/snell.h"

namespace nimbra::snellserver {

void Config::Describe(structure::Fields<Config>& f) {
  f("Listen", &Config::Listen);
  f("Psk", &Config::Psk);
  f("Version", &Config::Version);
  f("UDP", &Config::UDP);
  f("ObfsMode", &Config::ObfsMode);
  f("ObfsHost", &Config::ObfsHost);
}

std::string Config::String() const { return listener::config::JSON(*this); }

namespace {

using namespace std::chrono_literals;

// How long a client has from accept for its first request (a stream that
// does not decrypt is read on until then, so the close tells a prober
// nothing of where its bytes went wrong), and how long the rest of a
// finished request may take to arrive.
constexpr auto kHandshakeTimeout = 30s;
constexpr auto kRequestDrainTimeout = 10s;

struct Server {
  std::vector<std::byte> psk;
  int version = 4;
  bool udp = true;
  std::string obfs;
  constant::Tunnel* tunnel = nullptr;
  inbound::Additions additions;
  bridge::ListenerHandlerPtr handler;
};
using ServerPtr = std::shared_ptr<const Server>;

Task<Result<uint8_t>> ReadByte(net::Conn& c) {
  std::byte b[1];
  auto r = co_await net::ReadFull(c, net::MutableBytes(b, 1));
  if (!r) co_return Fail(r.error());
  co_return uint8_t(b[0]);
}

Task<Result<std::string>> ReadText(net::Conn& c, size_t n) {
  std::string s(n, '\0');
  auto r = co_await net::ReadFull(c, net::MutableBytes(reinterpret_cast<std::byte*>(s.data()), n));
  if (!r) co_return Fail(r.error());
  co_return s;
}

// The stream of one connect request as the tunnel sees it: the reply byte
// rides in front of the first data, the client's end marker reads as end of
// stream, and closing leaves the Snell stream to the request loop, which ends
// the request (end marker, or the error reply when nothing came back).
class RequestConn final : public net::WrapperConn {
 public:
  RequestConn(snell::SnellPtr s, bool reuse) : WrapperConn(s), s_(std::move(s)), reuse_(reuse) {}

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (saw_end_) co_return Fail(ErrEOF);
    if (closed_) co_return Fail(ErrClosed);
    reading_ = true;
    task::Event done;
    read_done_ = done;
    auto r = co_await s_->Read(buf);
    reading_ = false;
    done.Set();
    if (!r) {
      if (r.error().Is(snell::ErrZeroChunk)) {
        saw_end_ = true;
        co_return Fail(ErrEOF);
      }
      // A read our own close cut short leaves the framing where it was.
      if (!(closed_ && r.error().Is(ErrTimeout))) broken_ = true;
      co_return Fail(r.error());
    }
    co_return *r;
  }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (closed_ || end_started_) co_return Fail(ErrClosed);
    if (buf.empty()) co_return 0;
    writing_ = true;
    Result<size_t> w;
    if (!reply_written_) {
      pool::Buffer b(buf.size() + 1);
      b.Reset();
      const std::byte zero{0};
      b.Write({&zero, 1});
      b.Write(buf);
      reply_written_ = true;
      w = co_await s_->Write(b.Content());
    } else {
      w = co_await s_->Write(buf);
    }
    writing_ = false;
    if (!w) {
      broken_ = true;
      co_return Fail(w.error());
    }
    co_return buf.size();
  }

  Result<> CloseWrite() override {
    if (!reply_written_ || end_started_ || closed_) return Ok();
    if (!reuse_) return s_->CloseWrite();
    end_started_ = true;
    task::Spawn(
        s_->GetExecutor(),
        [](snell::SnellPtr s, std::shared_ptr<End> end) -> Task<void> {
          auto w = co_await s->Write({});
          end->ok = bool(w);
          end->done.Set();
        }(s_, end_),
        "snell-end");
    return Ok();
  }

  Result<> Close() override {
    if (closed_.exchange(true)) return Ok();
    // A pending read or write is interrupted; the request loop decides what
    // becomes of the stream.
    if (reading_) (void)s_->SetReadDeadline(net::Clock::now());
    if (writing_) {
      broken_ = true;
      (void)s_->SetWriteDeadline(net::Clock::now());
    }
    if (!reuse_ && reply_written_) return s_->Close();
    return Ok();
  }

  // After the tunnel is done with the request: true when the stream can
  // carry the next one.
  Task<bool> Finish() {
    closed_ = true;
    if (reading_) {
      // A read the tunnel left behind (a wrapper's background read): cut it
      // short and wait, so the reply below is never skipped for it.
      (void)s_->SetReadDeadline(net::Clock::now());
      co_await read_done_.Wait();
    }
    if (end_started_) {
      co_await end_->done.Wait();
      if (!end_->ok) broken_ = true;
    }
    if (broken_ || reading_ || writing_) co_return false;
    (void)s_->SetReadDeadline(net::kNoDeadline);
    (void)s_->SetWriteDeadline(net::kNoDeadline);
    if (!reply_written_) {
      static constexpr char kRemoteEOF[] = "Remote EOF";
      std::byte b[3 + sizeof kRemoteEOF - 1] = {std::byte{snell::kReplyError}, std::byte{101},
                                                 std::byte{sizeof kRemoteEOF - 1}};
      std::memcpy(b + 3, kRemoteEOF, sizeof kRemoteEOF - 1);
      auto w = co_await s_->Write(net::ConstBytes(b, sizeof b));
      if (!w || !reuse_) co_return false;
    } else if (!reuse_) {
      co_return false;
    } else if (!end_started_) {
      auto w = co_await s_->Write({});
      if (!w) co_return false;
    }
    if (saw_end_) co_return true;
    // The client's request may still be on its way: read it to its end
    // marker so the next header starts where it should.
    (void)s_->SetReadDeadline(net::Clock::now() + kRequestDrainTimeout);
    pool::Buffer b(pool::kMaxSize);
    for (;;) {
      auto r = co_await s_->Read(b.Storage());
      if (r) continue;
      if (!r.error().Is(snell::ErrZeroChunk)) co_return false;
      break;
    }
    (void)s_->SetReadDeadline(net::kNoDeadline);
    co_return true;
  }

 private:
  struct End {
    task::Event done;
    bool ok = false;
  };
  snell::SnellPtr s_;
  bool reuse_;
  bool reply_written_ = false;
  bool saw_end_ = false;
  bool broken_ = false;
  bool reading_ = false;
  bool writing_ = false;
  bool end_started_ = false;
  std::atomic<bool> closed_{false};
  task::Event read_done_;  // of the latest read
  std::shared_ptr<End> end_ = std::make_shared<End>();
};

// The datagrams of one UDP relay: each chunk or frame read is one request,
// each answer one response.
class RelayPacketConn final : public packet::EnhancePacketConn {
 public:
  explicit RelayPacketConn(snell::SnellPtr s) : s_(std::move(s)) {}
  Executor GetExecutor() const override { return s_->GetExecutor(); }

  Task<Result<packet::SocksPacket>> WaitReadPacket() override {
    pool::Buffer b(snell::kMaxFrame + 1);
    auto r = co_await s_->Read(b.Storage().first(snell::kMaxFrame + 1));
    if (!r) {
      if (r.error().Is(snell::ErrZeroChunk)) co_return Fail(ErrEOF);
      co_return Fail(r.error());
    }
    b.Reset();
    b.Extend(*r);
    auto req = snell::ParseUDPRequest(b.Content());
    if (!req) co_return Fail(req.error());
    packet::Socksaddr to;
    if (req->target.IsDomain()) to = packet::Socksaddr::Domain(std::string(req->target.Domain()), req->target.Port());
    else if (auto ap = req->target.UDPAddr()) to = packet::Socksaddr::From(*ap);
    const size_t off = size_t(req->payload.data() - b.Content().data());
    const size_t len = req->payload.size();
    b.Advance(off);
    b.Truncate(len);
    co_return packet::SocksPacket{std::move(b), std::move(to)};
  }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    auto p = co_await WaitReadPacket();
    if (!p) co_return Fail(p.error());
    const size_t n = std::min(buf.size(), p->buffer.Len());
    std::memcpy(buf.data(), p->buffer.Content().data(), n);
    co_return net::ReadFromResult{n, p->from.AddrPort()};
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& from) override {
    co_return co_await snell::WritePacketResponse(*s_, from, buf);
  }
  Result<> Close() override { return s_->Close(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return s_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return s_->SetWriteDeadline(t); }

 private:
  snell::SnellPtr s_;
};

// One request; true when the stream is to carry another. `authed` turns
// true once a byte decrypted: the client holds the key.
Task<Result<bool>> HandleRequest(const Server& srv, snell::SnellPtr s, bool first, bool& authed) {
  auto v = co_await ReadByte(*s);
  if (!v) co_return Fail(v.error());
  authed = true;
  if (first) (void)s->SetReadDeadline(net::kNoDeadline);
  if (*v != 1) co_return Failf("snell invalid protocol version: {}", int(*v));
  auto cmd = co_await ReadByte(*s);
  if (!cmd) co_return Fail(cmd.error());
  if (*cmd == snell::kCmdPing) {
    const std::byte pong{snell::kReplyPong};
    auto w = co_await s->Write({&pong, 1});
    if (!w) co_return Fail(w.error());
    co_return false;
  }
  auto idlen = co_await ReadByte(*s);
  if (!idlen) co_return Fail(idlen.error());
  auto id = co_await ReadText(*s, *idlen);
  if (!id) co_return Fail(id.error());
  auto ctx = task::Context::Background();
  if (!id->empty()) ctx = bridge::WithUser(ctx, *id);
  const auto source = packet::Socksaddr::From(s->RemoteAddr().ip);
  if (*cmd == snell::kCmdConnect || *cmd == snell::kCmdConnectReuse) {
    const bool reuse = *cmd == snell::kCmdConnectReuse;
    auto hl = co_await ReadByte(*s);
    if (!hl) co_return Fail(hl.error());
    if (*hl == 0) co_return Fail(Error::New("snell connect host is empty"));
    auto host = co_await ReadText(*s, *hl);
    if (!host) co_return Fail(host.error());
    std::byte pb[2];
    auto rp = co_await net::ReadFull(*s, net::MutableBytes(pb, 2));
    if (!rp) co_return Fail(rp.error());
    const uint16_t port = uint16_t(uint16_t(pb[0]) << 8 | uint16_t(pb[1]));
    packet::Socksaddr dst;
    if (auto ip = net::ParseIP(*host)) dst = packet::Socksaddr::From(net::AddrPort(*ip, port).Unmapped());
    else dst = packet::Socksaddr::Domain(*host, port);
    auto rc = std::make_shared<RequestConn>(s, reuse);
    // Straight to the tunnel: a Snell destination is a destination, never
    // one of the bridge's marker names.
    auto md = std::make_shared<constant::Metadata>();
    md->Type = constant::Type::SNELL;
    if (dst.IsIP()) md->RawDstAddr = net::Addr::Tcp(dst.AddrPort());
    if (source.IsIP()) md->RawSrcAddr = net::Addr::Tcp(source.AddrPort());
    inbound::WithDstAddr(bridge::ToNetAddr(dst, "tcp"))(*md);
    inbound::WithSrcAddr(bridge::ToNetAddr(source, "tcp"))(*md);
    inbound::WithInAddr(s->LocalAddr())(*md);
    inbound::ApplyAdditions(*md, srv.additions);
    if (!id->empty()) inbound::WithInUser(*id)(*md);
    co_await srv.tunnel->HandleTCPConn(net::NewDeadlineConn(rc), std::move(md));
    auto again = co_await rc->Finish();
    co_return reuse && again;
  }
  if (*cmd == snell::kCmdUDP) {
    if (!srv.udp) co_return Fail(Error::New("snell UDP is disabled"));
    const std::byte ok{snell::kReplyTunnel};
    auto w = co_await s->Write({&ok, 1});
    if (!w) co_return Fail(w.error());
    auto pc = std::make_shared<RelayPacketConn>(s);
    bridge::InboundMetadata md{"snell", source, {}};
    auto r = co_await srv.handler->NewPacketConnection(ctx, pc, std::move(md));
    (void)r;
    co_return false;
  }
  co_return Failf("snell unknown command: {}", int(*cmd));
}

Task<void> HandleConn(ServerPtr srv, net::ConnPtr raw) {
  net::ConnPtr c = raw;
  if (srv->obfs == "tls") c = obfs::NewTLSObfsServer(c);
  else if (srv->obfs == "http") c = obfs::NewHTTPObfsServer(c);
  auto s = snell::ServerStreamConn(c, srv->psk, srv->version);
  const auto deadline = net::Clock::now() + kHandshakeTimeout;
  (void)raw->SetReadDeadline(deadline);
  bool first = true, authed = false;
  for (;;) {
    auto r = co_await HandleRequest(*srv, s, first, authed);
    if (!r) {
      // A client with the key is refused at once; a stream that never
      // decrypted (not our key, or not Snell) gets nothing back and is read
      // on until the deadline.
      if (first && !authed && !r.error().Is(ErrEOF) && !r.error().Is(ErrUnexpectedEOF)) {
        log::Debugln("[Snell] %s: %s", raw->RemoteAddr().String(), r.error().Message());
        (void)raw->SetReadDeadline(deadline);
        co_await ssmethod::Drain(*raw);
      }
      break;
    }
    first = false;
    if (!*r) break;
  }
  (void)s->Close();
}

}  // namespace

Result<std::shared_ptr<constant::MultiAddrListener>> New(const Config& cfg, constant::Tunnel& tunnel,
                                                         inbound::Additions additions) {
  auto srv = std::make_shared<Server>();
  srv->version = cfg.Version == 0 ? 4 : cfg.Version;
  if (srv->version != 4 && srv->version != 5)
    return Fail(Error(ErrVersion, fmt::format("snell inbound version {} is not supported", cfg.Version)));
  if (cfg.Psk.empty()) return Fail(ErrNoPsk);
  if (!cfg.ObfsMode.empty() && cfg.ObfsMode != "http" && cfg.ObfsMode != "tls")
    return Fail(Error(ErrObfsMode, fmt::format("snell inbound obfs mode error: {}", cfg.ObfsMode)));
  srv->psk.assign(reinterpret_cast<const std::byte*>(cfg.Psk.data()),
                  reinterpret_cast<const std::byte*>(cfg.Psk.data()) + cfg.Psk.size());
  srv->udp = cfg.UDP;
  srv->obfs = cfg.ObfsMode;
  srv->tunnel = &tunnel;
  srv->additions = additions;
  bridge::ListenerConfig lc;
  lc.Tunnel = &tunnel;
  lc.Type = constant::Type::SNELL;
  lc.Additions = std::move(additions);
  NIMBRA_TRY(srv->handler, bridge::ListenerHandler::New(std::move(lc)));

  bridge::ServerListener::Options o;
  o.Listen = cfg.Listen;
  o.Name = "Snell";
  o.ConfigText = cfg.String();
  ServerPtr server = srv;
  o.ServeConn = [server](net::ConnPtr c) { return HandleConn(server, std::move(c)); };
  NIMBRA_TRY(auto l, bridge::ServerListener::Open(std::move(o)));
  return std::shared_ptr<constant::MultiAddrListener>(std::move(l));
}

}  // namespace nimbra::snellserver

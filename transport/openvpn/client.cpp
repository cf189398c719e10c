#include "transport/openvpn/client.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/task/spawn.h"
#include "component/ca/ca.h"

namespace nimbra::openvpn {

using namespace asio::experimental::awaitable_operators;

namespace {

// The context's deadline as a socket deadline; a socket timeout after the
// context ended is the context's own error.
net::TimePoint DeadlineOf(const task::Context& ctx) {
  auto d = ctx.Deadline();
  return d ? *d : net::kNoDeadline;
}
Error ContextIOError(const task::Context& ctx, Error e) {
  if (e.Is(ErrTimeout))
    if (auto c = ctx.Err()) return *c;
  return e;
}

struct DeadlineCache {
  std::mutex mu;
  net::TimePoint read = net::kNoDeadline, write = net::kNoDeadline;
  template <class Set>
  Result<> Apply(net::TimePoint& last, net::TimePoint t, Set set) {
    std::lock_guard l(mu);
    if (last == t) return Ok();
    NIMBRA_TRY_VOID(set(t));
    last = t;
    return Ok();
  }
};

// An asynchronous one-slot lock: a channel of capacity one.
struct Slot {
  explicit Slot(const Executor& ex) : ch(ex, 1) {}
  Task<bool> Take(task::Context ctx) {
    auto send = ch.async_send(boost::system::error_code{}, true, use_nothrow);
    auto ended = ctx.Wait();
    auto r = co_await (std::move(send) || std::move(ended));
    if (r.index() != 0) co_return false;
    auto [ec] = std::get<0>(r);
    co_return !ec;
  }
  void Give() { ch.try_receive([](boost::system::error_code, bool) {}); }
  task::Channel<bool> ch;
};

class DatagramPacketIO final : public PacketIO {
 public:
  DatagramPacketIO(net::PacketConnPtr pc, net::AddrPort server) : pc_(std::move(pc)), server_(server.Unmapped()) {}
  Result<> Close() override { return pc_->Close(); }
  net::Addr LocalAddr() const override { return pc_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return net::Addr::Udp(server_); }
  Executor GetExecutor() const override { return pc_->GetExecutor(); }
  bool IsDatagram() const override { return true; }
  Task<Result<pool::Buffer>> ReadPacket(task::Context ctx) override {
    auto pc = pc_;
    NIMBRA_CO_TRY_VOID(dl_.Apply(dl_.read, DeadlineOf(ctx), [&](net::TimePoint t) { return pc->SetReadDeadline(t); }));
    for (;;) {
      auto r = co_await pc_->WaitReadFrom();
      if (!r) co_return Fail(ContextIOError(ctx, r.error()));
      if (r->from.Unmapped() != server_) continue;
      co_return std::move(r->buffer);
    }
  }
  Task<Result<>> WritePacket(task::Context ctx, View p) override {
    auto pc = pc_;
    NIMBRA_CO_TRY_VOID(
        dl_.Apply(dl_.write, DeadlineOf(ctx), [&](net::TimePoint t) { return pc->SetWriteDeadline(t); }));
    auto r = co_await pc_->WriteTo(std::as_bytes(p), server_);
    if (!r) co_return Fail(ContextIOError(ctx, r.error()));
    co_return Ok();
  }

 private:
  net::PacketConnPtr pc_;
  net::AddrPort server_;
  DeadlineCache dl_;
};

class StreamPacketIO final : public PacketIO {
 public:
  explicit StreamPacketIO(net::ConnPtr c) : conn_(std::move(c)), slot_(conn_->GetExecutor()) {}
  Result<> Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  bool IsDatagram() const override { return false; }
  Task<Result<pool::Buffer>> ReadPacket(task::Context ctx) override {
    auto c = conn_;
    NIMBRA_CO_TRY_VOID(dl_.Apply(dl_.read, DeadlineOf(ctx), [&](net::TimePoint t) { return c->SetReadDeadline(t); }));
    uint8_t len[2];
    auto r = co_await ReadFull(std::span<uint8_t>(len, 2), true);
    if (!r) co_return Fail(ContextIOError(ctx, r.error()));
    size_t n = size_t(len[0]) << 8 | len[1];
    if (n == 0) co_return Fail(Error::New("empty openvpn tcp packet"));
    pool::Buffer b(n);
    b.Truncate(n);
    auto c2 = b.Content();
    r = co_await ReadFull(std::span<uint8_t>(reinterpret_cast<uint8_t*>(c2.data()), n), false);
    if (!r) co_return Fail(ContextIOError(ctx, r.error()));
    co_return std::move(b);
  }
  Task<Result<>> WritePacket(task::Context ctx, View p) override {
    if (p.size() > 65535) co_return Failf("openvpn tcp packet too large: {}", p.size());
    auto c = conn_;
    NIMBRA_CO_TRY_VOID(
        dl_.Apply(dl_.write, DeadlineOf(ctx), [&](net::TimePoint t) { return c->SetWriteDeadline(t); }));
    // One write per frame, one frame at a time.
    bool got = co_await slot_.Take(ctx);
    if (!got) co_return Fail(ctx.Err() ? *ctx.Err() : Error(ErrClosed));
    pool::Buffer b(p.size() + 2);
    b.Reset();
    uint8_t len[2] = {static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
    b.Write(std::as_bytes(std::span<const uint8_t>(len, 2)));
    if (!p.empty()) b.Write(std::as_bytes(p));
    auto r = co_await conn_->Write(b.Content());
    slot_.Give();
    if (!r) co_return Fail(ContextIOError(ctx, r.error()));
    co_return Ok();
  }

 private:
  Task<Result<>> ReadFull(std::span<uint8_t> out, bool first) {
    size_t got = 0;
    while (got < out.size()) {
      auto r = co_await conn_->Read(std::as_writable_bytes(out.subspan(got)));
      if (!r) {
        if (r.error().Is(ErrEOF) && (got > 0 || !first)) co_return Fail(ErrUnexpectedEOF);
        co_return Fail(r.error());
      }
      got += *r;
    }
    co_return Ok();
  }
  net::ConnPtr conn_;
  Slot slot_;
  DeadlineCache dl_;
};

Error Wrapf(const Error& e, const std::string& what) { return e.WithText(what + ": " + e.Message()); }

}  // namespace

PacketIOPtr NewDatagramPacketIO(net::PacketConnPtr pc, net::AddrPort server) {
  return std::make_shared<DatagramPacketIO>(std::move(pc), server);
}
PacketIOPtr NewTCPPacketIO(net::ConnPtr conn) { return std::make_shared<StreamPacketIO>(std::move(conn)); }

// ---------------------------------------------------------------------------
// Mux

PacketMux::PacketMux(PacketIOPtr io)
    : io_(std::move(io)), control_(io_->GetExecutor(), kControlQueue), data_(io_->GetExecutor(), kDataQueue) {}

Task<void> PacketMux::Run(task::Context ctx) {
  auto self = shared_from_this();
  while (!ctx.IsDone() && !closed_.load()) {
    auto p = co_await io_->ReadPacket(ctx);
    if (!p) break;
    if (p->Empty()) continue;
    Opcode op = static_cast<uint8_t>(p->Content()[0]) >> 3;
    auto& q = IsControl(op) ? control_ : data_;
    auto send = q.async_send(boost::system::error_code{}, std::move(*p), use_nothrow);
    auto ended = done_.Wait();
    auto gone = ctx.Wait();
    auto r = co_await (std::move(send) || std::move(ended) || std::move(gone));
    if (r.index() != 0) break;
    auto [ec] = std::get<0>(r);
    if (ec) break;
  }
  (void)Close();
}

Task<Result<pool::Buffer>> PacketMux::Take(task::Channel<pool::Buffer>& q, task::Context ctx) {
  if (closed_.load()) co_return Fail(ErrClosed);
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto recv = q.async_receive(use_nothrow);
  auto ended = done_.Wait();
  auto gone = ctx.Wait();
  auto r = co_await (std::move(recv) || std::move(ended) || std::move(gone));
  if (r.index() == 1) co_return Fail(ErrClosed);
  if (r.index() == 2) co_return Fail(ctx.Err() ? *ctx.Err() : Error(ErrCanceled));
  auto [ec, b] = std::move(std::get<0>(r));
  if (ec) co_return Fail(ErrClosed);
  co_return std::move(b);
}

Task<Result<pool::Buffer>> PacketMux::ReadPacket(task::Context ctx) { return Take(control_, std::move(ctx)); }
Task<Result<pool::Buffer>> PacketMux::ReadDataPacket(task::Context ctx) { return Take(data_, std::move(ctx)); }

Result<> PacketMux::Close() {
  if (closed_.exchange(true)) return Ok();
  done_.Set();
  (void)io_->Close();
  return Ok();
}

// ---------------------------------------------------------------------------
// Control channel

ControlChannel::ControlChannel(std::shared_ptr<PacketMux> io, std::shared_ptr<const TLSCrypt> crypt,
                               std::function<std::chrono::system_clock::time_point()> clock, SessionID local)
    : io_(std::move(io)), crypt_(std::move(crypt)), clock_(std::move(clock)), local_(local) {}

SessionID ControlChannel::RemoteSessionID() const {
  std::lock_guard l(mu_);
  return remote_;
}
void ControlChannel::SetReadDeadline(net::TimePoint t) {
  std::lock_guard l(mu_);
  read_deadline_ = t;
}
void ControlChannel::SetWriteDeadline(net::TimePoint t) {
  std::lock_guard l(mu_);
  write_deadline_ = t;
}

Task<Result<>> ControlChannel::WriteControlPacket(task::Context ctx, ControlPacket p) {
  uint32_t pid;
  uint32_t now;
  net::TimePoint dl;
  {
    std::lock_guard l(mu_);
    pid = ++send_packet_id_;
    now = static_cast<uint32_t>(std::chrono::system_clock::to_time_t(clock_()));
    dl = write_deadline_;
  }
  task::Context wctx = ctx;
  task::CancelFunc stop;
  if (dl != net::kNoDeadline) std::tie(wctx, stop) = task::Context::WithDeadline(ctx, dl);
  auto enc = p.Encode(crypt_.get(), pid, now);
  if (!enc) {
    if (stop) stop();
    co_return Fail(enc.error());
  }
  auto r = co_await io_->WritePacket(wctx, *enc);
  if (stop) stop();
  co_return r;
}

Task<Result<ControlPacket>> ControlChannel::ReadControlPacket(task::Context ctx) {
  net::TimePoint dl;
  {
    std::lock_guard l(mu_);
    dl = read_deadline_;
  }
  task::Context rctx = ctx;
  task::CancelFunc stop;
  if (dl != net::kNoDeadline) std::tie(rctx, stop) = task::Context::WithDeadline(ctx, dl);
  auto b = co_await io_->ReadPacket(rctx);
  if (stop) stop();
  if (!b) {
    // An expired stream deadline reads as the stream's timeout.
    if (dl != net::kNoDeadline && !ctx.IsDone() && b.error().Is(ErrDeadlineExceeded)) co_return Fail(ErrTimeout);
    co_return Fail(b.error());
  }
  auto c = b->Content();
  auto d = DecodeControlPacket(crypt_.get(), View(reinterpret_cast<const uint8_t*>(c.data()), c.size()));
  if (!d) co_return Fail(d.error());
  co_return std::move(d->packet);
}

Task<Result<uint32_t>> ControlChannel::Send(task::Context ctx, Opcode op, View payload) {
  if (!HasMessageID(op)) co_return Failf("opcode {} cannot carry a reliable message", OpcodeString(op));
  ControlPacket p;
  {
    std::lock_guard l(mu_);
    p.Op = op, p.KeyID = key_id_, p.LocalSession = local_;
    p.AckIDs = ack_pending_;
    p.AckRemoteSession = remote_;
    p.MessageID = send_message_++;
    p.Payload.assign(payload.begin(), payload.end());
    ack_pending_.clear();
    pending_[p.MessageID] = p;
  }
  uint32_t id = p.MessageID;
  auto w = co_await WriteControlPacket(ctx, std::move(p));
  if (!w) co_return Fail(w.error());
  co_return id;
}

Task<Result<>> ControlChannel::SendReset(task::Context ctx) {
  auto r = co_await Send(ctx, kHardResetClientV2, {});
  if (!r) co_return Fail(r.error());
  co_return Ok();
}

Task<Result<>> ControlChannel::SendAck(task::Context ctx) {
  ControlPacket p;
  {
    std::lock_guard l(mu_);
    if (ack_pending_.empty()) co_return Ok();
    p.Op = kAckV1, p.KeyID = key_id_, p.LocalSession = local_;
    // One packet carries at most 255 ids; the rest go with the next one.
    size_t n = std::min<size_t>(ack_pending_.size(), 255);
    p.AckIDs.assign(ack_pending_.begin(), ack_pending_.begin() + n);
    ack_pending_.erase(ack_pending_.begin(), ack_pending_.begin() + n);
    p.AckRemoteSession = remote_;
  }
  co_return co_await WriteControlPacket(ctx, std::move(p));
}

Task<Result<ControlPacket>> ControlChannel::Read(task::Context ctx) {
  for (;;) {
    {
      std::lock_guard l(mu_);
      auto it = recv_pending_.find(recv_message_);
      if (it != recv_pending_.end()) {
        ControlPacket p = std::move(it->second);
        recv_pending_.erase(it);
        recv_message_++;
        co_return p;
      }
    }
    auto pr = co_await ReadControlPacket(ctx);
    if (!pr) co_return Fail(pr.error());
    ControlPacket p = std::move(*pr);
    bool ack_due = false;
    {
      std::lock_guard l(mu_);
      if (remote_ == SessionID{} && p.LocalSession != local_) remote_ = p.LocalSession;
      for (auto id : p.AckIDs) pending_.erase(id);
      if (HasMessageID(p.Op)) {
        // Bounded: a flood of distinct ids is not acknowledged one by one.
        if (std::find(ack_pending_.begin(), ack_pending_.end(), p.MessageID) == ack_pending_.end() &&
            ack_pending_.size() < 1024)
          ack_pending_.push_back(p.MessageID);
      }
      if (p.Op == kAckV1) continue;
      if (p.MessageID < recv_message_) {
        ack_due = true;
      } else if (p.MessageID > recv_message_) {
        if (recv_pending_.size() < kMaxRecvPending || recv_pending_.count(p.MessageID))
          recv_pending_.emplace(p.MessageID, p);
        ack_due = true;
      } else {
        recv_message_++;
        co_return p;
      }
    }
    if (ack_due) NIMBRA_CO_TRY_VOID(co_await SendAck(ctx));
  }
}

Task<Result<>> ControlChannel::RetransmitPending(task::Context ctx) {
  std::vector<ControlPacket> copies;
  {
    std::lock_guard l(mu_);
    for (const auto& [_, p] : pending_) {
      ControlPacket c = p;
      c.AckIDs = ack_pending_;
      c.AckRemoteSession = remote_;
      copies.push_back(std::move(c));
    }
    ack_pending_.clear();
  }
  for (auto& c : copies) NIMBRA_CO_TRY_VOID(co_await WriteControlPacket(ctx, std::move(c)));
  co_return Ok();
}

Task<Result<size_t>> ControlConn::Read(net::MutableBytes buf) {
  auto take = [&]() -> size_t {
    size_t n = std::min(buf.size(), read_buf_.size() - read_off_);
    if (n) std::memcpy(buf.data(), read_buf_.data() + read_off_, n);
    read_off_ += n;
    if (read_off_ == read_buf_.size()) read_buf_.clear(), read_off_ = 0;
    return n;
  };
  {
    std::lock_guard l(mu_);
    if (closed_) co_return Fail(ErrClosed);
    if (read_off_ < read_buf_.size()) co_return take();
  }
  for (;;) {
    auto p = co_await ch_->Read(task::Context::Background());
    if (!p) co_return Fail(p.error());
    NIMBRA_CO_TRY_VOID(co_await ch_->SendAck(task::Context::Background()));
    if (p->Op != kControlV1 || p->Payload.empty()) continue;
    std::lock_guard l(mu_);
    read_buf_.insert(read_buf_.end(), p->Payload.begin(), p->Payload.end());
    co_return take();
  }
}

Task<Result<size_t>> ControlConn::Write(net::ConstBytes buf) {
  {
    std::lock_guard l(mu_);
    if (closed_) co_return Fail(ErrClosed);
  }
  auto r = co_await ch_->Send(task::Context::Background(), kControlV1,
                              View(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
  if (!r) co_return Fail(r.error());
  co_return buf.size();
}

Result<> ControlConn::Close() {
  {
    std::lock_guard l(mu_);
    if (closed_) return Ok();
    closed_ = true;
  }
  return ch_->IO()->Close();
}

// ---------------------------------------------------------------------------
// Client

namespace {

const auto kReference = std::chrono::steady_clock::now() - std::chrono::hours(1);
int64_t NowMark() { return (std::chrono::steady_clock::now() - kReference).count(); }

std::shared_ptr<X509_STORE> StoreFromPEM(const std::string& pem, int* added) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  *added = 0;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store.get(), x) == 1) (*added)++;
    X509_free(x);
  }
  BIO_free(bio);
  return store;
}

X509* FromDer(const tls::Der& d) {
  const unsigned char* p = d.data();
  return d2i_X509(nullptr, &p, static_cast<long>(d.size()));
}

// The server's chain against our CA, for the server purpose; names are
// not compared (the server is known by its certificate, as the peer expects).
Result<> VerifyServer(const std::shared_ptr<X509_STORE>& store, const tls::ConnectionState& st) {
  if (st.PeerCertificates.empty()) return Fail(Error::New("openvpn server did not provide certificate"));
  X509* leaf = FromDer(st.PeerCertificates[0]);
  if (!leaf) return Fail(Error::New("x509: malformed server certificate"));
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (size_t i = 1; i < st.PeerCertificates.size(); i++)
    if (X509* x = FromDer(st.PeerCertificates[i])) sk_X509_push(chain, x);
  X509_STORE_CTX* c = X509_STORE_CTX_new();
  int ok = X509_STORE_CTX_init(c, store.get(), leaf, chain) == 1 &&
           X509_STORE_CTX_set_purpose(c, X509_PURPOSE_SSL_SERVER) == 1 && X509_verify_cert(c) == 1;
  int err = X509_STORE_CTX_get_error(c);
  X509_STORE_CTX_free(c);
  sk_X509_pop_free(chain, X509_free);
  X509_free(leaf);
  if (!ok) return Failf("x509: {}", X509_verify_cert_error_string(err));
  return Ok();
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const ClientConfig* cfg, PacketIOPtr io) {
  if (!cfg) return Fail(ErrNilConfig);
  if (!io) return Fail(Error::New("nil openvpn packet io"));
  std::shared_ptr<const TLSCrypt> crypt;
  if (!cfg->TLSCryptKey.empty()) {
    NIMBRA_TRY(auto t, TLSCrypt::New(cfg->TLSCryptKey, true));
    crypt = std::move(t);
  }
  NIMBRA_TRY(auto sid, NewSessionID());
  std::shared_ptr<Client> c(new Client());
  c->config_ = cfg;
  auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
  c->cancel_ = cancel;
  c->run_ctx_ = ctx;
  c->mux_ = std::make_shared<PacketMux>(std::move(io));
  task::Spawn(c->mux_->GetExecutor(), c->mux_->Run(ctx), "openvpn mux");
  c->control_ = std::make_shared<ControlChannel>(c->mux_, crypt, [] { return std::chrono::system_clock::now(); }, sid);
  c->write_sem_ = std::make_unique<task::Channel<bool>>(c->mux_->GetExecutor(), 1);
  c->MarkSend();
  c->MarkReceive();
  return c;
}

Task<void> Client::DrainControl(std::shared_ptr<ControlChannel> ch, task::Context ctx) {
  while (!ctx.IsDone()) {
    auto p = co_await ch->Read(ctx);
    if (!p) {
      if (p.error().Is(ErrClosed) || ctx.IsDone()) co_return;
      continue;
    }
    auto a = co_await ch->SendAck(ctx);
    if (!a) co_return;
  }
}

Client::~Client() { (void)Close(); }

void Client::MarkSend() { last_send_.store(NowMark()); }
void Client::MarkReceive() { last_receive_.store(NowMark()); }
std::chrono::nanoseconds Client::SinceSend() const { return std::chrono::nanoseconds(NowMark() - last_send_.load()); }
std::chrono::nanoseconds Client::SinceReceive() const {
  return std::chrono::nanoseconds(NowMark() - last_receive_.load());
}

Result<> Client::Close() {
  if (cancel_) cancel_();
  if (tls_conn_) (void)tls_conn_->Close();
  if (mux_) (void)mux_->Close();
  return Ok();
}

Task<Result<>> Client::WaitServerReset(task::Context ctx) {
  int retransmits = 0;
  bool udp = mux_->IsDatagram();
  for (;;) {
    task::Context rctx = ctx;
    task::CancelFunc stop;
    if (udp) std::tie(rctx, stop) = task::Context::WithTimeout(ctx, std::chrono::seconds(1));
    auto p = co_await control_->Read(rctx);
    if (stop) stop();
    if (!p) {
      if (udp && !ctx.IsDone() && p.error().Is(ErrDeadlineExceeded)) {
        auto r = co_await control_->RetransmitPending(ctx);
        if (!r) co_return Fail(Wrapf(r.error(), "retransmit hard reset"));
        retransmits++;
        continue;
      }
      co_return Fail(Wrapf(p.error(), fmt::format("read hard reset response after {} retransmits", retransmits)));
    }
    if (p->Op == kHardResetServerV1) co_return Fail(Error::New("openvpn server replied with unsupported key method 1 reset"));
    if (p->Op == kHardResetServerV2) co_return co_await control_->SendAck(ctx);
  }
}

Result<tls::ConfigPtr> Client::TLSConfig() const {
  int added = 0;
  auto store = StoreFromPEM(config_->CA, &added);
  if (added == 0) return Fail(Error::New("parse openvpn ca certificate"));
  auto cfg = std::make_shared<tls::Config>();
  auto blank = [](const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; };
  if (!blank(config_->Cert) && !blank(config_->Key)) {
    auto kp = ca::ParseKeyPair(config_->Cert, config_->Key);
    if (!kp) return Fail(Wrapf(kp.error(), "parse client certificate/key"));
    auto pair = *kp;
    cfg->GetClientCertificate = [pair] { return pair; };
  }
  cfg->InsecureSkipVerify = true;
  cfg->ClientSessionCache = nullptr;
  cfg->VerifyConnection = [store](const tls::ConnectionState& st) { return VerifyServer(store, st); };
  return cfg;
}

Task<Result<KeyMethod2Record>> Client::ReadServerKeyMethod(task::Context ctx) {
  Bytes got;
  uint8_t buf[4096];
  for (;;) {
    if (auto d = ctx.Deadline()) (void)tls_conn_->SetReadDeadline(*d);
    auto n = co_await tls_conn_->Read(std::as_writable_bytes(std::span<uint8_t>(buf)));
    if (!n) co_return Fail(Wrapf(n.error(), "read key method 2 server record"));
    got.insert(got.end(), buf, buf + *n);
    auto r = ParseServerKeyMethod2Record(got);
    if (r) co_return r;
    if (r.error().Message().find("truncated") == std::string::npos || got.size() > kMaxTLSRead)
      co_return Fail(r.error());
  }
}

Task<Result<PushReply>> Client::ReadPushReply(task::Context ctx) {
  Bytes got;
  uint8_t buf[4096];
  for (;;) {
    if (auto d = ctx.Deadline()) (void)tls_conn_->SetReadDeadline(*d);
    auto n = co_await tls_conn_->Read(std::as_writable_bytes(std::span<uint8_t>(buf)));
    if (!n) {
      if (n.error().Is(ErrEOF) && !got.empty() && ctx.Err()) co_return Fail(*ctx.Err());
      co_return Fail(Wrapf(n.error(), "read push reply"));
    }
    got.insert(got.end(), buf, buf + *n);
    std::string_view s(reinterpret_cast<const char*>(got.data()), got.size());
    if (s.find('\0') != std::string_view::npos || s.find("PUSH_REPLY") != std::string_view::npos) {
      auto r = ParsePushReply(s.substr(0, s.find('\0')));
      if (r) co_return r;
    }
    if (got.size() > kMaxTLSRead) co_return Fail(Error::New("read push reply: reply too long"));
  }
}

Task<Result<PushReply>> Client::Handshake(task::Context ctx) {
  task::CancelFunc stop;
  if (!ctx.Deadline()) std::tie(ctx, stop) = task::Context::WithTimeout(ctx, std::chrono::seconds(30));
  struct Stop {
    task::CancelFunc f;
    ~Stop() {
      if (f) f();
    }
  } stopper{stop};
  auto reset = co_await control_->SendReset(ctx);
  if (!reset) co_return Fail(Wrapf(reset.error(), "send hard reset"));
  NIMBRA_CO_TRY_VOID(co_await WaitServerReset(ctx));
  NIMBRA_CO_TRY(auto tcfg, TLSConfig());
  auto cc = std::make_shared<ControlConn>(control_);
  if (auto d = ctx.Deadline()) (void)cc->SetDeadline(*d);
  auto t = co_await tls::Client(ctx, cc, tcfg);
  if (!t) co_return Fail(Wrapf(t.error(), "openvpn tls handshake"));
  tls_conn_ = *t;
  const auto& c = *config_;
  std::string user = c.Username;
  user.erase(0, std::min(user.size(), user.find_first_not_of(" \t\r\n")));
  while (!user.empty() && std::isspace(static_cast<unsigned char>(user.back()))) user.pop_back();
  auto rec = NewClientKeyMethod2Record(InstallScriptOptionsString(c.Proto, c.Cipher, c.Auth, c.CompLZO),
                                       InstallScriptPeerInfo(c.CompLZO, c.Cipher), user, c.Password);
  if (!rec) co_return Fail(rec.error());
  auto wire = rec->MarshalClient();
  auto w = co_await tls_conn_->Write(std::as_bytes(std::span<const uint8_t>(wire)));
  OPENSSL_cleanse(wire.data(), wire.size());
  if (!w) co_return Fail(Wrapf(w.error(), "write key method 2 client record"));
  NIMBRA_CO_TRY(auto server, co_await ReadServerKeyMethod(ctx));
  KeySource2 src;
  src.Client = rec->Sources.Client;
  src.Server = server.Sources.Server;
  auto km = DeriveClientKeyMaterial(c.DataCipherKeyLength(), src, control_->LocalSessionID(),
                                    control_->RemoteSessionID());
  OPENSSL_cleanse(src.Client.PreMaster.data(), src.Client.PreMaster.size());
  if (!km) co_return Fail(Wrapf(km.error(), "derive data channel keys"));
  static constexpr char kPushRequest[] = "PUSH_REQUEST";  // with its zero byte: 13 bytes
  auto pw = co_await tls_conn_->Write(std::as_bytes(std::span<const char>(kPushRequest, 13)));
  if (!pw) co_return Fail(Wrapf(pw.error(), "write push request"));
  NIMBRA_CO_TRY(auto reply, co_await ReadPushReply(ctx));
  (void)tls_conn_->SetReadDeadline(net::kNoDeadline);
  push_ = reply;
  NIMBRA_CO_TRY(auto dc, DataChannel::New(*km, c.Cipher, c.Auth, reply.PeerID));
  data_ = std::move(dc);
  // Later control traffic (acknowledgements, a renegotiation we do not
  // take part in) is acknowledged and dropped, so it never fills the queue.
  task::Spawn(GetExecutor(), DrainControl(control_, run_ctx_), "openvpn control drain");
  MarkSend();
  MarkReceive();
  co_return reply;
}

Task<Result<>> Client::WriteDataPacket(task::Context ctx, View payload, bool ip) {
  if (!data_) co_return Fail(ErrDataNotReady);
  auto send = write_sem_->async_send(boost::system::error_code{}, true, use_nothrow);
  auto ended = ctx.Wait();
  auto got = co_await (std::move(send) || std::move(ended));
  if (got.index() != 0) co_return Fail(ctx.Err() ? *ctx.Err() : Error(ErrCanceled));
  struct Give {
    task::Channel<bool>* ch;
    ~Give() { ch->try_receive([](boost::system::error_code, bool) {}); }
  } give{write_sem_.get()};
  write_buf_.clear();
  std::optional<uint8_t> prefix;
  if (ip && config_->LZO()) prefix = kLZONone;
  NIMBRA_CO_TRY_VOID(data_->Encrypt(payload, write_buf_, prefix));
  NIMBRA_CO_TRY_VOID(co_await mux_->WritePacket(ctx, write_buf_));
  MarkSend();
  co_return Ok();
}

Task<Result<>> Client::WriteIPPacket(task::Context ctx, View packet) { return WriteDataPacket(std::move(ctx), packet, true); }
Task<Result<>> Client::WritePing(task::Context ctx) { return WriteDataPacket(std::move(ctx), kPingPayload, false); }

Task<Result<pool::Buffer>> Client::ReadIPPacket(task::Context ctx) {
  if (!data_) co_return Fail(ErrDataNotReady);
  for (;;) {
    auto b = co_await mux_->ReadDataPacket(ctx);
    if (!b) co_return Fail(b.error());
    auto c = b->Content();
    auto p = data_->Decrypt(std::span<uint8_t>(reinterpret_cast<uint8_t*>(c.data()), c.size()));
    if (!p) continue;
    MarkReceive();
    if (IsPingPacket(*p)) continue;
    View out = *p;
    if (config_->LZO() && !out.empty()) {
      auto d = LZO1XDecompressSafe(out, lzo_buf_);
      if (!d) co_return Fail(d.error());
      out = *d;
      if (!out.empty() && out.data() == lzo_buf_.data()) {
        pool::Buffer u(out.size());
        u.Reset();
        u.Write(std::as_bytes(out));
        co_return std::move(u);
      }
    }
    size_t off = static_cast<size_t>(reinterpret_cast<const std::byte*>(out.data()) - c.data());
    b->Advance(off);
    b->Truncate(out.size());
    co_return std::move(*b);
  }
}

}  // namespace nimbra::openvpn

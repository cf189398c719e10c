/*
 * Carries TCP connections and UDP sessions over one shared QUIC connection. DialTcp and DialUdp
 * get a stream from OpenStream, which connects on first use and reconnects once if no stream can
 * be opened, then write a request at its head. TCP data follows on that stream; UDP payloads
 * travel as QUIC datagrams, which ReadDatagrams sorts by session id into the queues of a
 * SessionTable. lock_ is held across awaits so that one caller at a time connects, while mu_
 * guards the connection fields for short steps without awaits. closed_ is never cleared.
 */
#include "transport/hysteria/client.h"

#include <sodium.h>

#include <cstring>

#include "common/net/wrapper.h"
#include "common/task/spawn.h"

namespace nimbra::hysteria {

// The messages of one UDP session with the payload bytes they hold.
class UdpQueue {
 public:
  UdpQueue(Executor ex, size_t max_bytes) : ch_(ex, kSessionQueue), max_bytes_(max_bytes) {}
  // Called by the connection's reader only; false: dropped.
  bool Offer(UdpConn::Message m) {
    // The size is taken before m is moved away. With a single producer the check and the add need
    // no lock, since Take only lowers bytes_. With a limit of 1000 and 900 queued, 100 more fits
    // and 101 is dropped.
    size_t n = m.data.size();
    if (bytes_.load() + n > max_bytes_) return false;
    // Counted before the send: Take may run at once on another thread, and its subtraction would
    // otherwise wrap the unsigned count.
    bytes_ += n;
    if (ch_.try_send(boost::system::error_code{}, std::move(m))) return true;
    bytes_ -= n;
    return false;
  }
  Task<Result<UdpConn::Message>> Take() {
    auto [ec, m] = co_await ch_.async_receive(use_nothrow);
    if (ec) co_return Fail(ErrClientClosed);
    bytes_ -= m.data.size();
    co_return std::move(m);
  }
  void Close() { ch_.close(); }

 private:
  task::Channel<UdpConn::Message> ch_;
  std::atomic<size_t> bytes_{0};
  size_t max_bytes_;
};

// Sessions of one QUIC connection by id. A session keeps the table it was
// registered in, so its removal acts there even after a reconnect.
class SessionTable {
 public:
  using Queue = UdpQueue;
  std::mutex mu;
  std::unordered_map<uint32_t, std::shared_ptr<Queue>> sessions;

  // Compares the queue as well as the id: when the server reuses an id, DialUdp replaces the slot,
  // and the older session must not remove the newer queue.
  void Remove(uint32_t id, const std::shared_ptr<Queue>& q) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it != sessions.end() && it->second == q) sessions.erase(it);
  }
  void CloseAll() {
    std::lock_guard lock(mu);
    for (auto& [id, q] : sessions) q->Close();
    sessions.clear();
  }
};

namespace {

Error Rejected(const std::string& message) { return Error(ErrRejected, "connection rejected: " + message); }

// Writes a request at the head of a fresh stream, closing it on failure.
Task<Result<>> Ask(quic::Stream& s, const ClientRequest& req) {
  auto w = co_await WriteClientRequest(s, req);
  if (!w) (void)s.Close();
  co_return w;
}

// The server's answer to a request; the stream is closed unless it is OK.
Task<Result<ServerResponse>> Answer(quic::Stream& s) {
  auto r = co_await ReadServerResponse(s);
  // A refusal becomes an error here, so the next line closes the stream for refusals and failed
  // reads alike.
  if (r && !r->ok) r = Fail(Rejected(r->message));
  if (!r) (void)s.Close();
  co_return r;
}

// The stream of a TCP request; with fast open the response is read before
// the first byte of data.
class StreamConn final : public net::WrapperConn {
 public:
  StreamConn(quic::StreamPtr s, net::AddrPort local, net::AddrPort remote, bool established)
      : WrapperConn(s), stream_(std::move(s)), local_(local), remote_(remote), established_(established) {}
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    // With fast open a refusal surfaces on the first Read instead of in DialTcp. Until the
    // response is in, only one Read may run at a time, as two would both try to read it.
    if (!established_) {
      auto r = co_await Answer(*stream_);
      if (!r) co_return Fail(r.error());
      established_ = true;
    }
    co_return co_await stream_->Read(buf);
  }
  Result<> CloseWrite() override { return stream_->CloseWrite(); }
  net::Addr LocalAddr() const override { return net::Addr::Udp(local_); }
  net::Addr RemoteAddr() const override { return net::Addr::Udp(remote_); }

 private:
  quic::StreamPtr stream_;
  net::AddrPort local_, remote_;
  bool established_;
};

pool::Buffer Packed(const UdpMessage& m) {
  pool::Buffer b(m.Size());
  m.PackTo(quic::MutableView(reinterpret_cast<uint8_t*>(b.Free().data()), m.Size()));
  b.Extend(m.Size());
  return b;
}

// Reads and discards the session's stream; its end (the server closed it,
// the connection died, a read deadline passed) ends the session.
Task<void> Hold(std::weak_ptr<UdpConn> weak, quic::StreamPtr stream) {
  std::byte buf[1024];
  for (;;) {
    auto r = co_await stream->Read(buf);
    if (!r) break;
  }
  // The weak pointer keeps this task from holding a dropped session alive.
  if (auto s = weak.lock()) (void)s->Close();
}

}  // namespace

// ---------------------------------------------------------------- UDP

UdpConn::~UdpConn() { (void)Close(); }

Task<Result<UdpConn::Message>> UdpConn::ReadFrom() { co_return co_await queue_->Take(); }

Task<Result<>> UdpConn::WriteTo(ByteView payload, std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) co_return Fail(hp.error());
  UdpMessage m;
  m.session_id = id_;
  m.host = std::move(hp->first);
  m.port = hp->second;
  m.data = payload;
  if (auto c = m.Check(); !c) co_return Fail(c.error());
  size_t max = conn_->MaxDatagramSize();
  if (max == 0) co_return Fail(ErrNoDatagrams);
  if (m.Size() <= max) {
    pool::Buffer b = Packed(m);
    auto w = co_await conn_->SendDatagram(b.Content());
    // Success and other errors end here; only a datagram that turned out too large goes on to be
    // split.
    if (w || !w.error().Is(quic::ErrDatagramTooLarge)) co_return w;
    max = conn_->MaxDatagramSize();  // the path shrank under us
  }
  // randombytes_uniform(65535) gives 0 to 65534, so the id is 1 to 65535 and never 0.
  m.msg_id = static_cast<uint16_t>(1 + randombytes_uniform(65535));
  auto frags = FragUdpMessage(m, max);
  if (!frags) co_return Fail(frags.error());
  for (const auto& f : *frags) {
    pool::Buffer b = Packed(f);
    auto w = co_await conn_->SendDatagram(b.Content());
    if (!w) co_return w;
  }
  co_return Ok();
}

// May run more than once: from the owner, from Hold and from the destructor. The queue leaves the
// table first, so that no new datagram is offered to it; closing it then ends a waiting ReadFrom.
Result<> UdpConn::Close() {
  if (table_) table_->Remove(id_, queue_);
  queue_->Close();
  return stream_->Close();
}

// ---------------------------------------------------------------- client

Task<void> Client::Lock::Acquire() {
  for (;;) {
    task::Event ev;
    {
      std::lock_guard lock(mu_);
      if (!held_) {
        held_ = true;
        co_return;
      }
      // Queued under the same lock as the held_ check, so a Release cannot fall between the two
      // and miss this caller. mu_ itself is not held across the await.
      waiters_.push_back(ev);
    }
    co_await ev.Wait();
  }
}

// Wakes every waiter; each checks held_ again in Acquire, one gets the lock and the others queue
// anew, in no fixed order.
void Client::Lock::Release() {
  std::vector<task::Event> wake;
  {
    std::lock_guard lock(mu_);
    held_ = false;
    wake.swap(waiters_);
  }
  for (auto& e : wake) e.Set();
}

// Releases the lock on each way out of the coroutine, early co_return included.
struct Client::Held {
  Lock& l;
  ~Held() { l.Release(); }
};

Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)) {}

std::shared_ptr<Client> Client::New(ClientConfig cfg) { return std::shared_ptr<Client>(new Client(std::move(cfg))); }

Client::~Client() = default;

quic::ConnectionPtr Client::Current() {
  std::lock_guard lock(mu_);
  return conn_;
}

// dial is the address the QUIC handshake goes to: server itself, unless ports are set and the
// hopping connection names its own remote. An empty protocol means udp. There obfs is optional,
// while wechat-video wraps the socket in any case.
Task<Result<net::PacketConnPtr>> Client::PacketConn(const net::AddrPort& server, PacketDialerPtr dialer,
                                                    net::AddrPort& dial) {
  dial = server;
  const std::string& p = cfg_.protocol;
  if (p.empty() || p == "udp") {
    if (!cfg_.ports.empty()) {
      auto h = co_await OpenHopping(server, cfg_.ports, cfg_.hop_interval, cfg_.obfs, dialer);
      if (!h) co_return Fail(h.error());
      dial = (*h)->Remote();
      co_return net::PacketConnPtr(*h);
    }
    auto pc = co_await dialer->ListenPacket(server);
    if (!pc) co_return Fail(pc.error());
    co_return cfg_.obfs ? NewObfsUdpConn(*pc, cfg_.obfs) : *pc;
  }
  if (p == "wechat-video") {
    auto pc = co_await dialer->ListenPacket(server);
    if (!pc) co_return Fail(pc.error());
    co_return NewObfsWeChatUdpConn(*pc, cfg_.obfs);
  }
  if (p == "faketcp") co_return Fail(ErrFakeTcp);
  co_return Fail(Error(ErrUnsupportedProtocol, "unsupported protocol: " + p));
}

// Caller holds the reconnect lock.
Task<Result<>> Client::Connect(PacketDialerPtr dialer) {
  auto server = co_await dialer->RemoteAddr(cfg_.server);
  if (!server) co_return Fail(server.error());
  net::AddrPort to;
  auto pc = co_await PacketConn(*server, dialer, to);
  if (!pc) co_return Fail(pc.error());
  quic::ClientConfig qc = cfg_.quic;
  qc.transport.enable_datagrams = true;
  // Each connection its own copy: nothing changes under a running handshake.
  auto tls = cfg_.quic.tls ? std::make_shared<tls::Config>(*cfg_.quic.tls) : std::make_shared<tls::Config>();
  auto prepared = co_await dialer->PrepareTls(*tls);
  // Until Dial succeeds the socket is closed by hand on failure; later failures close conn
  // instead.
  if (!prepared) {
    (void)(*pc)->Close();
    co_return Fail(prepared.error());
  }
  qc.tls = tls;
  auto dialed = co_await quic::Dial(task::Context::Background(), *pc, to, qc);
  if (!dialed) {
    (void)(*pc)->Close();
    co_return Fail(dialed.error());
  }
  quic::ConnectionPtr conn = *dialed;
  {
    // Close reaches a connection still in its hello, so that a proxy
    // removed meanwhile leaves nothing open.
    std::lock_guard lock(mu_);
    // The check and the store below share one lock, so either this sees closed_ or Close sees
    // connecting_.
    if (closed_) {
      (void)conn->CloseWithError(kCloseNormal, "");
      co_return Fail(ErrClientClosed);
    }
    connecting_ = conn;
  }
  // Clears connecting_ on each way out, success too, since conn_ holds the connection by then. The
  // inner locks end before it runs, so mu_ is not taken twice.
  struct Forget {
    Client& c;
    ~Forget() {
      std::lock_guard lock(c.mu_);
      c.connecting_.reset();
    }
  } forget{*this};
  auto protocol_error = [&](const Error& e) -> Result<> {
    (void)conn->CloseWithError(kCloseProtocolError, kReasonProtocolError);
    return Fail(e);
  };
  auto ctl = co_await conn->OpenStream();
  if (!ctl) co_return protocol_error(ctl.error());
  (void)(*ctl)->SetReadDeadline(net::Clock::now() +
                                std::chrono::duration_cast<net::Clock::duration>(cfg_.control_timeout));
  ClientHello ch{.send_bps = cfg_.send_bps, .recv_bps = cfg_.recv_bps, .auth = cfg_.auth};
  auto w = co_await WriteClientHello(**ctl, ch);
  if (!w) co_return protocol_error(w.error());
  // The read deadline set above bounds the wait for the hello. It is cleared afterwards because
  // this stream stays open as long as the connection.
  auto hello = co_await ReadServerHello(**ctl);
  if (!hello) co_return protocol_error(hello.error());
  (void)(*ctl)->SetReadDeadline(net::TimePoint{});
  if (!hello->ok) {
    (void)conn->CloseWithError(kCloseAuthError, kReasonAuthError);
    co_return Fail(Error(ErrAuth, "auth error: " + hello->message));
  }
  // The server's receive rate sets the pace of our sender, so zero is refused. A factory that
  // returns null leaves the controller unchanged.
  if (cfg_.congestion) {
    if (hello->recv_bps == 0) co_return protocol_error(ErrZeroRate);
    if (auto sender = cfg_.congestion(hello->recv_bps)) conn->SetCongestionController(std::move(sender));
  }
  auto table = std::make_shared<SessionTable>();
  {
    std::lock_guard lock(mu_);
    // Close may have run during the hello, after the first check.
    if (closed_) {
      (void)conn->CloseWithError(kCloseNormal, "");
      co_return Fail(ErrClientClosed);
    }
    // Stored together under the lock, so OpenStream reads a connection with its own table.
    // Sessions of an earlier connection keep the earlier table.
    conn_ = conn;
    table_ = table;
  }
  // The control stream stays open and is never read again.
  task::Spawn(conn->GetExecutor(),
              [](quic::ConnectionPtr c, quic::StreamPtr keep) -> Task<void> {
                (void)co_await c->Done();
                (void)keep;
              }(conn, *ctl),
              "hysteria control");
  task::Spawn(conn->GetExecutor(), ReadDatagrams(shared_from_this(), conn, table), "hysteria datagrams");
  co_return Ok();
}

Task<Result<Client::Opened>> Client::OpenStream(PacketDialerPtr dialer) {
  // Held until the stream is open, so dials that arrive together wait and share one connection
  // instead of each making their own.
  co_await lock_.Acquire();
  Held held{lock_};
  quic::ConnectionPtr conn;
  {
    std::lock_guard lock(mu_);
    if (closed_) co_return Fail(ErrClientClosed);
    conn = conn_;
  }
  if (!conn) {
    auto c = co_await Connect(dialer);
    if (!c) co_return Fail(c.error());
  }
  // Attempt 0 uses the connection at hand; if it fails, a new one is made for attempt 1, whose
  // error is final.
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<SessionTable> table;
    {
      std::lock_guard lock(mu_);
      conn = conn_;
      table = table_;
    }
    auto s = co_await conn->OpenStream();
    if (s) co_return Opened{conn, *s, table};
    if (attempt > 0) co_return Fail(s.error());
    // The connection failed: one fresh one, one more try.
    auto c = co_await Connect(dialer);
    if (!c) co_return Fail(c.error());
  }
}

Task<Result<net::ConnPtr>> Client::DialTcp(std::string host, uint16_t port, PacketDialerPtr dialer) {
  auto o = co_await OpenStream(std::move(dialer));
  if (!o) co_return Fail(o.error());
  ClientRequest req{.udp = false, .host = std::move(host), .port = port};
  auto w = co_await Ask(*o->stream, req);
  if (!w) co_return Fail(w.error());
  if (!cfg_.fast_open) {
    auto r = co_await Answer(*o->stream);
    if (!r) co_return Fail(r.error());
  }
  co_return net::ConnPtr(
      std::make_shared<StreamConn>(o->stream, o->conn->LocalAddr(), o->conn->RemoteAddr(), !cfg_.fast_open));
}

Task<Result<UdpConnPtr>> Client::DialUdp(PacketDialerPtr dialer) {
  auto o = co_await OpenStream(std::move(dialer));
  if (!o) co_return Fail(o.error());
  ClientRequest req{.udp = true, .host = "", .port = 0};
  auto w = co_await Ask(*o->stream, req);
  if (!w) co_return Fail(w.error());
  // Awaited even with fast open, since the session id comes with the answer. Host and port stay
  // empty in the request because each datagram carries its own address.
  auto r = co_await Answer(*o->stream);
  if (!r) co_return Fail(r.error());
  auto queue = std::make_shared<UdpQueue>(o->conn->GetExecutor(), cfg_.udp_queue_bytes);
  {
    std::lock_guard lock(o->table->mu);
    auto& slot = o->table->sessions[r->udp_session_id];
    if (slot) slot->Close();  // the server reused an id: the newer session wins
    slot = queue;
  }
  UdpConnPtr u(new UdpConn(o->conn, o->stream, o->table, r->udp_session_id, queue));
  task::Spawn(o->conn->GetExecutor(), Hold(u, o->stream), "hysteria udp hold");
  co_return u;
}

Result<> Client::Close() {
  quic::ConnectionPtr conn, connecting;
  std::shared_ptr<SessionTable> table;
  {
    // The members are moved out under the lock and closed after it, so no connection is closed
    // with mu_ held. A second call finds them null and returns Ok.
    std::lock_guard lock(mu_);
    closed_ = true;
    conn = std::move(conn_);
    table = std::move(table_);
    connecting = std::move(connecting_);
  }
  if (connecting) (void)connecting->CloseWithError(kCloseNormal, "");
  if (table) table->CloseAll();
  if (!conn) return Ok();
  return conn->CloseWithError(kCloseNormal, "");
}

Task<void> Client::ReadDatagrams(std::shared_ptr<Client> self, quic::ConnectionPtr conn,
                                 std::shared_ptr<SessionTable> table) {
  std::weak_ptr<Client> weak = self;
  self.reset();  // the reader must not keep a discarded client alive
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) break;
    // Locked for one datagram at a time; in between, the client can be destroyed, and the reader
    // then ends at the next datagram.
    auto c = weak.lock();
    if (!c) break;
    auto content = d->Content();
    UdpMessage m;
    if (!m.Unpack(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()))) continue;
    std::optional<Defragger::Whole> whole;
    {
      // defrag_ belongs to the client, not the connection, so the readers of an old and a new
      // connection can meet here.
      std::lock_guard lock(c->defrag_mu_);
      whole = c->defrag_.Feed(m);
    }
    if (!whole) continue;
    UdpConn::Message out;
    out.address = JoinHostPort(whole->message.host, whole->message.port);
    if (whole->message.frag_count == 1 && whole->joined.empty()) {
      out.data = whole->message.data;
      out.datagram = std::move(*d);
    } else {
      out.joined = std::move(whole->joined);
      out.data = out.joined;
    }
    // This is the table of the reader's own connection, not table_, which may already belong to a
    // newer one. Offer does not wait, so the lock is held only briefly.
    std::lock_guard lock(table->mu);
    auto it = table->sessions.find(whole->message.session_id);
    // An unknown session or a full queue drops the message.
    if (it != table->sessions.end()) (void)it->second->Offer(std::move(out));
  }
  // Sessions end with their streams, which end with the connection.
}

}  // namespace nimbra::hysteria

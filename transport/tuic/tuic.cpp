/*
 * Carries TCP streams and UDP packets over shared QUIC connections, as a client with a pool and as
 * a server. PoolClient picks or makes a Client, which dials a connection on first use,
 * authenticates in the background and charges each stream or association against a limit until it
 * closes. UDP leaves through SendPacket, as datagrams or unidirectional streams, and arrives in an
 * association's Inbox. On the server a ServerConn parses commands as they come but holds them in
 * Authed until Decide has ruled. Client state is guarded by mutexes and atomics, ServerConn's by
 * staying on one executor.
 */
#include "transport/tuic/tuic.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>

#include "common/asio/asio.h"
#include "component/tls/config.h"
#include "log/log.h"
#include "common/task/spawn.h"
#include "transport/tuic/common/congestion.h"

namespace nimbra::tuic {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

// A unidirectional stream carries one command: a Packet at most.
constexpr size_t kMaxUniCommand = 2 + 8 + 1 + 1 + 255 + 2 + kMaxUdpPayload;
// Packets queued per association before new ones are dropped.
constexpr size_t kAssocQueue = 128;
// Associations one server connection keeps at once.
constexpr size_t kMaxServerAssocs = 1024;

// One generator per thread, so callers on different threads need no lock. The cast keeps the low
// 16 bits of what the generator yields.
uint16_t RandomU16() {
  thread_local std::minstd_rand r{std::random_device{}()};
  return static_cast<uint16_t>(r());
}

uint32_t RandomU32() {
  thread_local std::mt19937 r{std::random_device{}()};
  return static_cast<uint32_t>(r());
}

// The whole of a unidirectional stream, up to `cap` bytes.
Task<Result<std::vector<std::byte>>> ReadAll(quic::Stream& s, size_t cap) {
  std::vector<std::byte> out;
  std::array<std::byte, 4096> buf{};
  for (;;) {
    auto n = co_await s.Read(buf);
    // The stream's end is the normal way out and yields what was gathered, possibly nothing; other
    // errors discard the partial body.
    if (!n) {
      if (n.error().Is(ErrEOF)) break;
      co_return Fail(n.error());
    }
    // Checked before the bytes are added, so `out` never grows past `cap`: with a cap of 10 and 8
    // bytes held, a read of 3 more fails the whole stream. Exactly `cap` bytes still pass.
    if (out.size() + *n > cap) co_return Fail(ErrPacketTooLarge);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
  co_return out;
}

// A domain is kept as a name and not resolved here. An empty address, or one that gives neither a
// domain nor an IP, becomes a default Socksaddr rather than an error.
packet::Socksaddr SocksaddrOf(const Address& a) {
  if (a.Empty()) return {};
  if (a.IsDomain()) return packet::Socksaddr::Domain(a.Host(), a.Port());
  auto ip = a.IP();
  if (!ip) return {};
  return packet::Socksaddr::From(net::AddrPort(*ip, a.Port()));
}

// The address bytes the first piece of p carries on the wire.
size_t WireAddrLen(const Packet& p) { return p.addr.Empty() ? 1 : p.addr.Size(); }

Task<Result<>> SendOneDatagram(quic::Connection& c, const Packet& p) {
  std::vector<std::byte> b;
  b.reserve(12 + p.addr.Size() + p.data.size());
  AppendPacket(b, p);
  co_return co_await c.SendDatagram(b);
}

// The pieces leave as one group: all of them or none.
Task<Result<>> SendPieces(quic::Connection& c, const Packet& p, int64_t piece) {
  NIMBRA_CO_TRY(auto pieces, v5::Fragment(p, piece));
  // Sized once up front: `group` holds views into these vectors, so they must neither move nor
  // change after being added, and must live until SendDatagrams has finished.
  std::vector<std::vector<std::byte>> wire(pieces.size());
  std::vector<net::ConstBytes> group;
  group.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    wire[i].reserve(12 + pieces[i].addr.Size() + pieces[i].data.size());
    // The piece is encoded before its view is taken on the next line; appending afterwards could
    // reallocate and leave the view dangling.
    AppendPacket(wire[i], pieces[i]);
    group.emplace_back(wire[i]);
  }
  co_return co_await c.SendDatagrams(group);
}

// One UDP packet to the peer in the given mode; max is the largest data one
// datagram carries.
Task<Result<>> SendPacket(quic::Connection& c, Packet p, UdpRelayMode mode, int64_t max) {
  if (p.data.size() > kMaxUdpPayload) co_return Fail(ErrPacketTooLarge);
  // A stream has no datagram size limit, so the packet goes whole and `max` plays no part. Closing
  // the write side marks its end, which the reader needs because ReadAll runs until EOF.
  if (mode == UdpRelayMode::kOverStreams) {
    std::vector<std::byte> b;
    AppendPacket(b, p);
    auto s = co_await c.OpenUniStream();
    if (!s) co_return Fail(s.error());
    auto w = co_await (*s)->Write(b);
    if (!w) {
      (*s)->CancelWrite(0);
      co_return Fail(w.error());
    }
    co_return (*s)->CloseWrite();
  }
  // Version 4 packets are not cut into pieces here: one that exceeds `max` is refused instead of
  // going through Fragment.
  if (p.version == kVersion4) {
    if (static_cast<int64_t>(p.data.size()) > max) co_return Fail(quic::ErrDatagramTooLarge);
    co_return co_await SendOneDatagram(c, p);
  }
  Result<> r = Ok();
  if (static_cast<int64_t>(p.data.size()) > max) {
    r = co_await SendPieces(c, p, max);
  } else {
    r = co_await SendOneDatagram(c, p);
  }
  // Only "datagram too large" leads to a second try. That try cannot duplicate data, since the
  // first one sent either a single refused datagram or a group that leaves as a whole or not at
  // all.
  if (r || !r.error().Is(quic::ErrDatagramTooLarge)) co_return r;
  // The path takes less than configured: cut to what it takes.
  const int64_t fit = static_cast<int64_t>(c.MaxDatagramSize()) - 10 - static_cast<int64_t>(WireAddrLen(p));
  co_return co_await SendPieces(c, p, fit);
}

// A queue of whole packets with an optional read deadline.
class Inbox {
 public:
  explicit Inbox(Executor ex) : ex_(ex), ch_(ex, kAssocQueue) {}
  // Never waits: when the queue is full or closed, try_send fails and the packet is dropped, as
  // UDP allows. A slow reader thus cannot stall the connection's receive loop.
  void Push(Packet p) { (void)ch_.try_send(boost::system::error_code{}, std::move(p)); }
  void Close() { ch_.close(); }
  void SetDeadline(net::TimePoint t) {
    // Stored before the cancel, so a reader woken by it finds the new value. The other order could
    // send the reader back to waiting on the old deadline.
    deadline_.store(t.time_since_epoch().count());
    ch_.cancel();  // a pending read re-reads the deadline
  }
  // Waits for the next packet, starting over whenever SetDeadline cancels the wait or the timer
  // fires. The deadline is read afresh each round and checked before the queue, so once it has
  // passed the result is ErrTimeout even if packets are queued.
  Task<Result<Packet>> Pop() {
    for (;;) {
      const net::TimePoint dl{net::TimePoint::duration(deadline_.load())};
      if (dl != net::kNoDeadline && dl != net::TimePoint{} && net::Clock::now() >= dl) co_return Fail(ErrTimeout);
      // Both kNoDeadline and a zero time point mean waiting without limit, so no timer is made.
      if (dl == net::kNoDeadline || dl == net::TimePoint{}) {
        auto [ec, p] = co_await ch_.async_receive(use_nothrow);
        if (!ec) co_return std::move(p);
        // A cancelled wait means that the deadline may have changed, not that the inbox has ended;
        // another error, such as a closed channel, becomes ErrClosed.
        if (ec == boost::asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted)
          continue;
        co_return Fail(ErrClosed);
      }
      asio::steady_timer t(co_await asio::this_coro::executor, dl);
      auto r = co_await (ch_.async_receive(use_nothrow) || t.async_wait(use_nothrow));
      // Index 1 is the timer. The next round compares the clock with the current deadline and
      // returns ErrTimeout, or waits on if the deadline was moved meanwhile.
      if (r.index() == 1) continue;
      auto [ec, p] = std::get<0>(std::move(r));
      if (!ec) co_return std::move(p);
      if (ec == boost::asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) continue;
      co_return Fail(ErrClosed);
    }
  }
  Executor GetExecutor() const { return ex_; }

 private:
  Executor ex_;
  task::Channel<Packet> ch_;
  std::atomic<net::TimePoint::rep> deadline_{net::kNoDeadline.time_since_epoch().count()};
};

// What both ends' associations share: reads from an inbox.
class AssocBase : public packet::EnhancePacketConn {
 public:
  explicit AssocBase(Executor ex) : inbox_(ex) {}
  Executor GetExecutor() const override { return inbox_.GetExecutor(); }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    auto p = co_await inbox_.Pop();
    if (!p) co_return Fail(p.error());
    // A packet larger than the buffer is truncated and its rest is lost: 600 bytes read into a
    // buffer of 512 give n = 512, and the other 88 are not kept for the next read.
    const size_t n = std::min(buf.size(), p->data.size());
    std::copy_n(p->data.begin(), n, buf.begin());
    co_return net::ReadFromResult{n, SocksaddrOf(p->addr).AddrPort()};
  }
  Task<Result<packet::SocksPacket>> WaitReadPacket() override {
    auto p = co_await inbox_.Pop();
    if (!p) co_return Fail(p.error());
    packet::SocksPacket out;
    // At least one byte is asked for, so that an empty UDP packet still gets a buffer; Extend then
    // sets the real length, which may be 0.
    out.buffer = pool::Buffer(std::max<size_t>(p->data.size(), 1));
    out.buffer.Reset();
    std::copy(p->data.begin(), p->data.end(), out.buffer.Free().begin());
    out.buffer.Extend(p->data.size());
    out.from = SocksaddrOf(p->addr);
    co_return out;
  }
  Task<Result<net::LentPacket>> WaitReadFrom() override {
    auto p = co_await WaitReadPacket();
    if (!p) co_return Fail(p.error());
    co_return net::LentPacket{std::move(p->buffer), p->from.AddrPort()};
  }
  Result<> SetReadDeadline(net::TimePoint t) override {
    inbox_.SetDeadline(t);
    return Ok();
  }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }
  void Push(Packet p) { inbox_.Push(std::move(p)); }
  void EndReads() { inbox_.Close(); }

 protected:
  Inbox inbox_;
};

// A stream charged to its client until closed; version 4 reads the
// server's answer before the first byte (fast-open) or before handing it out.
// Its Connect goes at once (in 0-RTT on a resumed connection); payload
// waits until the connection's Authenticate is written: the server holds
// the stream unread until then, so 0-RTT payload could take the whole
// connection window and leave the Authenticate no room to be sent.
class ClientStream final : public net::Conn {
 public:
  ClientStream(quic::StreamPtr s, ClientPtr owner, bool need_response, task::Event authed)
      : s_(std::move(s)), owner_(std::move(owner)), need_response_(need_response), authed_(std::move(authed)) {}
  ~ClientStream() override { (void)Close(); }
  Executor GetExecutor() const override { return s_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (need_response_) {
      // Cleared before the wait, so the answer is looked for once and later reads go straight to
      // the stream.
      need_response_ = false;
      auto ok = co_await CheckResponse();
      if (!ok) co_return Fail(ok.error());
    }
    co_return co_await s_->Read(buf);
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    // Payload is held here until SendAuth sets the event. The event is also set when
    // authentication cannot be sent, so a writer goes on to the stream's own error instead of
    // hanging.
    if (!authed_.IsSet()) co_await authed_.Wait();
    co_return co_await s_->Write(buf);
  }
  // Bypasses the wait in Write. Only the Connect command may go this way, ahead of the
  // Authenticate.
  Task<Result<size_t>> WriteConnect(net::ConstBytes buf) { return s_->Write(buf); }
  Result<> Close() override {
    // The exchange lets one caller through. The destructor calls Close again after an explicit
    // one, and a second Release would lower the client's count for a stream that it no longer
    // counts.
    if (closed_.exchange(true)) return Ok();
    auto r = s_->Close();
    std::lock_guard lk(mu_);
    if (owner_) owner_->Release();
    // Drops the stream's hold on the Client, which may be the last one; this is why CheckResponse
    // reads its timeout from owner_ first and calls Close only afterwards.
    owner_.reset();
    return r;
  }
  Result<> CloseWrite() override { return s_->CloseWrite(); }
  net::Addr LocalAddr() const override { return s_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return s_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return s_->SetWriteDeadline(t); }
  Conn* Upstream() const override { return s_.get(); }

  // Reads the version 4 answer under request_timeout, where 0 means no limit. The deadline is
  // lifted afterwards so that it does not cut off later payload reads. A failed read or a refusal
  // closes the stream, which also gives back its charge.
  Task<Result<>> CheckResponse() {
    const auto timeout = owner_ ? owner_->Option().request_timeout : std::chrono::milliseconds(0);
    if (timeout.count() > 0) (void)s_->SetReadDeadline(net::Clock::now() + timeout);
    auto r = co_await ReadResponse(*s_);
    (void)s_->SetReadDeadline(net::kNoDeadline);
    if (!r) {
      (void)Close();
      co_return Fail(r.error());
    }
    if (!*r) {
      (void)Close();
      co_return Fail(ErrConnectFailed);
    }
    co_return Ok();
  }

 private:
  quic::StreamPtr s_;
  std::mutex mu_;
  ClientPtr owner_;
  bool need_response_;
  task::Event authed_;
  std::atomic<bool> closed_{false};
};

// Tells errors that doom the whole connection from those of a single stream or packet. Report
// closes the shared connection only for the former, since that ends every other stream on it too.
bool NetworkKind(const Error& e) {
  return e.Is(quic::ErrPeerClosed) || e.Is(quic::ErrIdleTimeout) || e.Is(quic::ErrLocallyClosed) ||
         e.Is(quic::ErrStatelessReset) || e.Is(quic::ErrHandshakeTimeout) || e.Errno() != 0;
}

}  // namespace

// Derives the token from the TLS session itself: the raw UUID bytes are the exporter's label and
// the password its context. Both ends compute the same value without the password crossing the
// wire, and a token from one session does not fit another.
Result<Token> GenToken(quic::Connection& c, const Uuid& uuid, std::string_view password) {
  auto st = c.TlsState();
  // The exporter is absent until the handshake has come far enough, which is why SendAuth waits
  // for HandshakeComplete before calling this.
  if (!st.ExportKeyingMaterial) return Failf("tuic: the TLS session exports no keying material yet");
  std::string_view label(reinterpret_cast<const char*>(uuid.bytes.data()), uuid.bytes.size());
  auto m = st.ExportKeyingMaterial(
      label, std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()), Token{}.size());
  if (!m) return Fail(m.error().Wrap("tuic token"));
  Token t;
  std::memcpy(t.data(), m->data(), t.size());
  return t;
}

// --- client ---------------------------------------------------------------

class Client::Assoc final : public AssocBase {
 public:
  // Takes over a charge already made by ListenPacket; Close gives it back. The association owns
  // the Client, while the Client's map holds only a weak pointer, so the two do not keep each
  // other alive.
  Assoc(Executor ex, ClientPtr owner, quic::ConnectionPtr c, uint32_t id)
      : AssocBase(ex), owner_(std::move(owner)), conn_(std::move(c)), id_(id) {}
  ~Assoc() override { (void)Close(); }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    if (closed_) co_return Fail(ErrClosed);
    const auto& o = owner_->Option();
    Packet p;
    p.version = o.version;
    p.assoc_id = id_;
    p.pkt_id = RandomU16();
    p.addr = socks5::AddrFromStdAddrPort(to.Unmapped());
    p.data.assign(buf.begin(), buf.end());
    auto r = co_await SendPacket(*conn_, std::move(p), o.udp_relay_mode, o.max_udp_relay_packet_size);
    if (!r) {
      // Lets the client drop the connection if the error concerns it as a whole, so that the next
      // request dials anew. A packet merely too large, with no errno set, leaves the connection
      // up.
      owner_->Report(conn_, r.error());
      co_return Fail(r.error());
    }
    co_return buf.size();
  }
  Result<> Close() override {
    // Runs once, whether called by the owner or by the destructor; otherwise the charge would be
    // given back twice.
    if (closed_.exchange(true)) return Ok();
    inbox_.Close();
    // Spawned because Close cannot wait. Dissociate is static and gets its own copies, as this
    // object may be destroyed before the command is written.
    task::Spawn(conn_->GetExecutor(), Dissociate(conn_, owner_->Option().version, id_), "tuic dissociate");
    owner_->Unregister(id_);
    owner_->Release();
    return Ok();
  }
  net::Addr LocalAddr() const override { return net::Addr::Udp(conn_->LocalAddr()); }
  void Deliver(Packet p) {
    // Version 5 packets may come in pieces: Feed yields a packet only when it is whole, and until
    // then nothing reaches the reader. The push happens after the lock is released.
    if (p.version == kVersion5) {
      std::optional<Packet> whole;
      {
        std::lock_guard lk(mu_);
        whole = defrag_.Feed(std::move(p), Clock::now());
      }
      if (whole) Push(std::move(*whole));
      return;
    }
    Push(std::move(p));
  }

 private:
  static Task<void> Dissociate(quic::ConnectionPtr c, uint8_t version, uint32_t id) {
    std::vector<std::byte> b;
    AppendDissociate(b, version, id);
    // Best effort: a failure here is dropped, since the association is already closed on this
    // side.
    auto s = co_await c->OpenUniStream();
    if (!s) co_return;
    auto w = co_await (*s)->Write(b);
    if (w) (void)(*s)->CloseWrite();
  }

  ClientPtr owner_;
  quic::ConnectionPtr conn_;
  uint32_t id_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  v5::Defragger defrag_;
};

Client::Client(ClientOption o, bool udp, DialFunc dial) : opt_(std::move(o)), udp_(udp), dial_(std::move(dial)) {
  log::Debugln("New TuicV%d Client at %p", int(opt_.version), static_cast<const void*>(this));
}

Client::~Client() {
  log::Debugln("Close TuicV%d Client at %p", int(opt_.version), static_cast<const void*>(this));
  quic::ConnectionPtr c;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock but closed after it, so the connection's close does not run with
    // mu_ held.
    c = std::move(conn_);
  }
  if (c) (void)c->CloseWithError(kCloseClientGone, ErrClientClosed.text);
}

bool Client::HasConnection() const {
  std::lock_guard lk(mu_);
  return conn_ != nullptr;
}

// Returns the current connection or dials one, with one dial at a time. If A dials while B and C
// wait and the dial fails, A gets the error, and B or C, whichever takes the lock first, dials
// next while the other waits again.
Task<Result<quic::ConnectionPtr>> Client::GetConn(task::Context ctx) {
  for (;;) {
    std::shared_ptr<task::Event> wait, mine;
    {
      std::lock_guard lk(mu_);
      if (conn_) co_return conn_;
      if (dialing_) {
        wait = dialing_;
      } else {
        dialing_ = std::make_shared<task::Event>();
        mine = dialing_;
      }
    }
    if (wait) {
      co_await wait->Wait();
      continue;
    }
    auto c = co_await dial_(ctx);
    task::Event authed;
    {
      std::lock_guard lk(mu_);
      // The slot is freed and the connection published under one lock, and only then are the
      // waiters woken. They find either a connection or a free slot, never a finished dial still
      // marked as running.
      dialing_.reset();
      if (c) {
        conn_ = *c;
        // Kept in step with conn_, so that DialContext can pair a stream with the event of its own
        // connection.
        conn_authed_ = authed;
      }
    }
    mine->Set();
    if (!c) co_return Fail(c.error());
    // The background tasks get a weak pointer only. With a strong one the Client would live as
    // long as its connection, and its destructor, which closes that connection, could not run.
    std::weak_ptr<Client> weak = weak_from_this();
    auto ex = (*c)->GetExecutor();
    task::Spawn(ex, SendAuth(weak, *c, authed), "tuic auth");
    task::Spawn(ex, ReadDatagrams(weak, *c), "tuic datagrams");
    if (udp_ && opt_.udp_relay_mode == UdpRelayMode::kOverStreams) task::Spawn(ex, ReadUniStreams(weak, *c), "tuic uni");
    co_return *c;
  }
}

Task<void> Client::SendAuth(std::weak_ptr<Client> weak, quic::ConnectionPtr c, task::Event sent) {
  // Every way out releases the streams' payload (a failed connection
  // fails their writes).
  struct Release {
    task::Event e;
    ~Release() { e.Set(); }
  } release{sent};
  auto self = weak.lock();
  if (!self) co_return;
  Authenticate a;
  a.version = self->opt_.version;
  if (a.version == kVersion5) {
    a.uuid = self->opt_.uuid;
    std::string password = self->opt_.password;
    // Let go before the wait for the handshake, so that this task does not keep an abandoned
    // Client alive. Version, UUID and password have been copied by now.
    self.reset();
    // The keying material exists once the server's Finished is in; with
    // 0-RTT the streams go ahead and the server holds them until then.
    auto done = co_await c->HandshakeComplete();
    Result<Token> t = done ? GenToken(*c, a.uuid, password) : Result<Token>(Fail(done.error()));
    if (!t) {
      // Without a token the server would never accept this connection, so it is dropped and the
      // next request dials a new one.
      if (auto me = weak.lock()) me->ForceClose(c, t.error().Message());
      co_return;
    }
    a.token = *t;
  } else {
    a.token = self->opt_.token;
  }
  self.reset();
  std::vector<std::byte> b;
  AppendAuthenticate(b, a);
  auto s = co_await c->OpenUniStream();
  if (s) {
    auto w = co_await (*s)->Write(b);
    if (w) (void)(*s)->CloseWrite();
  }
  // Set here and not left to the guard, because this coroutine stays until the connection ends,
  // and payload would be held all that time. It is set even if the write failed.
  sent.Set();
  // The connection's end, whatever the cause, sends the next request to a
  // new one.
  auto gone = co_await c->Done();
  log::Debugln("[TUIC] connection to %s ended: %s", c->RemoteAddr().String(), gone.Message());
  if (auto me = weak.lock()) me->ForceClose(c, gone.Message());
}

Task<void> Client::ReadDatagrams(std::weak_ptr<Client> weak, quic::ConnectionPtr c) {
  for (;;) {
    // Datagrams are taken off the connection even when this client does not use them for UDP;
    // those are simply skipped. The strong pointer is taken after the wait and dropped at the end
    // of each round.
    auto d = co_await c->ReceiveDatagram();
    if (!d) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    if (!self->udp_ || self->opt_.udp_relay_mode != UdpRelayMode::kOverDatagrams) continue;
    auto p = ParsePacket(d->Content());
    if (p && p->version == self->opt_.version) self->Deliver(std::move(*p));
  }
}

Task<void> Client::ReadUniStreams(std::weak_ptr<Client> weak, quic::ConnectionPtr c) {
  for (;;) {
    auto s = co_await c->AcceptUniStream();
    if (!s) co_return;
    // Streams are read one after another. One that fails or exceeds the cap is skipped, while an
    // error from AcceptUniStream ends the loop.
    auto body = co_await ReadAll(**s, kMaxUniCommand);
    (*s)->CancelRead(0);
    auto self = weak.lock();
    if (!self) co_return;
    if (!body) continue;
    auto p = ParsePacket(*body);
    if (p && p->version == self->opt_.version) self->Deliver(std::move(*p));
  }
}

void Client::Deliver(Packet p) {
  // Declared outside the locked block on purpose. If this turns out to be the last reference,
  // ~Assoc calls Unregister, which takes mu_ again and would deadlock if the lock were still held.
  std::shared_ptr<Assoc> a;
  {
    std::lock_guard lk(mu_);
    auto it = assocs_.find(p.assoc_id);
    if (it != assocs_.end()) a = it->second.lock();
  }
  if (a) a->Deliver(std::move(p));
}

void Client::Report(const quic::ConnectionPtr& c, const Error& err) {
  if (NetworkKind(err)) ForceClose(c, err.Message());
}

// Drops the current connection and ends the reads of its associations. A null `c` means whichever
// connection is current.
void Client::ForceClose(const quic::ConnectionPtr& c, std::string_view reason) {
  // Collected under the lock but used and released after it: destroying the last reference to an
  // Assoc leads back into Unregister and mu_.
  std::vector<std::shared_ptr<Assoc>> ends;
  {
    std::lock_guard lk(mu_);
    // A late report about an old connection must not take down the one that has since replaced it.
    if (c && c != conn_) return;
    if (conn_) {
      (void)conn_->CloseWithError(kCloseClientGone, reason);
      conn_.reset();
    }
    for (auto& [id, w] : assocs_)
      if (auto a = w.lock()) ends.push_back(std::move(a));
    assocs_.clear();
  }
  // Their reads end; the owners close them.
  for (auto& a : ends) a->EndReads();
}

// Counts first and takes it back on refusal, so that concurrent callers cannot slip past the limit
// together. The new total must stay below max_open_streams: with a limit of 100 the 99th charge
// passes and the 100th is refused.
bool Client::Charge() {
  if (open_.fetch_add(1) + 1 >= opt_.max_open_streams) {
    open_.fetch_sub(1);
    return false;
  }
  return true;
}

// The last release after Close shuts the connection. Must not be called with mu_ held, since
// ForceClose locks it.
void Client::Release() {
  if (open_.fetch_sub(1) - 1 <= 0 && closed_.load()) ForceClose(nullptr, ErrClientClosed.text);
}

void Client::Unregister(uint32_t id) {
  std::lock_guard lk(mu_);
  assocs_.erase(id);
}

void Client::Close() {
  // Stored before the count is read, while Release lowers the count before reading the flag. At
  // least one of the two therefore sees the other and shuts the connection; if both do, the second
  // finds nothing left to close.
  closed_.store(true);
  if (open_.load() <= 0) ForceClose(nullptr, ErrClientClosed.text);
}

Task<Result<net::ConnPtr>> Client::DialContext(task::Context ctx, const Address& dst) {
  auto c = co_await GetConn(ctx);
  if (!c) co_return Fail(c.error());
  if (!Charge()) co_return Fail(ErrTooManyOpenStreams);
  auto s = co_await (*c)->OpenStream();
  if (!s) {
    // No ClientStream exists yet to give the charge back, so it is done by hand. From its
    // construction on, its Close does so.
    Release();
    Report(*c, s.error());
    co_return Fail(s.error());
  }
  task::Event authed;
  {
    std::lock_guard lk(mu_);
    if (conn_ == *c)
      authed = conn_authed_;
    else
      authed.Set();  // a connection already replaced: its writes fail
  }
  // The answer is put off to the first read only for version 4 with fast-open. Without fast-open
  // it is checked below before the stream is returned, so it is read once either way.
  auto conn = std::make_shared<ClientStream>(*s, shared_from_this(),
                                             opt_.version == kVersion4 && opt_.fast_open, authed);
  std::vector<std::byte> b;
  AppendConnect(b, opt_.version, dst);
  auto w = co_await conn->WriteConnect(b);
  if (!w) {
    (void)conn->Close();
    Report(*c, w.error());
    co_return Fail(w.error());
  }
  if (opt_.version == kVersion4 && !opt_.fast_open) {
    auto ok = co_await conn->CheckResponse();
    if (!ok) co_return Fail(ok.error());
  }
  co_return conn;
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(task::Context ctx) {
  auto c = co_await GetConn(ctx);
  if (!c) co_return Fail(c.error());
  if (!Charge()) co_return Fail(ErrTooManyOpenStreams);
  // The association's inbox runs on the caller's executor, not on the connection's.
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<Assoc> a;
  {
    std::lock_guard lk(mu_);
    uint32_t id;
    // Draws until the id is unused, under the same lock that registers it, so two callers cannot
    // get the same one. Version 5 ids range from 0 to 65534; version 4 uses 32 bits.
    do {
      id = opt_.version == kVersion5 ? RandomU16() % 65535 : RandomU32();
    } while (assocs_.count(id));
    a = std::make_shared<Assoc>(ex, shared_from_this(), *c, id);
    assocs_[id] = a;
  }
  co_return a;
}

// --- pool -----------------------------------------------------------------

ClientPtr PoolClient::Make(bool udp) {
  // The `udp` flag picks the list and also tells the Client whether to deliver incoming packets,
  // so a client from one list does not serve the other's purpose.
  auto c = std::make_shared<Client>(opt_, udp, dial_);
  c->SetLastVisited(now());
  std::lock_guard lk(mu_);
  (udp ? udp_ : tcp_).push_front(c);
  return c;
}

// Picks the client with the fewest open streams and weeds out idle ones on the way. Ties go to the
// one nearer the front: loads of 3, 1, 1 choose the second. Null means that the pool is closed.
ClientPtr PoolClient::Choose(bool udp) {
  ClientPtr best;
  std::vector<ClientPtr> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return nullptr;
    auto& l = udp ? udp_ : tcp_;
    for (auto& c : l)
      if (!best || c->OpenStreams() < best->OpenStreams()) best = c;
    const auto t = now();
    for (auto it = l.begin(); it != l.end();) {
      auto& c = *it;
      // The chosen client is exempt, since it is about to be used. Others go only if they have no
      // open streams and their last visit lies further back than idle_limit.
      if (c != best && c->OpenStreams() == 0 && t - c->LastVisited() > idle_limit) {
        idle.push_back(c);
        it = l.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed after the pool's lock is released, because closing a client can shut its connection.
  for (auto& c : idle) c->Close();
  if (!best) return Make(udp);
  best->SetLastVisited(now());
  return best;
}

size_t PoolClient::Clients(bool udp) const {
  std::lock_guard lk(mu_);
  return (udp ? udp_ : tcp_).size();
}

void PoolClient::Close() {
  std::list<ClientPtr> all;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    all.splice(all.end(), tcp_);
    all.splice(all.end(), udp_);
  }
  // Clients with open streams keep their connection until the last of them is released; the rest
  // shut theirs at once.
  for (auto& c : all) c->Close();
}

namespace {

// A client whose first dial failed holds nothing: drop it from the pool.
void Forget(std::mutex& mu, std::list<ClientPtr>& l, const ClientPtr& c) {
  // A client that still has a connection stays in the pool: its request failed for another reason,
  // and the connection can serve the next one.
  if (c->HasConnection()) return;
  std::lock_guard lk(mu);
  l.remove(c);
}

}  // namespace

Task<Result<net::ConnPtr>> PoolClient::DialContext(task::Context ctx, const Address& dst) {
  auto c = Choose(false);
  if (!c) co_return Fail(ErrClientClosed);
  auto r = co_await c->DialContext(ctx, dst);
  // Choose gave the least loaded client, so a refusal there calls for another connection. One new
  // client is tried, and its result is final.
  if (!r && r.error().Is(ErrTooManyOpenStreams)) {
    c = Make(false);
    r = co_await c->DialContext(ctx, dst);
  }
  if (!r && c->OpenStreams() == 0) Forget(mu_, tcp_, c);
  co_return r;
}

Task<Result<net::PacketConnPtr>> PoolClient::ListenPacket(task::Context ctx) {
  auto c = Choose(true);
  if (!c) co_return Fail(ErrClientClosed);
  auto r = co_await c->ListenPacket(ctx);
  if (!r && r.error().Is(ErrTooManyOpenStreams)) {
    c = Make(true);
    r = co_await c->ListenPacket(ctx);
  }
  if (!r && c->OpenStreams() == 0) Forget(mu_, udp_, c);
  co_return r;
}

// --- server ---------------------------------------------------------------

namespace {

class ServerConn;

// The server's end of one UDP association, made by ServerConn::OnPacket and handed to handle_udp.
// Packets from the client enter through Arrived; WriteTo sends replies back with the sender's
// address.
class ServerAssoc final : public AssocBase {
 public:
  ServerAssoc(Executor ex, quic::ConnectionPtr c, uint8_t version, uint32_t id, int64_t max)
      : AssocBase(ex), conn_(std::move(c)), version_(version), id_(id), max_(max) {}
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& from) override {
    if (closed_) co_return Fail(ErrClosed);
    Packet p;
    p.version = version_;
    p.assoc_id = id_;
    p.pkt_id = RandomU16();
    p.addr = socks5::AddrFromStdAddrPort(from.Unmapped());
    p.data.assign(buf.begin(), buf.end());
    // Replies use the mode of the client's latest packet, so a client that switches from datagrams
    // to streams gets its next answers over streams.
    const auto mode = static_cast<UdpRelayMode>(mode_.load());
    auto r = co_await SendPacket(*conn_, std::move(p), mode, max_);
    if (!r) co_return Fail(r.error());
    co_return buf.size();
  }
  // Only marks the association and ends its reads. The entry stays in ServerConn's map until a
  // later packet with the same id, a Dissociate or Finish removes it.
  Result<> Close() override {
    closed_ = true;
    inbox_.Close();
    return Ok();
  }
  bool Closed() const { return closed_; }
  net::Addr LocalAddr() const override { return net::Addr::Udp(conn_->LocalAddr()); }
  void Arrived(Packet p, UdpRelayMode mode) {
    mode_.store(static_cast<uint8_t>(mode));
    if (version_ == kVersion5) {
      auto whole = defrag_.Feed(std::move(p), Clock::now());  // on the connection's executor only
      if (whole) Push(std::move(*whole));
      return;
    }
    Push(std::move(p));
  }

 private:
  quic::ConnectionPtr conn_;
  uint8_t version_;
  uint32_t id_;
  int64_t max_;
  std::atomic<bool> closed_{false};
  std::atomic<uint8_t> mode_{static_cast<uint8_t>(UdpRelayMode::kOverDatagrams)};
  v5::Defragger defrag_;
};

// One accepted connection; all of it runs on the connection's executor.
class ServerConn : public std::enable_shared_from_this<ServerConn> {
 public:
  ServerConn(ServerPtr server, quic::ConnectionPtr c) : server_(std::move(server)), conn_(std::move(c)) {}

  void Start() {
    auto ex = conn_->GetExecutor();
    auto self = shared_from_this();
    if (Opt().strangers) {
      // The callback holds the connection weakly, so that waiting among the strangers does not
      // keep it alive.
      std::weak_ptr<quic::Connection> weak = conn_;
      held_ = Opt().strangers->Admit(conn_->RemoteAddr(), [weak] {
        if (auto c = weak.lock()) (void)c->CloseWithError(kCloseAuthTimeout, kReasonAuthTimeout);
      });
    }
    // Each task holds a strong pointer to this object, and these pointers are what keeps it alive
    // once Serve has let go of its own.
    task::Spawn(ex, AcceptBidi(self), "tuic server streams");
    task::Spawn(ex, AcceptUni(self), "tuic server uni");
    task::Spawn(ex, Datagrams(self), "tuic server datagrams");
    task::Spawn(ex, AuthTimer(self), "tuic server auth timer");
  }

 private:
  const ServerOption& Opt() const { return server_->Option(); }
  // A version is served only if the options hold credentials for it: tokens for version 4, users
  // for version 5.
  bool Serves(uint8_t v) const {
    return (v == kVersion4 && !Opt().tokens.empty()) || (v == kVersion5 && !Opt().users.empty());
  }

  // The decision is taken once: the first Authenticate, or the timer.
  void Decide(bool ok, uint8_t version, std::string user) {
    if (decided_) return;
    decided_ = true;
    if (!ok) {
      (void)conn_->CloseWithError(kCloseAuthFailed, kReasonAuthFailed);
    } else {
      // A client's connection: it leaves the strangers at once, and only
      // now gets a congestion controller (a stranger's would be state for
      // nothing).
      held_.Leave();
      version_ = version;
      user_ = std::move(user);
      ok_ = true;
      SetCongestionController(*conn_, Opt().congestion_controller, Opt().cwnd, Opt().bbr_profile);
    }
    // Comes last, so that the coroutines woken in Authed find ok_, version_ and user_ already
    // filled in.
    auth_.Set();
  }

  // Waits for the decision; true when this version's client authenticated.
  Task<bool> Authed(uint8_t version) {
    co_await auth_.Wait();
    co_return ok_ && version == version_;
  }

  static Task<void> AuthTimer(std::shared_ptr<ServerConn> self) {
    asio::steady_timer t(co_await asio::this_coro::executor, self->Opt().auth_timeout);
    auto done = self->conn_->Done();
    auto r = co_await (t.async_wait(use_nothrow) || std::move(done));
    if (r.index() != 0 || self->decided_) {
      self->Finish();
      co_return;
    }
    // Marked before the close, so that an Authenticate arriving late is ignored by Decide. ok_
    // stays false, and setting the event makes everything waiting in Authed give up.
    self->decided_ = true;
    (void)self->conn_->CloseWithError(kCloseAuthTimeout, kReasonAuthTimeout);
    self->auth_.Set();
    (void)co_await self->conn_->Done();
    self->Finish();
  }

  // The connection is gone: its associations end.
  void Finish() {
    held_.Leave();
    // Wakes commands still waiting for a decision. They see ok_ as false and end, instead of
    // holding this object forever.
    if (!auth_.IsSet()) auth_.Set();
    for (auto& [id, a] : assocs_) (void)a->Close();
    assocs_.clear();
  }

  static Task<void> AcceptBidi(std::shared_ptr<ServerConn> self) {
    for (;;) {
      auto s = co_await self->conn_->AcceptStream();
      if (!s) co_return;
      task::Spawn(self->conn_->GetExecutor(), ServeStream(self, *s), "tuic server stream");
    }
  }

  static void Reset(quic::Stream& s) {
    s.CancelWrite(0);
    s.CancelRead(0);
    (void)s.Close();
  }

  static Task<void> ServeStream(std::shared_ptr<ServerConn> self, quic::StreamPtr s) {
    // The version byte first: a stream of a version not served is reset.
    auto dst = co_await ReadVersionThenConnect(self, *s);
    if (!dst) {
      Reset(*s);
      co_return;
    }
    const uint8_t v = dst->first;
    const bool ok = co_await self->Authed(v);
    if (!ok) {
      (void)s->Close();
      co_return;
    }
    if (v == kVersion4) {
      std::vector<std::byte> resp;
      // Success is reported before handle_tcp is called, so it says that the request was accepted,
      // not that the destination was reached.
      AppendResponse(resp, true);
      auto w = co_await s->Write(resp);
      if (!w) {
        (void)s->Close();
        co_return;
      }
    }
    if (self->Opt().handle_tcp)
      self->Opt().handle_tcp(s, std::move(dst->second), self->user_);
    else
      (void)s->Close();
  }

  static Task<Result<std::pair<uint8_t, Address>>> ReadVersionThenConnect(std::shared_ptr<ServerConn> self,
                                                                          quic::Stream& s) {
    // Peek at the version through a one-byte read, then the rest of Connect.
    class Replay final : public net::Conn {
     public:
      Replay(quic::Stream& s, std::byte b) : s_(s), b_(b) {}
      Executor GetExecutor() const override { return s_.GetExecutor(); }
      Task<Result<size_t>> Read(net::MutableBytes buf) override {
        if (!used_) {
          used_ = true;
          buf[0] = b_;
          co_return size_t(1);
        }
        co_return co_await s_.Read(buf);
      }
      Task<Result<size_t>> Write(net::ConstBytes) override { co_return Fail(ErrNotSupported); }
      Result<> Close() override { return Ok(); }
      net::Addr LocalAddr() const override { return s_.LocalAddr(); }
      net::Addr RemoteAddr() const override { return s_.RemoteAddr(); }
      Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
      Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

     private:
      quic::Stream& s_;
      std::byte b_;
      bool used_ = false;
    };
    std::array<std::byte, 1> v{};
    NIMBRA_CO_TRY_VOID(co_await net::ReadFull(s, v));
    const uint8_t version = static_cast<uint8_t>(v[0]);
    // Refused after a single byte, so that no more is awaited from a peer whose version has no
    // credentials configured.
    if (!self->Serves(version)) co_return Fail(ErrBadVersion);
    Replay r(s, v[0]);
    auto a = co_await ReadConnect(r, version);
    if (!a) co_return Fail(a.error());
    co_return std::make_pair(version, std::move(*a));
  }

  static Task<void> AcceptUni(std::shared_ptr<ServerConn> self) {
    for (;;) {
      auto s = co_await self->conn_->AcceptUniStream();
      if (!s) co_return;
      // Each stream gets its own coroutine: a Packet or Dissociate may wait for the decision, and
      // the Authenticate that brings it must still be accepted meanwhile.
      task::Spawn(self->conn_->GetExecutor(), ServeUni(self, *s), "tuic server uni stream");
    }
  }

  static Task<void> ServeUni(std::shared_ptr<ServerConn> self, quic::StreamPtr s) {
    auto body = co_await ReadAll(*s, kMaxUniCommand);
    s->CancelRead(0);
    if (!body) co_return;
    auto h = ParseHead(*body);
    if (!h || !self->Serves(h->version)) co_return;
    switch (h->type) {
      case kAuthenticate: self->Authenticate(*body); break;
      case kPacket: {
        auto p = ParsePacket(*body);
        if (p) co_await self->OnPacket(std::move(*p), UdpRelayMode::kOverStreams);
        break;
      }
      case kDissociate: {
        auto id = ParseDissociate(*body);
        if (!id || !co_await self->Authed(h->version)) break;
        // Looked up after the wait, not before: other coroutines may change the map while this one
        // is suspended. No suspension follows until the entry is erased.
        auto it = self->assocs_.find(*id);
        if (it != self->assocs_.end()) {
          (void)it->second->Close();
          self->assocs_.erase(it);
        }
        break;
      }
      default: break;
    }
  }

  void Authenticate(std::span<const std::byte> body) {
    auto a = ParseAuthenticate(body);
    // A malformed Authenticate decides nothing; the timer keeps running, and a later well-formed
    // one still counts.
    if (!a) return;
    if (a->version == kVersion4) {
      bool good = false;
      // Goes through all tokens without stopping at a match, and CRYPTO_memcmp takes the same time
      // wherever the bytes differ, so timing does not show how close a guess came.
      for (const auto& t : Opt().tokens) good |= CRYPTO_memcmp(t.data(), a->token.data(), t.size()) == 0;
      Decide(good, kVersion4, "");
      return;
    }
    auto it = Opt().users.find(a->uuid.bytes);
    bool good = false;
    // An unknown UUID, a token that cannot be derived and a wrong token all end the same way, with
    // a refusal that closes the connection.
    if (it != Opt().users.end()) {
      auto t = GenToken(*conn_, a->uuid, it->second);
      good = t && CRYPTO_memcmp(t->data(), a->token.data(), t->size()) == 0;
    }
    Decide(good, kVersion5, a->uuid.String());
  }

  static Task<void> Datagrams(std::shared_ptr<ServerConn> self) {
    for (;;) {
      auto d = co_await self->conn_->ReceiveDatagram();
      if (!d) co_return;
      auto h = ParseHead(d->Content());
      // Judged by the head alone, so that datagrams which are no Packet or of a version not served
      // cost neither a full parse nor a coroutine.
      if (!h || h->type != kPacket || !self->Serves(h->version)) continue;
      auto p = ParsePacket(d->Content());
      if (p) task::Spawn(self->conn_->GetExecutor(), Handle(self, std::move(*p)), "tuic server packet");
    }
  }

  static Task<void> Handle(std::shared_ptr<ServerConn> self, Packet p) {
    co_await self->OnPacket(std::move(p), UdpRelayMode::kOverDatagrams);
  }

  Task<void> OnPacket(Packet p, UdpRelayMode mode) {
    const uint8_t v = p.version;
    if (!co_await Authed(v)) co_return;
    auto it = assocs_.find(p.assoc_id);
    // A handler that closed its association does not block the id: the stale entry goes, and this
    // packet starts a new association.
    if (it != assocs_.end() && it->second->Closed()) {
      assocs_.erase(it);
      it = assocs_.end();
    }
    if (it == assocs_.end()) {
      // Past the limit a packet for a new id is dropped silently, while existing associations
      // carry on. With 1024 entries held, the 1025th id gets nothing.
      if (assocs_.size() >= kMaxServerAssocs || !Opt().handle_udp) co_return;
      auto a = std::make_shared<ServerAssoc>(conn_->GetExecutor(), conn_, v, p.assoc_id,
                                             Opt().max_udp_relay_packet_size);
      it = assocs_.emplace(p.assoc_id, a).first;
      // The handler gets the association before the first packet is pushed. The packet is not lost
      // if the handler reads later, since the inbox queues it.
      Opt().handle_udp(a, user_);
    }
    it->second->Arrived(std::move(p), mode);
  }

  ServerPtr server_;
  quic::ConnectionPtr conn_;
  task::Event auth_;
  bool decided_ = false;
  bool ok_ = false;
  uint8_t version_ = 0;
  std::string user_;
  std::map<uint32_t, std::shared_ptr<ServerAssoc>> assocs_;
  net::Pending held_;
};

}  // namespace

Task<Result<>> Server::Serve() {
  for (;;) {
    auto c = co_await listener_->Accept();
    if (!c) co_return Fail(c.error());
    if ((*c)->UsedEarlyData())
      log::Debugln("[TUIC] %s resumed its session and sent 0-RTT data", (*c)->RemoteAddr().String());
    // Needs this Server to be owned by a shared_ptr. Each connection holds one too, so the Server
    // and its options outlive Serve for as long as connections remain.
    std::make_shared<ServerConn>(shared_from_this(), *c)->Start();
  }
}

// Closes the listener only; nothing here touches connections already accepted.
Result<> Server::Close() { return listener_->Close(); }

}  // namespace nimbra::tuic

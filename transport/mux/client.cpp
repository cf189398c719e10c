/*
 * Carries many streams over a few shared connections, for both ends of the link. On the client,
 * each request for a stream either reuses a pooled session or dials one: it sends the request
 * header, adds padding if configured, builds the session and may settle a send rate before the
 * session joins the pool. On the server, the same header is read first, then a matching session is
 * built and each accepted stream is served by its own coroutine, which passes it to the handler.
 * The pool, the count of dials under way and the event that announces their end share one lock,
 * which is released before any co_await.
 */
#include "transport/mux/client.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/net/handshake.h"
#include "common/task/spawn.h"

namespace nimbra::mux {

namespace {

// The smux and yamux sessions of session.h.
class FramedSession final : public MuxSession {
 public:
  explicit FramedSession(SessionPtr s) : s_(std::move(s)) {}
  ~FramedSession() override = default;
  Result<net::ConnPtr> Open() override {
    auto st = s_->Open();
    if (!st) return Fail(st.error());
    return net::ConnPtr(std::move(*st));
  }
  Task<Result<net::ConnPtr>> Accept() override {
    auto st = co_await s_->Accept();
    if (!st) co_return Fail(st.error());
    co_return net::ConnPtr(std::move(*st));
  }
  size_t NumStreams() const override { return s_->NumStreams(); }
  bool CanTakeNewRequest() const override { return s_->CanTakeNewRequest(); }
  bool IsClosed() const override { return s_->IsClosed(); }
  void Close() override { s_->Close(); }

 private:
  SessionPtr s_;
};

}  // namespace

// Takes ownership of conn, so a caller that needs the connection afterwards, to close it on
// failure for instance, keeps its own pointer first.
Result<MuxSessionPtr> NewMuxSession(net::ConnPtr conn, uint8_t protocol, bool client) {
  SessionConfig cfg;
  cfg.client = client;
  switch (protocol) {
    case kProtocolSmux:
      cfg.framing = Framing::kSmuxV1;
      break;
    case kProtocolYamux:
      cfg.framing = Framing::kYamux;
      break;
    case kProtocolH2Mux:
      return NewH2MuxSession(std::move(conn), client);
    default:
      return Fail(Error(ErrUnknownProtocol, "unknown protocol: " + std::to_string(protocol)));
  }
  return MuxSessionPtr(std::make_shared<FramedSession>(Session::New(std::move(conn), cfg)));
}

// --- client --------------------------------------------------------------------

Result<std::shared_ptr<Client>> Client::New(ClientOptions o) {
  NIMBRA_TRY(auto protocol, ParseProtocol(o.protocol));
  if (o.max_streams == 0 && o.max_connections == 0 && o.min_streams == 0) o.min_streams = 8;
  return std::shared_ptr<Client>(new Client(std::move(o), protocol));
}

size_t Client::NumSessions() const {
  std::lock_guard l(mu_);
  return sessions_.size();
}

void Client::Reset() {
  std::vector<MuxSessionPtr> all;
  {
    std::lock_guard l(mu_);
    // Takes the list out under the lock so that the sessions are closed without holding mu_.
    all.swap(sessions_);
  }
  for (auto& s : all) s->Close();
}

Task<Result<MuxSessionPtr>> Client::NewSession(task::Context ctx) {
  auto [dctx, cancel] = task::Context::WithTimeout(ctx, o_.timeout);
  auto c = co_await o_.dial(dctx);
  cancel();
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = std::move(*c);
  Request req;
  req.version = o_.padding ? kVersion1 : kVersion0;
  req.protocol = protocol_;
  req.padding = o_.padding;
  auto head = EncodeRequest(req);
  auto w = co_await conn->Write(head.Content());
  if (!w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  // Wrapped only after the header has gone out: the server reads the header bare and learns from
  // it whether padding follows.
  if (o_.padding) conn = NewPaddingConn(std::move(conn));
  auto raw = conn;
  auto s = NewMuxSession(std::move(conn), protocol_, true);
  if (!s) {
    (void)raw->Close();
    co_return Fail(s.error());
  }
  if (o_.brutal) {
    // The server learns our receive rate and answers with its own, which
    // caps what we send.
    auto st = (*s)->Open();
    Result<uint64_t> server_rx = Fail(ErrSessionClosed);
    if (st) {
      auto bc = NewClientStreamConn(*st, packet::Socksaddr::Domain(std::string(kBrutalExchangeDomain), 0));
      auto [bctx, bcancel] = task::Context::WithTimeout(ctx, o_.timeout);
      // When the timeout passes, closing the stream is what ends an exchange still waiting on the
      // server.
      auto reg = bctx.AfterFunc([bc] { (void)bc->Close(); });
      auto wr = co_await WriteBrutalRequest(*bc, o_.brutal_receive_bps);
      // Reads from the bare stream, not through bc, because the server writes this answer straight
      // to its stream without the wrapper it gives ordinary ones.
      if (!wr) server_rx = Fail(wr.error());
      else server_rx = co_await ReadBrutalResponse(**st);
      bcancel();
      (void)bc->Close();
    } else {
      server_rx = Fail(st.error());
    }
    Result<> applied = Ok();
    // The lower rate wins: if we may send 100 and the server takes 50, the connection is set to
    // 50.
    if (server_rx) applied = SetBrutalOptions(*raw, std::min(o_.brutal_send_bps, *server_rx));
    // A failed exchange and a refused socket option both drop the session, so with brutal on none
    // reaches the pool without its rate set.
    if (!server_rx || !applied) {
      (*s)->Close();
      co_return Fail((server_rx ? applied.error() : server_rx.error()).Wrap("brutal exchange"));
    }
  }
  co_return std::move(*s);
}

Task<Result<net::ConnPtr>> Client::OpenStream(task::Context ctx) {
  for (;;) {
    MuxSessionPtr picked;
    bool fresh = false;
    std::optional<task::Event> dialled;
    {
      std::lock_guard l(mu_);
      // Closed sessions leave the pool here, so NumSessions may still count them until the next
      // stream is opened.
      std::erase_if(sessions_, [](const MuxSessionPtr& s) { return s->IsClosed(); });
      size_t least = SIZE_MAX;
      for (auto& s : sessions_) {
        if (!s->CanTakeNewRequest()) continue;
        const size_t n = s->NumStreams();
        if (n < least) {
          least = n;
          picked = s;
        }
      }
      // Sessions being dialled count as open, so concurrent streams do not
      // each open one past the limit.
      const size_t open = sessions_.size() + dialling_;
      const bool full = o_.max_connections > 0 && open >= size_t(o_.max_connections);
      if (!picked) {
        // At the limit with a dial pending, wait for it and choose again. With none pending there
        // is no event to wait for, so this dials even though the limit is reached.
        if (full && dialling_ > 0) dialled = dialled_;
        else fresh = true;
      } else if (least == 0) {
        // an idle session takes it
      } else if (o_.max_connections > 0) {
        // With max_connections 4 and min_streams 5, two sessions carrying 5 and 6 streams lead to
        // a third dial. Once four are open or being dialled, the least loaded one is used whatever
        // its count.
        if (!full && least >= size_t(o_.min_streams)) fresh = true;
      } else if (!(o_.max_streams > 0 && least < size_t(o_.max_streams))) {
        fresh = true;
      }
      if (fresh) ++dialling_;
    }
    if (dialled) {
      co_await dialled->Wait();
      continue;
    }
    if (fresh) {
      auto s = co_await NewSession(ctx);
      task::Event done;
      {
        std::lock_guard l(mu_);
        --dialling_;
        if (s) sessions_.push_back(*s);
        // Hands this event to those already waiting and leaves a new one for later dials. It is
        // set after a failed dial too, or the waiters would sleep on; each then loops and picks
        // afresh.
        done = std::exchange(dialled_, task::Event());
      }
      done.Set();
      if (!s) co_return Fail(s.error());
      picked = std::move(*s);
    }
    co_return picked->Open();
  }
}

Task<Result<net::ConnPtr>> Client::DialContext(task::Context ctx, packet::Socksaddr destination) {
  auto st = co_await OpenStream(ctx);
  // One more try, since a pooled session can fail after it was picked; if it has closed, the
  // second pass drops it. A failed dial is repeated as well. The destination is moved only once a
  // stream exists.
  if (!st) st = co_await OpenStream(ctx);
  if (!st) co_return Fail(st.error());
  co_return NewClientStreamConn(std::move(*st), std::move(destination));
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(task::Context ctx, packet::Socksaddr destination) {
  auto st = co_await OpenStream(ctx);
  if (!st) st = co_await OpenStream(ctx);
  if (!st) co_return Fail(st.error());
  co_return NewClientPacketConn(std::move(*st), std::move(destination));
}

// --- service -------------------------------------------------------------------

namespace {

Task<void> ServeStream(net::ConnPtr stream, net::ConnPtr session_conn, ServiceOptions o,
                       std::shared_ptr<ServiceHandler> handler) {
  // A stream that never names its destination goes, like a silent
  // connection.
  (void)stream->SetReadDeadline(net::HandshakeDeadline());
  auto req = co_await ReadStreamRequest(*stream);
  if (!req) {
    (void)stream->Close();
    co_return;
  }
  (void)stream->SetReadDeadline(net::kNoDeadline);
  // The rate exchange arrives as a stream to a reserved name and is answered here, never reaching
  // the handler.
  if (req->destination.IsFqdn() && req->destination.fqdn == kBrutalExchangeDomain) {
    auto rx = co_await ReadBrutalRequest(*stream);
    if (rx) {
      Result<> applied = Fail(Error(ErrNotSupported, "brutal is not enabled by the server"));
      // The rate applies to the whole connection, hence session_conn and not the stream.
      if (o.brutal) applied = SetBrutalOptions(*session_conn, std::min(o.brutal_send_bps, *rx));
      if (applied) (void)co_await WriteBrutalResponse(*stream, o.brutal_receive_bps, true, "");
      else (void)co_await WriteBrutalResponse(*stream, 0, false, applied.error().Message());
    }
    (void)stream->Close();
    co_return;
  }
  if (!req->udp) {
    co_await handler->NewStream(NewServerStreamConn(std::move(stream)), std::move(req->destination));
    co_return;
  }
  // The destination is passed here without a move because the handler still needs it on the next
  // line.
  auto pc = NewServerPacketConn(std::move(stream), req->packet_addr, req->destination);
  co_await handler->NewPacketStream(std::move(pc), std::move(req->destination));
}

}  // namespace

Task<Result<>> ServeConnection(net::ConnPtr conn, ServiceOptions options, std::shared_ptr<ServiceHandler> handler) {
  (void)conn->SetReadDeadline(net::HandshakeDeadline());
  auto req = co_await ReadRequest(*conn);
  if (!req) {
    (void)conn->Close();
    co_return Fail(req.error().Wrap("read multiplex handshake"));
  }
  (void)conn->SetReadDeadline(net::kNoDeadline);
  // Refuses only an unpadded client when padding is required; a padded client is accepted even if
  // the option is off.
  if (options.padding && !req->padding) {
    (void)conn->Close();
    co_return Fail(ErrNonPadded);
  }
  auto raw = conn;
  if (req->padding) conn = NewPaddingConn(std::move(conn));
  auto s = NewMuxSession(std::move(conn), req->protocol, false);
  if (!s) {
    (void)raw->Close();
    co_return Fail(s.error());
  }
  auto ex = raw->GetExecutor();
  for (;;) {
    auto st = co_await (*s)->Accept();
    // A failed Accept is taken as the normal end of the session, so the function still returns Ok.
    if (!st) break;
    // Spawned rather than awaited, so a slow stream does not hold up the next Accept.
    task::Spawn(ex, ServeStream(std::move(*st), raw, options, handler), "mux stream");
  }
  (*s)->Close();
  co_return Ok();
}

}  // namespace nimbra::mux

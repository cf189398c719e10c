// h2mux: the multiplexing protocol's sessions as HTTP/2 (the engine's one
// HTTP/2 layer): each stream is a CONNECT request to "localhost" whose
// bodies are the two directions; the server answers 200 and keeps the
// request open for as long as the stream lives.
#include <deque>

#include "common/http2/http2.h"
#include "common/task/spawn.h"
#include "transport/mux/client.h"

namespace nimbra::mux {

namespace {

inline const ErrorKind ErrH2MuxStatus{"h2mux: unexpected status"};

// The client's stream: reads wait for the response head first.
class ClientStream final : public net::WrapperConn {
 public:
  explicit ClientStream(http2::StreamPtr st) : WrapperConn(st), st_(std::move(st)) {}
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    // The response head is awaited here rather than in Open, so opening a stream needs no round
    // trip and can be followed by a write at once. Since answered_ is set only after a 200, a
    // refused stream never passes response body bytes to the reader.
    if (!answered_) {
      auto r = co_await st_->WaitResponse();
      if (!r) co_return Fail(r.error());
      if (r->status != 200) co_return Fail(Error(ErrH2MuxStatus, "h2mux: unexpected status " + std::to_string(r->status)));
      answered_ = true;
    }
    co_return co_await st_->Read(buf);
  }
  Result<> CloseWrite() override { return st_->CloseWrite(); }

 private:
  http2::StreamPtr st_;
  bool answered_ = false;
};

// The server's stream: its request is held open until the stream closes.
class ServerStream final : public net::WrapperConn {
 public:
  explicit ServerStream(http2::StreamPtr st) : WrapperConn(st) {}
  // Covers a stream that is dropped without Close: Serve still wakes and its request can end.
  ~ServerStream() override { done.Set(); }
  Result<> Close() override {
    auto r = conn_->Close();
    done.Set();
    return r;
  }
  Result<> CloseWrite() override { return conn_->CloseWrite(); }
  task::Event done;
};

class H2MuxSession final : public MuxSession, public std::enable_shared_from_this<H2MuxSession> {
 public:
  Result<net::ConnPtr> Open() override {
    http2::Request req;
    req.method = "CONNECT";
    req.authority = "localhost";
    auto st = s_->Open(std::move(req));
    if (!st) return Fail(st.error());
    return net::ConnPtr(std::make_shared<ClientStream>(std::move(*st)));
  }
  Task<Result<net::ConnPtr>> Accept() override {
    // Each wake only means that something may have changed, so the queue and ended_ are looked at
    // again under the lock. The inner block releases the lock before the wait.
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (!backlog_.empty()) {
          auto c = std::move(backlog_.front());
          backlog_.pop_front();
          co_return c;
        }
        if (ended_) co_return Fail(ErrSessionClosed);
      }
      co_await wake_->Wait();
    }
  }
  size_t NumStreams() const override { return s_->ActiveStreams(); }
  bool CanTakeNewRequest() const override { return s_->CanOpen(); }
  bool IsClosed() const override { return s_->Closed(); }
  void Close() override { s_->Close(); }

  static Result<MuxSessionPtr> New(net::ConnPtr conn, bool client) {
    auto self = std::make_shared<H2MuxSession>();
    if (client) {
      NIMBRA_TRY(self->s_, http2::Session::Client(std::move(conn)));
      return MuxSessionPtr(self);
    }
    // The handler goes to the session that self owns, so it holds only a weak pointer; a strong
    // one could keep both alive in a cycle.
    std::weak_ptr<H2MuxSession> weak = self;
    auto handler = [weak](http2::StreamPtr st) -> Task<void> { return Serve(weak, std::move(st)); };
    NIMBRA_TRY(self->s_, http2::Session::Server(std::move(conn), std::move(handler)));
    task::Spawn(self->s_->GetExecutor(), WatchEnd(self), "h2mux end");
    return MuxSessionPtr(self);
  }

 private:
  static Task<void> Serve(std::weak_ptr<H2MuxSession> weak, http2::StreamPtr st) {
    auto self = weak.lock();
    if (!self) co_return;
    http2::Response ok;
    ok.status = 200;
    if (!st->Respond(ok)) co_return;
    auto conn = std::make_shared<ServerStream>(std::move(st));
    // Taken out because conn is released before the wait, and the wait must not itself hold the
    // stream.
    auto done = conn->done;
    {
      std::lock_guard l(self->mu_);
      // With 1024 streams waiting for Accept, a further one is dropped here instead of growing the
      // queue.
      if (self->backlog_.size() >= 1024) co_return;
      self->backlog_.push_back(conn);
    }
    self->wake_->Notify();
    // Both references go before the wait. Holding conn would keep its destructor from ever setting
    // done, and holding self would tie the session's life to that of each stream.
    conn.reset();
    self.reset();
    co_await done.Wait();
  }
  // Setting ended_ and clearing the queue under one lock means Accept cannot see the end with
  // streams still queued. Destroying the queued streams sets their done events, which lets the
  // Serve tasks behind them finish.
  static Task<void> WatchEnd(std::shared_ptr<H2MuxSession> self) {
    co_await self->s_->Done();
    {
      std::lock_guard l(self->mu_);
      self->ended_ = true;
      self->backlog_.clear();
    }
    self->wake_->Notify();
  }

  std::shared_ptr<http2::Session> s_;
  std::mutex mu_;
  std::deque<net::ConnPtr> backlog_;
  bool ended_ = false;
  std::shared_ptr<Notifier> wake_ = Notifier::New();
};

}  // namespace

Result<MuxSessionPtr> NewH2MuxSession(net::ConnPtr conn, bool client) { return H2MuxSession::New(std::move(conn), client); }

}  // namespace nimbra::mux

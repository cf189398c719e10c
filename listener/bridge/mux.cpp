// The bridge's stream multiplexer service: a stream to the multiplexer's
// marker is served as a session whose streams and flows come back to the
// bridge with their own destinations (and the session's source, context and
// additions).
#include "listener/bridge/bridge.h"
#include "common/task/spawn.h"
#include "transport/mux/client.h"

namespace nimbra::bridge {

namespace {

// Lives as long as one session and sends its streams back into the bridge. Each call works on a
// copy of m_ with only the destination replaced, so streams running side by side do not disturb
// each other. A failure goes to the bridge's NewError and leaves the session running.
class SessionHandler final : public mux::ServiceHandler {
 public:
  SessionHandler(std::shared_ptr<ListenerHandler> bridge, task::Context ctx, InboundMetadata m)
      : bridge_(std::move(bridge)), ctx_(std::move(ctx)), m_(std::move(m)) {}

  Task<void> NewStream(net::ConnPtr conn, packet::Socksaddr destination) override {
    InboundMetadata m = m_;
    m.Destination = std::move(destination);
    auto r = co_await bridge_->NewConnection(ctx_, std::move(conn), std::move(m));
    if (!r) bridge_->NewError(ctx_, r.error());
  }
  Task<void> NewPacketStream(net::PacketConnPtr conn, packet::Socksaddr destination) override {
    InboundMetadata m = m_;
    m.Destination = std::move(destination);
    auto r = co_await bridge_->NewPacketConnection(ctx_, std::move(conn), std::move(m));
    if (!r) bridge_->NewError(ctx_, r.error());
  }

 private:
  std::shared_ptr<ListenerHandler> bridge_;
  task::Context ctx_;
  InboundMetadata m_;
};

// Holds the bridge weakly, so the service alone does not keep it alive. A session locks it once at
// the start and fails with ErrClosed if it is gone; afterwards the SessionHandler's strong pointer
// keeps it for as long as the session needs it.
class SessionService final : public MuxService {
 public:
  SessionService(std::weak_ptr<ListenerHandler> bridge, MuxServiceOptions o) : bridge_(std::move(bridge)), o_(o) {}

  Task<Result<>> NewConnection(task::Context ctx, net::ConnPtr conn, InboundMetadata m) override {
    auto bridge = bridge_.lock();
    if (!bridge) co_return Fail(ErrClosed);
    mux::ServiceOptions so;
    so.padding = o_.Padding;
    so.brutal = o_.BrutalEnabled;
    so.brutal_send_bps = o_.BrutalSendBps;
    so.brutal_receive_bps = o_.BrutalReceiveBps;
    auto h = std::make_shared<SessionHandler>(std::move(bridge), std::move(ctx), std::move(m));
    co_return co_await mux::ServeConnection(std::move(conn), so, std::move(h));
  }

 private:
  std::weak_ptr<ListenerHandler> bridge_;
  MuxServiceOptions o_;
};

}  // namespace

std::shared_ptr<MuxService> NewMuxService(std::weak_ptr<ListenerHandler> bridge, MuxServiceOptions options) {
  return std::make_shared<SessionService>(std::move(bridge), options);
}

}  // namespace nimbra::bridge

namespace nimbra::bridge {

namespace {

// Mux.Cool ("v1.mux.cool", VLESS and VMess command 3): each sub-session goes
// back to the bridge, UDP ones (XUDP among them) as packet connections.
class MuxCoolServer final : public MuxCoolService {
 public:
  // Accepts sub-sessions until Accept fails, which counts as the normal end: the session is closed
  // and the result is Ok. Errors of single sub-sessions are reported by Serve and do not show up
  // here.
  Task<Result<>> NewConnection(task::Context ctx, net::ConnPtr conn, InboundMetadata m,
                               ListenerHandler& handler) override {
    // Spawned sub-sessions may outlive this call, so they share ownership of the handler instead
    // of using the reference.
    auto bridge = handler.shared_from_this();
    auto s = mux::Session::New(std::move(conn), {.framing = mux::Framing::kMuxCool, .client = false});
    auto ex = s->GetExecutor();
    for (;;) {
      auto st = co_await s->Accept();
      if (!st) break;
      // Spawning keeps a long sub-session from blocking the next Accept; each one receives its own
      // copies of the context and metadata.
      task::Spawn(ex, Serve(bridge, ctx, m, std::move(*st)), "mux.cool stream");
    }
    s->Close();
    co_return Ok();
  }

 private:
  static Task<void> Serve(ListenerHandlerPtr bridge, task::Context ctx, InboundMetadata m, mux::StreamPtr st) {
    // The target is read first, because st is moved away in the stream branch below.
    m.Destination = st->Target();
    Result<> r = Ok();
    if (st->IsUDP()) {
      auto pc = mux::NewDatagramConn(st);
      r = co_await bridge->NewPacketConnection(ctx, std::move(pc), std::move(m));
    } else {
      r = co_await bridge->NewConnection(ctx, std::move(st), std::move(m));
    }
    if (!r) bridge->NewError(ctx, r.error());
  }
};

}  // namespace

std::shared_ptr<MuxCoolService> NewMuxCoolService() { return std::make_shared<MuxCoolServer>(); }

}  // namespace nimbra::bridge

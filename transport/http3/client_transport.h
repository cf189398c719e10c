// The client side of HTTP/3 to one server: one session kept and shared by
// every request, dialled on demand (one dial at a time, the others waiting
// for it) and dialled again once its connection has ended. The dial belongs
// to the transport, not to the request that started it: a request that gives
// up while the handshake runs leaves it to finish for the next one.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "common/task/context.h"
#include "common/task/sync.h"
#include "transport/http3/http3.h"

namespace nimbra::http3 {

class ClientTransport : public std::enable_shared_from_this<ClientTransport> {
 public:
  // A new QUIC connection to the server that agreed on "h3".
  using Dial = std::function<Task<Result<quic::ConnectionPtr>>(task::Context)>;

  ClientTransport(Dial dial, Options opts);
  ~ClientTransport();

  // The kept session, or a new one.
  Task<Result<std::shared_ptr<Session>>> GetSession(task::Context ctx);
  // Starts the session on a connection opened elsewhere and keeps it; false
  // (the connection closed) once the transport is closed.
  Task<bool> Adopt(quic::ConnectionPtr conn);
  // A request on the kept session; a session found dead is replaced once.
  Task<Result<RequestStreamPtr>> Open(task::Context ctx, Request req);
  // Ends the session and refuses every later request.
  void Close();

 private:
  bool Keep(const std::shared_ptr<Session>& s);
  void Forget(const std::shared_ptr<Session>& s);
  static Task<void> Watch(std::weak_ptr<ClientTransport> weak, std::shared_ptr<Session> s);
  struct Dialing;
  static Task<void> DialFor(std::weak_ptr<ClientTransport> weak, Dial dial, Options opts, task::Context ctx,
                            std::shared_ptr<Dialing> d);

  Dial dial_;
  Options opts_;
  // Bounds the dials: cancelled by Close.
  task::Context life_;
  task::CancelFunc end_life_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<Session> session_;
  std::shared_ptr<Dialing> dialing_;
};
using ClientTransportPtr = std::shared_ptr<ClientTransport>;

}  // namespace nimbra::http3

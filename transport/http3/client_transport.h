// The client side of HTTP/3 to one server: one session kept and shared by
// every request, dialled on demand (one dial at a time, the others waiting
// for it) and dialled again once its connection has ended.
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

  ClientTransport(Dial dial, Options opts) : dial_(std::move(dial)), opts_(std::move(opts)) {}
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

  Dial dial_;
  Options opts_;
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<Session> session_;
  std::optional<task::Event> dialing_;
};
using ClientTransportPtr = std::shared_ptr<ClientTransport>;

}  // namespace nimbra::http3

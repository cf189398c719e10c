// The skeleton of the inbounds that take plain TCP connections (redirect,
// transparent proxy, fixed-target tunnel): the listening socket, its closed
// flag and one task per accepted connection. The inbound says how a
// connection is served.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "common/netedge/listener.h"

namespace nimbra::inbound {

class StreamInbound {
 public:
  std::string Address() const;
  const std::string& RawAddress() const { return addr_; }
  Result<> Close();

 protected:
  // Serves `listener`, opened on `ex` for the configured `addr`: each
  // connection by `serve` on the connection's own executor; `name` names the
  // tasks.
  void Start(const Executor& ex, net::ListenerPtr listener, std::string_view addr,
             std::function<Task<void>(net::ConnPtr)> serve, std::string_view name);

 private:
  struct State {
    net::ListenerPtr listener;
    std::atomic<bool> closed{false};
  };
  std::shared_ptr<State> state_;
  std::string addr_;
};

}  // namespace nimbra::inbound

#include "listener/inbound/stream.h"

#include "component/inbound/listen.h"

namespace nimbra::inbound {

void StreamInbound::Start(const Executor& ex, net::ListenerPtr listener, std::string_view addr,
                          std::function<Task<void>(net::ConnPtr)> serve, std::string_view name) {
  state_ = std::make_shared<State>();
  state_->listener = std::move(listener);
  addr_ = std::string(addr);
  auto closed = std::shared_ptr<const std::atomic<bool>>(state_, &state_->closed);
  ServeConnections(ex, state_->listener, std::move(closed), std::move(serve), name);
}

std::string StreamInbound::Address() const { return state_->listener->LocalAddr().String(); }

Result<> StreamInbound::Close() {
  state_->closed.store(true);
  return state_->listener->Close();
}

}  // namespace nimbra::inbound

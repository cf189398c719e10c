// Connections that run a function at one moment of their life: after the
// first write (proxy groups judge a member's dial by it), or when closed (the
// loopback detector forgets the connection's address then).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>

#include "constant/wrapper.h"

namespace nimbra::callback {

// Called with the first write's error, or nullopt when it succeeded.
using FirstWriteCallback = std::function<void(const std::optional<Error>&)>;

// Writes from one task at a time (the relay's one writing direction). The
// writer may skip this layer once the first write has returned.
class FirstWriteCallBackConn final : public constant::ConnWrapper {
 public:
  FirstWriteCallBackConn(constant::ConnPtr conn, FirstWriteCallback callback)
      : ConnWrapper(std::move(conn)), callback_(std::move(callback)) {}

  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written_; }

 private:
  FirstWriteCallback callback_;
  bool written_ = false;
};

// Runs its function once, before the first close of the wrapped connection;
// every Close closes the wrapped connection. Safe from any thread.
class CloseCallbackConn final : public constant::ConnWrapper {
 public:
  CloseCallbackConn(constant::ConnPtr conn, std::function<void()> fn)
      : ConnWrapper(std::move(conn)), close_func_(std::move(fn)) {}

  Result<> Close() override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::function<void()> close_func_;
  std::atomic<bool> closed_{false};
};

class CloseCallbackPacketConn final : public constant::PacketConnWrapper {
 public:
  CloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> fn)
      : PacketConnWrapper(std::move(conn)), close_func_(std::move(fn)) {}

  Result<> Close() override;

 private:
  std::function<void()> close_func_;
  std::atomic<bool> closed_{false};
};

inline constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr conn, FirstWriteCallback cb) {
  return std::make_shared<FirstWriteCallBackConn>(std::move(conn), std::move(cb));
}
inline constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr conn, std::function<void()> fn) {
  return std::make_shared<CloseCallbackConn>(std::move(conn), std::move(fn));
}
inline constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr conn, std::function<void()> fn) {
  return std::make_shared<CloseCallbackPacketConn>(std::move(conn), std::move(fn));
}

}  // namespace nimbra::callback

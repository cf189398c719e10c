// A stream listener: what accepts connections for the engine's inbounds.
#pragma once

#include <memory>

#include "common/net/conn.h"

namespace nimbra::net {

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Executor GetExecutor() const = 0;
  // The next connection. After Close, pending and later calls fail.
  virtual Task<Result<ConnPtr>> Accept() = 0;
  // Idempotent; thread-safe; interrupts a pending Accept.
  virtual Result<> Close() = 0;
  virtual Addr LocalAddr() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace nimbra::net

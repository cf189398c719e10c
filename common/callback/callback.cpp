#include "common/callback/callback.h"

namespace nimbra::callback {

Task<Result<size_t>> FirstWriteCallBackConn::Write(net::ConstBytes buf) {
  auto r = co_await conn_->Write(buf);
  if (!written_) {
    written_ = true;
    if (callback_) callback_(r ? std::nullopt : std::optional<Error>(r.error()));
  }
  co_return r;
}

// An atomic flag rather than std::call_once: glibc's once wakes its futex
// on every first call, one system call per connection.
Result<> CloseCallbackConn::Close() {
  if (!closed_.exchange(true) && close_func_) close_func_();
  return conn_->Close();
}

Result<> CloseCallbackPacketConn::Close() {
  if (!closed_.exchange(true) && close_func_) close_func_();
  return conn_->Close();
}

}  // namespace nimbra::callback

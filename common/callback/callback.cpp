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

Result<> CloseCallbackConn::Close() {
  std::call_once(close_once_, [this] {
    if (close_func_) close_func_();
  });
  return conn_->Close();
}

Result<> CloseCallbackPacketConn::Close() {
  std::call_once(close_once_, [this] {
    if (close_func_) close_func_();
  });
  return conn_->Close();
}

}  // namespace nimbra::callback

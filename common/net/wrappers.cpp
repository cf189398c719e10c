/*
 * Serves reads for thin connection layers and builds those layers. Cached bytes come from memory
 * until they run out, after which reads go to the wrapped connection. Early reads first pass
 * through Response(), whose single outcome is kept under a mutex and shared with later callers.
 */
#include "common/net/wrappers.h"

#include <algorithm>
#include <cstring>

namespace nimbra::net {

// --- CachedConn ----------------------------------------------------------

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, pool::Buffer data) {
  return std::make_shared<CachedConn>(std::move(c), std::move(data));
}

std::shared_ptr<CachedConn> NewCachedConn(ConnPtr c, ConstBytes data) {
  pool::Buffer b;
  if (!data.empty()) {
    b = pool::Buffer(data.size());
    b.Reset();
    b.Write(data);
  }
  return NewCachedConn(std::move(c), std::move(b));
}

Task<Result<size_t>> CachedConn::Read(MutableBytes buf) {
  if (data_.Empty()) co_return co_await conn_->Read(buf);
  // A cached read is not topped up from the connection: with 3 bytes held and a 2-byte area, two
  // reads return 2 and then 1.
  size_t n = std::min(buf.size(), data_.Len());
  std::memcpy(buf.data(), data_.Content().data(), n);
  data_.Advance(n);
  if (data_.Empty()) data_.Release();
  co_return n;
}

std::optional<pool::Buffer> CachedConn::ReadCached() {
  if (data_.Empty()) return std::nullopt;
  return std::move(data_);
}

// --- EarlyConn -----------------------------------------------------------

std::shared_ptr<EarlyConn> NewEarlyConn(ConnPtr c, ResponseFunc response) {
  return std::make_shared<EarlyConn>(std::move(c), std::move(response));
}

Task<Result<>> EarlyConn::Response() {
  bool run = false;
  {
    std::lock_guard lock(mu_);
    // The first caller claims the run under the lock, which is released before fn suspends, so
    // later callers reach the wait instead of blocking their thread.
    if (!started_) started_ = run = true;
  }
  if (run) {
    auto fn = std::move(fn_);
    auto r = co_await fn();
    {
      std::lock_guard lock(mu_);
      if (!r) err_ = r.error();
      // Set after err_, so a caller that sees done_ and skips the wait still finds the final
      // result.
      done_.store(true);
    }
    ran_.Set();
  } else if (!done_.load()) {
    co_await ran_.Wait();
  }
  std::lock_guard lock(mu_);
  if (err_) co_return Fail(*err_);
  co_return Ok();
}

bool EarlyConn::ReaderReplaceable() const {
  if (!done_.load()) return false;
  std::lock_guard lock(mu_);
  return !err_;
}

Task<Result<size_t>> EarlyConn::Read(MutableBytes buf) {
  auto r = co_await Response();
  if (!r) co_return Fail(r.error());
  co_return co_await conn_->Read(buf);
}

// --- RefConn -------------------------------------------------------------

std::shared_ptr<RefConn> NewRefConn(ConnPtr c, std::shared_ptr<void> ref) {
  return std::make_shared<RefConn>(std::move(c), std::move(ref));
}

Task<Result<size_t>> RefConn::Read(MutableBytes buf) {
  // Held in the coroutine frame, so the owner outlives this read even if the wrapper is destroyed
  // while it is suspended.
  auto keep = ref_;
  co_return co_await conn_->Read(buf);
}

Task<Result<size_t>> RefConn::Write(ConstBytes buf) {
  auto keep = ref_;
  co_return co_await conn_->Write(buf);
}

// --- BindPacketConn ------------------------------------------------------

std::shared_ptr<BindPacketConn> NewBindPacketConn(PacketConnPtr pc, AddrPort remote) {
  return std::make_shared<BindPacketConn>(std::move(pc), std::move(remote));
}

Task<Result<size_t>> BindPacketConn::Read(MutableBytes buf) {
  // The sender's address is dropped here; the stream caller gets only the byte count.
  auto r = co_await pc_->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  co_return r->n;
}

Addr BindPacketConn::LocalAddr() const {
  Addr a = pc_->LocalAddr();
  if (a.Empty()) return Addr::Udp(AddrPort(asio::ip::address_v4::any(), 0));
  return a;
}

}  // namespace nimbra::net

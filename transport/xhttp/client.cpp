/*
 * Carries one tunnel stream over HTTP requests. Dial takes a transport for each leg, builds a
 * connection and lets Start send the download request, plus the streamed upload where the mode has
 * one; the answers arrive later in spawned tasks, and a Read waits for them. In packet-up a Write
 * fills a buffer that a timed task posts under a rising number, one post in flight at a time, and
 * the first failure is kept for later Writes. Connections hold their client strongly, while the
 * client lists them weakly, so that list does not keep a tunnel alive.
 */
#include "transport/xhttp/client.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "transport/xhttp/server.h"

namespace nimbra::xhttp {

namespace {

constexpr size_t kMaxUploadAnswer = 64 * 1024;
constexpr auto kFinalFlushWait = std::chrono::seconds(1);

// Reads a response body to its end, throwing it away; beyond `limit` bytes
// (0: none) it fails.
Task<Result<>> Drain(Exchange& ex, size_t limit) {
  std::vector<std::byte> buf(16 * 1024);
  size_t total = 0;
  for (;;) {
    auto r = co_await ex.Read(buf);
    if (!r) {
      if (r.error().Is(ErrEOF)) co_return Ok();
      co_return Fail(r.error());
    }
    total += *r;
    if (limit && total > limit) co_return Fail(Error::New("xhttp: upload answer too large"));
  }
}

// The download side: the answer of the download (or single) request, which
// a Read waits for.
class Download {
 public:
  // The result is stored before the event is raised, so a Read that wakes finds it in place.
  void Set(Result<ExchangePtr> r) {
    result_ = std::move(r);
    ready_.Set();
  }
  Task<Result<size_t>> Read(net::MutableBytes buf) {
    auto w = ready_.Wait();
    co_await std::move(w);
    if (!result_) co_return Fail(ErrClosed);
    if (!*result_) co_return Fail(result_->error());
    auto r = co_await (**result_)->Read(buf);
    co_return r;
  }

 private:
  task::Event ready_;
  std::optional<Result<ExchangePtr>> result_;
};

// Holds the Download and not the connection, so waiting for a slow answer does not keep a dropped
// ClientConn alive. With any2xx a status of 204 is accepted; without it 200 alone is.
Task<void> AwaitDownload(ExchangePtr ex, std::shared_ptr<Download> d, bool any2xx, std::string what) {
  auto head = co_await ex->WaitResponse();
  if (!head) {
    d->Set(Fail(head.error()));
    co_return;
  }
  const int s = head->status;
  bool ok = s == 200;
  if (any2xx) ok = s >= 200 && s <= 299;
  if (!ok) {
    d->Set(Failf("xhttp {} bad status: {}", what, head->text));
    (void)ex->Close();
    co_return;
  }
  d->Set(ex);
}

}  // namespace

std::string NewSessionID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::fill(std::begin(b), std::end(b), 0);
  std::string out;
  // Two digits per byte, zero-filled: 7 becomes "07", so the length does not depend on the bytes.
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// One tunnel stream of the client. Its own state is touched only on the
// executor of the task that dialled it (the exchanges below may run
// elsewhere: a shared HTTP/2 connection has an executor of its own).
class ClientConn final : public net::Conn {
 public:
  ClientConn(std::shared_ptr<Client> client, Executor ex, std::string session, RoundTripperPtr up,
             RoundTripperPtr down)
      : client_(std::move(client)), ex_(std::move(ex)), session_(std::move(session)), up_(std::move(up)),
        down_(std::move(down)) {}
  ~ClientConn() override {
    if (up_ex_) (void)up_ex_->Close();
    if (down_ex_) (void)down_ex_->Close();
    CloseTransports();
  }

  Executor GetExecutor() const override { return ex_; }
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    auto r = co_await download_->Read(buf);
    co_return r;
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> Close() override;
  // The address and deadline calls dereference down_ex_, which Start sets; Dial hands the
  // connection out only after Start has succeeded.
  net::Addr LocalAddr() const override { return down_ex_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return down_ex_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return down_ex_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override {
    if (up_ex_) (void)up_ex_->SetWriteDeadline(t);
    return down_ex_->SetWriteDeadline(t);
  }

  Task<Result<>> Start(task::Context ctx);

 private:
  Task<Result<>> SendPacket(std::string payload);
  static Task<void> Flusher(std::shared_ptr<ClientConn> self, std::chrono::milliseconds after);
  static Task<void> FinalFlush(std::shared_ptr<ClientConn> self, task::Event done);
  static Task<void> AwaitUpload(std::shared_ptr<ClientConn> self, ExchangePtr up);
  void Wake() {
    for (auto& e : waiters_) e.Set();
    waiters_.clear();
  }
  void CloseTransports() {
    // Close, the final flush, its timer and the destructor can each get here; the exchange lets
    // one of them through.
    if (transports_closed_.exchange(true)) return;
    if (down_ && down_ != up_) down_->Close();
    if (up_) up_->Close();
  }
  Request Base(const Config& c, std::string method, bool body) const {
    Request r;
    r.method = std::move(method);
    r.host = c.Host;
    r.path = c.NormalizedPath();
    r.has_body = body;
    return r;
  }

  std::shared_ptr<Client> client_;
  Executor ex_;
  std::string session_;
  RoundTripperPtr up_, down_;  // down_ may be up_ itself
  ExchangePtr down_ex_;        // the download (stream-one: the single request)
  ExchangePtr up_ex_;          // the streamed upload (stream-one: the single request)
  std::shared_ptr<Download> download_ = std::make_shared<Download>();
  std::atomic<bool> closed_{false}, transports_closed_{false};
  // packet-up
  size_t limit_ = 0;
  // Number of the next packet; it is used up even when that packet fails.
  uint64_t seq_ = 0;
  // Bytes accepted by Write and not yet posted, at most limit_ of them.
  std::string buf_;
  // armed_: a Flusher is waiting out its interval. flushing_: a post is in flight and Writes must
  // wait.
  bool armed_ = false, flushing_ = false;
  std::optional<Error> err_;
  std::vector<task::Event> waiters_;
  std::shared_ptr<asio::steady_timer> final_timer_;
};

Task<Result<>> ClientConn::Start(task::Context ctx) {
  const Config& cfg = client_->cfg_;
  const Config& dcfg = cfg.Download ? *cfg.Download : cfg;
  const auto& mode = client_->mode_;
  if (mode == "stream-one") {
    Request r = Base(cfg, cfg.GetNormalizedUplinkHTTPMethod(), true);
    NIMBRA_CO_TRY_VOID(FillStreamRequest(cfg, r, ""));
    auto ex = co_await up_->Start(ctx, r, true);
    if (!ex) co_return Fail(ex.error());
    // One exchange serves both directions; Close compares the two pointers to recognise this case.
    down_ex_ = up_ex_ = *ex;
    task::Spawn(ex_, AwaitDownload(down_ex_, download_, true, "stream-one"), "xhttp download");
    co_return Ok();
  }
  Request d = Base(dcfg, "GET", false);
  NIMBRA_CO_TRY_VOID(FillDownloadRequest(dcfg, d, session_));
  {
    // The download goes first. If the upload then fails to start, Dial calls Close, which ends the
    // exchange already held in down_ex_.
    auto ex = co_await down_->Start(ctx, d, false);
    if (!ex) co_return Fail(ex.error());
    down_ex_ = *ex;
  }
  task::Spawn(ex_, AwaitDownload(down_ex_, download_, false, mode + " download"), "xhttp download");
  if (mode == "stream-up") {
    Request r = Base(cfg, cfg.GetNormalizedUplinkHTTPMethod(), true);
    NIMBRA_CO_TRY_VOID(FillStreamRequest(cfg, r, session_));
    auto ex = co_await up_->Start(ctx, r, true);
    if (!ex) co_return Fail(ex.error());
    up_ex_ = *ex;
    // The task holds the connection until the upload's answer ends, as it stores the outcome in
    // err_.
    task::Spawn(ex_, AwaitUpload(std::static_pointer_cast<ClientConn>(shared_from_this()), up_ex_), "xhttp upload");
    co_return Ok();
  }
  // packet-up: the size limit is drawn once per connection.
  limit_ = static_cast<size_t>(client_->max_post_.Rand());
  // limit_ is above zero because ValidateConfig refuses a range that starts at zero. With zero,
  // Write would find the buffer full and wait for a flush that nobody armed.
  co_return Ok();
}

Task<void> ClientConn::AwaitUpload(std::shared_ptr<ClientConn> self, ExchangePtr up) {
  auto head = co_await up->WaitResponse();
  // A refused upload records its status text and a failed one its error; a normal end becomes
  // ErrClosedPipe below. So err_ is set in each case, and Write stops using the exchange.
  if (head && (head->status < 200 || head->status > 299)) {
    self->err_ = Error::Format("xhttp stream-up upload bad status: {}", head->text);
  } else if (head) {
    // The server's keep-alive padding comes here until the upload ends.
    (void)co_await Drain(*up, 0);
  } else {
    self->err_ = head.error();
  }
  // Later writes fail as on a closed pipe.
  if (!self->err_) self->err_ = Error(ErrClosedPipe);
  (void)up->Close();
}

// In packet-up success means buffered, not sent: a post that fails later is reported by a
// following Write. With a limit of 1000 and 900 bytes waiting, a write of 300 adds 100, waits
// until the full buffer has been posted, then puts the other 200 into the empty buffer and arms a
// new Flusher.
Task<Result<size_t>> ClientConn::Write(net::ConstBytes data) {
  if (closed_) co_return Fail(ErrClosedPipe);
  const auto& mode = client_->mode_;
  if (mode != "packet-up") {
    if (err_) co_return Fail(ErrClosedPipe);
    auto w = co_await up_ex_->Write(data);
    if (!w) co_return Fail(w.error());
    co_return data.size();
  }
  auto self = std::static_pointer_cast<ClientConn>(shared_from_this());
  size_t at = 0;
  while (at < data.size()) {
    if (err_) co_return Fail(*err_);
    if (closed_) co_return Fail(ErrClosedPipe);
    // Waiting while a post is in flight keeps packets leaving in the order of their numbers. After
    // waking, the loop tests the error and closed flags again before it buffers more.
    if (flushing_ || buf_.size() >= limit_) {
      task::Event e;
      waiters_.push_back(e);
      co_await e.Wait();
      continue;
    }
    if (!armed_) {
      // Set before the task is spawned, so further bytes join this interval instead of starting a
      // second Flusher.
      armed_ = true;
      task::Spawn(ex_, Flusher(self, std::chrono::milliseconds(client_->interval_.Rand())), "xhttp flush");
    }
    size_t n = std::min(data.size() - at, limit_ - buf_.size());
    buf_.append(reinterpret_cast<const char*>(data.data() + at), n);
    at += n;
  }
  co_return data.size();
}

Task<void> ClientConn::Flusher(std::shared_ptr<ClientConn> self, std::chrono::milliseconds after) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(after);
  (void)co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  self->armed_ = false;
  // There is nothing to send when the upload has failed, or when FinalFlush took the buffer or is
  // sending it. The waiters are woken all the same, or they would sleep on.
  if (self->err_ || self->buf_.empty() || self->flushing_) {
    self->Wake();
    co_return;
  }
  self->flushing_ = true;
  std::string payload = std::move(self->buf_);
  // A moved-from string has no defined content, so it is emptied explicitly.
  self->buf_.clear();
  auto r = co_await self->SendPacket(std::move(payload));
  if (!r && !self->err_) self->err_ = r.error();
  self->flushing_ = false;
  self->Wake();
}

Task<Result<>> ClientConn::SendPacket(std::string payload) {
  const Config& cfg = client_->cfg_;
  Request r = Base(cfg, cfg.GetNormalizedUplinkHTTPMethod(), false);
  std::string seq = std::to_string(seq_++);
  NIMBRA_CO_TRY_VOID(FillPacketRequest(cfg, r, session_, seq, payload));
  // Uses the client's own context, because posts go on long after the context given to Dial has
  // served its purpose.
  auto ex = co_await up_->Start(client_->ctx_, r, false);
  if (!ex) co_return Fail(ex.error());
  auto head = co_await (*ex)->WaitResponse();
  if (!head) {
    (void)(*ex)->Close();
    co_return Fail(head.error());
  }
  (void)co_await Drain(**ex, kMaxUploadAnswer);
  (void)(*ex)->Close();
  // Judged after the answer has been drained. Here 200 alone counts, unlike the streamed upload,
  // which takes 200 to 299.
  if (head->status != 200) co_return Failf("xhttp packet-up bad status: {}", head->text);
  co_return Ok();
}

Task<void> ClientConn::FinalFlush(std::shared_ptr<ClientConn> self, task::Event done) {
  if (!self->err_ && !self->buf_.empty() && !self->flushing_) {
    self->flushing_ = true;
    std::string payload = std::move(self->buf_);
    self->buf_.clear();
    (void)co_await self->SendPacket(std::move(payload));
    self->flushing_ = false;
  }
  done.Set();
  self->Wake();
  // The transports stay open until the last post is answered, since it travels over up_.
  self->CloseTransports();
  // Cancelling runs the timer's handler early, which frees its hold on the connection; its
  // CloseTransports call then does nothing.
  if (self->final_timer_) self->final_timer_->cancel();
}

Result<> ClientConn::Close() {
  if (closed_.exchange(true)) return Ok();
  // The download ends at once. In stream-one it is the same exchange as the upload and is closed
  // further down.
  if (down_ex_ && down_ex_ != up_ex_) (void)down_ex_->Close();
  if (client_->mode_ == "packet-up") {
    // Bytes still buffered go out first, waiting at most a second.
    auto self = std::static_pointer_cast<ClientConn>(shared_from_this());
    task::Event done;
    final_timer_ = std::make_shared<asio::steady_timer>(ex_);
    final_timer_->expires_after(kFinalFlushWait);
    // If the last post takes longer than kFinalFlushWait, closing the transports cuts it off.
    final_timer_->async_wait([self](boost::system::error_code) { self->CloseTransports(); });
    task::Spawn(ex_, FinalFlush(self, done), "xhttp final flush");
    return Ok();
  }
  if (up_ex_) (void)up_ex_->Close();
  CloseTransports();
  return Ok();
}

Result<std::shared_ptr<Client>> Client::New(Config cfg, TransportMaker upload, TransportMaker download,
                                            bool hasReality) {
  auto c = std::make_shared<Client>();
  c->mode_ = cfg.EffectiveMode(hasReality);
  if (c->mode_ != "packet-up" && c->mode_ != "stream-up" && c->mode_ != "stream-one")
    return Failf("xhttp mode {} is not implemented yet", c->mode_);
  NIMBRA_TRY(c->max_post_, cfg.GetNormalizedScMaxEachPostBytes());
  NIMBRA_TRY(c->interval_, cfg.GetNormalizedScMinPostsIntervalMs());
  NIMBRA_TRY_VOID(ValidateConfig(cfg));
  if (cfg.Download) NIMBRA_TRY_VOID(ValidateConfig(*cfg.Download));
  if (cfg.Reuse) {
    // The maker moves into the manager and is replaced by one that asks the manager, so Dial need
    // not know whether transports are shared.
    NIMBRA_TRY(c->upload_mgr_, ReuseManager::New(cfg.Reuse, std::move(upload)));
    upload = [m = c->upload_mgr_] { return m->GetTransport(); };
  }
  if (cfg.Download) {
    if (!download) {
      if (cfg.Reuse) return Fail(Error::New("xhttp: download manager requires download transport maker"));
      return Fail(Error::New("xhttp: download-settings requires a download transport maker"));
    }
    if (cfg.Download->Reuse) {
      NIMBRA_TRY(c->download_mgr_, ReuseManager::New(cfg.Download->Reuse, std::move(download)));
      download = [m = c->download_mgr_] { return m->GetTransport(); };
    }
  } else {
    // Without download settings a maker that was passed in is dropped, and Dial uses the upload
    // transport for both legs.
    download = nullptr;
  }
  c->cfg_ = std::move(cfg);
  c->upload_ = std::move(upload);
  c->download_ = std::move(download);
  std::tie(c->ctx_, c->cancel_) = task::Context::WithCancel(task::Context::Background());
  return c;
}

Task<Result<net::ConnPtr>> Client::Dial(task::Context ctx) {
  if (auto err = ctx_.Err()) co_return Fail(*err);
  auto up = upload_();
  auto down = download_ ? download_() : up;
  Executor ex = co_await asio::this_coro::executor;
  std::string session;
  if (mode_ != "stream-one") session = NewSessionID();
  auto conn = std::make_shared<ClientConn>(shared_from_this(), ex, std::move(session), up, down);
  auto started = co_await conn->Start(ctx);
  if (!started) {
    (void)conn->Close();
    co_return Fail(started.error());
  }
  {
    std::lock_guard lock(mu_);
    std::erase_if(conns_, [](const auto& w) { return w.expired(); });
    conns_.push_back(conn);
  }
  // Close cancels ctx_ before it takes the list. A connection added too late for that list sees
  // the cancelled context here and is closed; one added earlier is in the list.
  if (ctx_.Err()) (void)conn->Close();
  co_return net::ConnPtr(conn);
}

void Client::Close() {
  cancel_();
  std::vector<std::weak_ptr<net::Conn>> conns;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock and closed after it, so no connection's Close runs while mu_ is
    // held.
    conns.swap(conns_);
  }
  for (auto& w : conns)
    if (auto c = w.lock()) (void)c->Close();
  if (upload_mgr_) upload_mgr_->Close();
  if (download_mgr_) download_mgr_->Close();
}

}  // namespace nimbra::xhttp

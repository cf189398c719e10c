#include "transport/xhttp/client.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "transport/xhttp/h1.h"
#include "transport/xhttp/server.h"

namespace nimbra::xhttp {

namespace {

constexpr size_t kMaxResponseHead = 64 * 1024;
constexpr size_t kMaxUploadAnswer = 64 * 1024;
constexpr auto kFinalFlushWait = std::chrono::seconds(1);

std::string Head(const Request& r, const std::string& host, std::string_view framing, size_t length) {
  http1::Request req;
  req.method = r.method;
  req.target = r.Target();
  req.header.Add("Host", host);
  for (const auto& [k, v] : r.header.Fields()) req.header.Add(k, v);
  if (framing == "chunked") req.header.Set("Transfer-Encoding", "chunked");
  else if (framing == "length") req.header.Set("Content-Length", std::to_string(length));
  return http1::Serialize(req);
}

Task<Result<>> Send(net::Conn& c, const std::string& bytes) {
  auto w = co_await c.Write(net::AsBytes(bytes));
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

struct Answer {
  http1::Response head;
  std::shared_ptr<h1::BodyReader> body;
};

Task<Result<Answer>> ReadAnswer(net::ConnPtr c) {
  auto head = co_await http1::ReadHead(*c, kMaxResponseHead);
  if (!head) co_return Fail(head.error());
  NIMBRA_CO_TRY(auto resp, http1::ParseResponse(head->text));
  NIMBRA_CO_TRY(auto framing, h1::ResponseFraming(resp));
  Answer a;
  a.body = std::make_shared<h1::BodyReader>(c, std::move(head->rest), framing.first, framing.second);
  a.head = std::move(resp);
  co_return a;
}

// The download side: the answer of the download (or single) request, which
// a Read waits for.
class Download {
 public:
  void Set(Result<std::shared_ptr<h1::BodyReader>> r) {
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
  std::optional<Result<std::shared_ptr<h1::BodyReader>>> result_;
};

Task<void> AwaitDownload(net::ConnPtr c, std::shared_ptr<Download> d, bool any2xx, std::string what) {
  auto a = co_await ReadAnswer(c);
  if (!a) {
    d->Set(Fail(a.error()));
    co_return;
  }
  const int s = a->head.status;
  if (any2xx ? (s < 200 || s > 299) : s != 200) {
    d->Set(Failf("xhttp {} bad status: {}", what, a->head.Status()));
    (void)c->Close();
    co_return;
  }
  d->Set(a->body);
}

}  // namespace

std::string NewSessionID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::fill(std::begin(b), std::end(b), 0);
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// One tunnel stream of the client. Everything runs on the executor of the
// download connection.
class ClientConn final : public net::Conn {
 public:
  ClientConn(std::shared_ptr<Client> client, std::string session, net::ConnPtr down)
      : client_(std::move(client)), session_(std::move(session)), down_conn_(std::move(down)) {}
  ~ClientConn() override {
    if (up_conn_) (void)up_conn_->Close();
    (void)down_conn_->Close();
  }

  Executor GetExecutor() const override { return down_conn_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    auto r = co_await download_->Read(buf);
    co_return r;
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  Result<> Close() override;
  net::Addr LocalAddr() const override { return down_conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return down_conn_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return down_conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override {
    if (up_conn_) (void)up_conn_->SetWriteDeadline(t);
    return down_conn_->SetWriteDeadline(t);
  }

  Task<Result<>> Start(task::Context ctx);

 private:
  Task<Result<>> SendPacket(std::string payload);
  static Task<void> Flusher(std::shared_ptr<ClientConn> self, std::chrono::milliseconds after);
  static Task<void> FinalFlush(std::shared_ptr<ClientConn> self, task::Event done);
  static Task<void> AwaitUpload(std::shared_ptr<ClientConn> self, net::ConnPtr up);
  void Wake() {
    for (auto& e : waiters_) e.Set();
    waiters_.clear();
  }

  std::shared_ptr<Client> client_;
  std::string session_;
  net::ConnPtr down_conn_;
  net::ConnPtr up_conn_;  // stream modes: the streamed body's; packet-up: kept alive
  std::shared_ptr<Download> download_ = std::make_shared<Download>();
  std::atomic<bool> closed_{false};
  // packet-up
  size_t limit_ = 0;
  uint64_t seq_ = 0;
  std::string buf_;
  bool armed_ = false, flushing_ = false;
  std::optional<Error> err_;
  std::vector<task::Event> waiters_;
};

Task<Result<>> ClientConn::Start(task::Context ctx) {
  const Config& cfg = client_->cfg_;
  const Config& dcfg = cfg.Download ? *cfg.Download : cfg;
  const auto& mode = client_->mode_;
  auto ex = GetExecutor();
  if (mode == "stream-one") {
    Request r;
    r.method = cfg.GetNormalizedUplinkHTTPMethod();
    r.host = cfg.Host;
    r.path = cfg.NormalizedPath();
    r.has_body = true;
    NIMBRA_CO_TRY_VOID(FillStreamRequest(cfg, r, ""));
    NIMBRA_CO_TRY_VOID(co_await Send(*down_conn_, Head(r, cfg.Host, "chunked", 0)));
    up_conn_ = down_conn_;
    task::Spawn(ex, AwaitDownload(down_conn_, download_, true, "stream-one"), "xhttp download");
    co_return Ok();
  }
  Request d;
  d.method = "GET";
  d.host = dcfg.Host;
  d.path = dcfg.NormalizedPath();
  NIMBRA_CO_TRY_VOID(FillDownloadRequest(dcfg, d, session_));
  NIMBRA_CO_TRY_VOID(co_await Send(*down_conn_, Head(d, dcfg.Host, "", 0)));
  task::Spawn(ex, AwaitDownload(down_conn_, download_, false, mode + " download"), "xhttp download");
  if (mode == "stream-up") {
    auto up = co_await client_->upload_(ctx);
    if (!up) co_return Fail(up.error());
    up_conn_ = *up;
    Request r;
    r.method = cfg.GetNormalizedUplinkHTTPMethod();
    r.host = cfg.Host;
    r.path = cfg.NormalizedPath();
    r.has_body = true;
    NIMBRA_CO_TRY_VOID(FillStreamRequest(cfg, r, session_));
    NIMBRA_CO_TRY_VOID(co_await Send(*up_conn_, Head(r, cfg.Host, "chunked", 0)));
    task::Spawn(ex, AwaitUpload(std::static_pointer_cast<ClientConn>(shared_from_this()), up_conn_), "xhttp upload");
    co_return Ok();
  }
  // packet-up: the size limit is drawn once per connection.
  limit_ = static_cast<size_t>(client_->max_post_.Rand());
  co_return Ok();
}

Task<void> ClientConn::AwaitUpload(std::shared_ptr<ClientConn> self, net::ConnPtr up) {
  auto a = co_await ReadAnswer(up);
  if (a && (a->head.status < 200 || a->head.status > 299)) {
    self->err_ = Error::Format("xhttp stream-up upload bad status: {}", a->head.Status());
  } else if (a) {
    (void)co_await a->body->ReadAll(kMaxUploadAnswer);
  } else {
    self->err_ = a.error();
  }
  // Later writes fail as on a closed pipe.
  if (!self->err_) self->err_ = Error(ErrClosedPipe);
  (void)up->Close();
}

Task<Result<size_t>> ClientConn::Write(net::ConstBytes data) {
  if (closed_) co_return Fail(ErrClosedPipe);
  const auto& mode = client_->mode_;
  if (mode != "packet-up") {
    if (err_) co_return Fail(ErrClosedPipe);
    auto w = co_await h1::WriteChunk(*up_conn_, data);
    if (!w) co_return Fail(w.error());
    co_return data.size();
  }
  auto self = std::static_pointer_cast<ClientConn>(shared_from_this());
  size_t at = 0;
  while (at < data.size()) {
    if (err_) co_return Fail(*err_);
    if (closed_) co_return Fail(ErrClosedPipe);
    if (flushing_ || buf_.size() >= limit_) {
      task::Event e;
      waiters_.push_back(e);
      co_await e.Wait();
      continue;
    }
    if (!armed_) {
      armed_ = true;
      task::Spawn(GetExecutor(), Flusher(self, std::chrono::milliseconds(client_->interval_.Rand())), "xhttp flush");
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
  if (self->err_ || self->buf_.empty() || self->flushing_) {
    self->Wake();
    co_return;
  }
  self->flushing_ = true;
  std::string payload = std::move(self->buf_);
  self->buf_.clear();
  auto r = co_await self->SendPacket(std::move(payload));
  if (!r && !self->err_) self->err_ = r.error();
  self->flushing_ = false;
  self->Wake();
}

Task<Result<>> ClientConn::SendPacket(std::string payload) {
  const Config& cfg = client_->cfg_;
  Request r;
  r.method = cfg.GetNormalizedUplinkHTTPMethod();
  r.host = cfg.Host;
  r.path = cfg.NormalizedPath();
  std::string seq = std::to_string(seq_++);
  NIMBRA_CO_TRY_VOID(FillPacketRequest(cfg, r, session_, seq, payload));
  std::string bytes = Head(r, cfg.Host, "length", r.body.size()) + r.body;
  for (int attempt = 0;; attempt++) {
    const bool reused = up_conn_ != nullptr;
    if (!up_conn_) {
      auto c = co_await client_->upload_(client_->ctx_);
      if (!c) co_return Fail(c.error());
      up_conn_ = *c;
    }
    auto conn = up_conn_;
    auto sent = co_await Send(*conn, bytes);
    Result<Answer> a = Fail(ErrClosed);
    if (sent) {
      a = co_await ReadAnswer(conn);
    } else {
      a = Fail(sent.error());
    }
    if (!a) {
      (void)conn->Close();
      up_conn_.reset();
      // A kept connection the server closed meanwhile: once more on a new one.
      if (reused && attempt == 0) continue;
      co_return Fail(a.error());
    }
    auto rest = co_await a->body->ReadAll(kMaxUploadAnswer);
    const bool keep = rest && a->body->Done() && !http1::EqualFold(a->head.header.Get("Connection"), "close");
    if (!keep) {
      (void)conn->Close();
      up_conn_.reset();
    }
    if (a->head.status != 200) co_return Failf("xhttp packet-up bad status: {}", a->head.Status());
    co_return Ok();
  }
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
  if (self->up_conn_) (void)self->up_conn_->Close();
}

Result<> ClientConn::Close() {
  if (closed_.exchange(true)) return Ok();
  if (client_->mode_ == "packet-up") {
    // Bytes still buffered go out first, waiting at most a second.
    auto self = std::static_pointer_cast<ClientConn>(shared_from_this());
    task::Event done;
    task::Spawn(GetExecutor(), FinalFlush(self, done), "xhttp final flush");
    auto down = down_conn_;
    auto timer = std::make_shared<asio::steady_timer>(GetExecutor());
    timer->expires_after(kFinalFlushWait);
    timer->async_wait([timer, self](boost::system::error_code) {
      if (self->up_conn_) (void)self->up_conn_->Close();
    });
  } else if (up_conn_ && up_conn_ != down_conn_) {
    (void)up_conn_->Close();
  }
  return down_conn_->Close();
}

Result<std::shared_ptr<Client>> Client::New(Config cfg, DialFunc upload, DialFunc download, bool hasReality) {
  auto c = std::make_shared<Client>();
  c->mode_ = cfg.EffectiveMode(hasReality);
  if (c->mode_ != "packet-up" && c->mode_ != "stream-up" && c->mode_ != "stream-one")
    return Failf("xhttp mode {} is not implemented yet", c->mode_);
  NIMBRA_TRY(c->max_post_, cfg.GetNormalizedScMaxEachPostBytes());
  NIMBRA_TRY(c->interval_, cfg.GetNormalizedScMinPostsIntervalMs());
  NIMBRA_TRY_VOID(ValidateConfig(cfg));
  if (cfg.Download) NIMBRA_TRY_VOID(ValidateConfig(*cfg.Download));
  c->cfg_ = std::move(cfg);
  c->upload_ = std::move(upload);
  c->download_ = download ? std::move(download) : c->upload_;
  std::tie(c->ctx_, c->cancel_) = task::Context::WithCancel(task::Context::Background());
  return c;
}

Task<Result<net::ConnPtr>> Client::Dial(task::Context ctx) {
  if (auto err = ctx_.Err()) co_return Fail(*err);
  const bool single = mode_ == "stream-one";
  const DialFunc& dial = single ? upload_ : download_;
  auto down = co_await dial(ctx);
  if (!down) co_return Fail(down.error());
  auto conn = std::make_shared<ClientConn>(shared_from_this(), single ? "" : NewSessionID(), *down);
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
  if (ctx_.Err()) (void)conn->Close();
  co_return net::ConnPtr(conn);
}

void Client::Close() {
  cancel_();
  std::vector<std::weak_ptr<net::Conn>> conns;
  {
    std::lock_guard lock(mu_);
    conns.swap(conns_);
  }
  for (auto& w : conns)
    if (auto c = w.lock()) (void)c->Close();
}

}  // namespace nimbra::xhttp

#include "transport/xhttp/server.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/net/addr.h"
#include "common/net/relay.h"
#include "common/net/wrapper.h"
#include "common/task/spawn.h"
#include "transport/xhttp/h1.h"

namespace nimbra::xhttp {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kMaxHead = 64 * 1024;
constexpr auto kReapAfter = std::chrono::seconds(30);

bool OneOf(const std::string& v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

std::string HostPart(std::string h) {
  h = Lower(h);
  if (auto hp = net::SplitHostPort(h)) return hp->first;
  return h;
}

bool EqualHost(std::string_view a, std::string_view b) { return HostPart(std::string(a)) == HostPart(std::string(b)); }

}  // namespace

Result<> ValidateConfig(const Config& c) {
  auto mode = c.NormalizedMode();
  if (!OneOf(mode, {"auto", "packet-up", "stream-up", "stream-one"}))
    return Failf("xhttp mode {} is not implemented yet", mode);
  const std::initializer_list<std::string_view> meta = {"path", "query", "cookie", "header"};
  if (!OneOf(c.GetNormalizedSessionPlacement(), meta))
    return Failf("invalid session-placement: {}", c.SessionPlacement);
  if (!OneOf(c.GetNormalizedSeqPlacement(), meta)) return Failf("invalid seq-placement: {}", c.SeqPlacement);
  if (!OneOf(c.GetNormalizedUplinkDataPlacement(), {"body", "auto", "cookie", "header"}))
    return Failf("invalid uplink-data-placement: {}", c.UplinkDataPlacement);
  if (c.XPaddingObfsMode) {
    if (!OneOf(c.XPaddingPlacement, {"header", "queryInHeader", "query", "cookie"}))
      return Failf("invalid x-padding-placement: {}", c.XPaddingPlacement);
    if ((c.XPaddingPlacement == "query" || c.XPaddingPlacement == "cookie" ||
         c.XPaddingPlacement == "queryInHeader") && c.XPaddingKey.empty())
      return Failf("invalid x-padding-key: a {} placement needs a key", c.XPaddingPlacement);
    if ((c.XPaddingPlacement == "header" || c.XPaddingPlacement == "queryInHeader") && c.XPaddingHeader.empty())
      return Failf("invalid x-padding-header: a {} placement needs a header", c.XPaddingPlacement);
  }
  NIMBRA_TRY(auto post, c.GetNormalizedScMaxEachPostBytes());
  // A packet size of 0 could be drawn from such a range: nothing could be sent.
  if (post.Min <= 0) return Failf("invalid sc-max-each-post-bytes: must be greater than zero");
  NIMBRA_TRY_VOID(c.GetNormalizedXPaddingBytes());
  return Ok();
}

// --- upload queue --------------------------------------------------------------

void UploadQueue::WakeLocked(std::vector<task::Event>& w) {
  for (auto& e : w) e.Set();
  w.clear();
}

Task<Result<>> UploadQueue::Push(uint64_t seq, std::string payload) {
  for (;;) {
    task::Event wait;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(ErrClosedPipe);
      if (reader_) co_return Fail(ErrReaderExists);
      if (packets_.size() <= LimitLocked()) {
        // A number already delivered is never delivered again.
        if (seq >= next_) packets_[seq] = std::move(payload);
        WakeLocked(pushed_);
        co_return Ok();
      }
      popped_.push_back(wait);
    }
    co_await wait.Wait();
  }
}

Result<> UploadQueue::PushReader(net::ConnPtr reader) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosedPipe);
  if (reader_) return Fail(ErrReaderExists);
  reader_ = std::move(reader);
  WakeLocked(pushed_);
  return Ok();
}

Task<Result<size_t>> UploadQueue::Read(net::MutableBytes buf) {
  for (;;) {
    task::Event wait;
    net::ConnPtr reader;
    {
      std::lock_guard lock(mu_);
      while (off_ >= buf_.size()) {
        auto it = packets_.find(next_);
        if (it == packets_.end()) break;
        buf_ = std::move(it->second);
        off_ = 0;
        packets_.erase(it);
        next_++;
        WakeLocked(popped_);
      }
      if (off_ < buf_.size()) {
        size_t n = std::min(buf.size(), buf_.size() - off_);
        std::memcpy(buf.data(), buf_.data() + off_, n);
        off_ += n;
        co_return n;
      }
      if (reader_) {
        reader = reader_;
      } else if (closed_) {
        co_return Fail(ErrEOF);
      } else if (packets_.size() > max_) {
        co_return Fail(ErrQueueTooLarge);
      } else {
        pushed_.push_back(wait);
      }
    }
    if (reader) {
      auto r = co_await reader->Read(buf);
      co_return r;
    }
    co_await wait.Wait();
  }
}

void UploadQueue::MarkConnected() {
  std::lock_guard lock(mu_);
  connected_ = true;
  WakeLocked(popped_);
}

Result<> UploadQueue::Close() {
  net::ConnPtr reader;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    reader = reader_;
    WakeLocked(pushed_);
    WakeLocked(popped_);
  }
  if (reader) return reader->Close();
  return Ok();
}

bool UploadQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// --- request reading -------------------------------------------------------------

Result<Request> ParseServerRequest(std::string_view head) {
  NIMBRA_TRY(auto req, http1::ParseRequest(head));
  Request r;
  r.method = req.method;
  std::string_view target = req.target;
  // An absolute form (from a proxy) keeps only its path and query.
  if (auto sep = target.find("://"); sep != std::string_view::npos && target[0] != '/') {
    auto slash = target.find('/', sep + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  target = target.substr(0, target.find('#'));
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  r.host = std::string(req.header.Get("Host"));
  r.header = std::move(req.header);
  return r;
}

Verdict Inspect(const Config& c, const Range& padding, const Request& r) {
  Verdict v;
  auto refuse = [&](int status, std::string msg) {
    v.row = Row::kReject;
    v.status = status;
    v.message = std::move(msg);
    return v;
  };
  const std::string base = c.NormalizedPath();
  if ((!c.Host.empty() && !EqualHost(r.host, c.Host)) || !r.path.starts_with(base))
    return refuse(404, "404 page not found");
  if (r.method == "OPTIONS") {
    v.row = Row::kOptions;
    v.status = 200;
    return v;
  }
  auto pad = ExtractXPaddingFromRequest(c, r, c.XPaddingObfsMode);
  if (!IsPaddingValid(c, pad, padding.Min, padding.Max, c.XPaddingMethod)) return refuse(400, "invalid xpadding");
  std::tie(v.session, v.seq) = ExtractMetaFromRequest(c, r, base);
  const auto mode = c.NormalizedMode();
  const bool get = r.method == "GET";
  const bool has_session = !v.session.empty(), has_seq = !v.seq.empty();
  if (has_session && v.session.size() > kMaxSessionID) return refuse(400, "invalid xhttp session");
  v.status = 200;
  if (!get && has_session && !has_seq && (mode == "auto" || mode == "stream-up")) {
    v.row = Row::kStreamUpUpload;
  } else if (!get && has_session && has_seq && (mode == "auto" || mode == "packet-up")) {
    v.row = Row::kPacketUpUpload;
  } else if (get && has_session && !has_seq && (mode == "auto" || mode == "packet-up" || mode == "stream-up")) {
    v.row = Row::kDownload;
  } else if (get) {
    return refuse(404, "404 page not found");
  } else if (!has_session && !has_seq && (mode == "auto" || mode == "stream-up" || mode == "stream-one")) {
    v.row = Row::kStreamOne;
  } else {
    return refuse(404, "404 page not found");
  }
  return v;
}

Payload HeaderCookiePayload(const Config& c, const Request& r) {
  Payload p;
  const auto placement = c.GetNormalizedUplinkDataPlacement();
  auto decode = [&](std::string joined, const char* what) {
    auto d = http1::Base64Decode(joined, true);
    if (!d || joined.find('=') != std::string::npos) {
      p.status = 400;
      p.message = fmt::format("invalid base64 in {} payload", what);
      return false;
    }
    p.bytes += *d;
    return true;
  };
  if (placement == "auto" || placement == "header") {
    std::string joined;
    for (size_t i = 0;; i++) {
      std::string_view v = r.header.Get(fmt::format("{}-{}", c.UplinkDataKey, i));
      if (v.empty()) break;
      joined += v;
    }
    if (!decode(std::move(joined), "header's")) return p;
  }
  if (placement == "auto" || placement == "cookie") {
    std::string joined;
    for (size_t i = 0;; i++) {
      auto v = CookieGet(r.header, fmt::format("{}_{}", c.UplinkDataKey, i));
      if (!v) break;
      joined += *v;
    }
    if (!decode(std::move(joined), "cookies'")) return p;
  }
  return p;
}

// --- serving ---------------------------------------------------------------------

namespace {

Task<Result<>> WriteAll(net::Conn& c, const std::string& s) {
  auto w = co_await c.Write(net::AsBytes(s));
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

std::string Answer(int status, http1::Header h, std::string_view body, bool close) {
  http1::Response resp;
  resp.status = status;
  resp.reason = std::string(http1::StatusText(status));
  resp.header = std::move(h);
  resp.header.Set("Content-Length", std::to_string(body.size()));
  if (close) resp.header.Set("Connection", "close");
  std::string out = http1::Serialize(resp);
  out += body;
  return out;
}

std::string PlainError(http1::Header h, int status, std::string_view message, bool close) {
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  return Answer(status, std::move(h), std::string(message) + "\n", close);
}

std::string StreamHead(http1::Header h, bool event_stream) {
  h.Set("X-Accel-Buffering", "no");
  h.Set("Cache-Control", "no-store");
  if (event_stream) h.Set("Content-Type", "text/event-stream");
  h.Set("Transfer-Encoding", "chunked");
  http1::Response resp;
  resp.status = 200;
  resp.reason = "OK";
  resp.header = std::move(h);
  return http1::Serialize(resp);
}

// The tunnel stream of one accepted split-HTTP request: reads from the
// session's queue or the request body, writes chunks of the response.
class TunnelConn final : public net::Conn {
 public:
  using Reader = std::function<Task<Result<size_t>>(net::MutableBytes)>;
  TunnelConn(net::ConnPtr http, Reader reader, std::function<void()> on_close)
      : http_(std::move(http)), reader_(std::move(reader)), on_close_(std::move(on_close)) {}
  ~TunnelConn() override { (void)Close(); }

  Executor GetExecutor() const override { return http_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    auto r = co_await reader_(buf);
    co_return r;
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (closed_) co_return Fail(ErrClosedPipe);
    auto w = co_await h1::WriteChunk(*http_, buf);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
  Result<> Close() override {
    if (closed_.exchange(true)) return Ok();
    if (on_close_) on_close_();
    done_.Set();
    return Ok();
  }
  net::Addr LocalAddr() const override { return http_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return http_->RemoteAddr(); }
  // Reads come from a queue or a body the connection below also serves;
  // their deadlines are emulated above this layer (NewDeadlineConn).
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return http_->SetWriteDeadline(t); }

  const task::Event& Done() const { return done_; }

 private:
  net::ConnPtr http_;
  Reader reader_;
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
  task::Event done_;
};

// A stream-up upload's body as the session queue sees it: its Close ends
// the upload request.
class UploadBody final : public net::WrapperConn {
 public:
  explicit UploadBody(net::ConnPtr body) : WrapperConn(std::move(body)) {}
  Result<> Close() override {
    done_.Set();
    return Ok();
  }
  const task::Event& Done() const { return done_; }

 private:
  task::Event done_;
};

Task<void> WatchEnd(net::ConnPtr in, std::shared_ptr<TunnelConn> tunnel) {
  std::vector<std::byte> one(1);
  (void)co_await in->Read(one);
  (void)tunnel->Close();
}

}  // namespace

Result<std::shared_ptr<Server>> Server::New(Config c, ConnHandler handler) {
  auto s = std::make_shared<Server>();
  NIMBRA_TRY(s->padding_, c.GetNormalizedXPaddingBytes());
  NIMBRA_TRY(s->max_post_, c.GetNormalizedScMaxEachPostBytes());
  NIMBRA_TRY(s->stream_up_secs_, c.GetNormalizedScStreamUpServerSecs());
  NIMBRA_TRY(s->buffered_, c.GetNormalizedScMaxBufferedPosts());
  NIMBRA_TRY_VOID(ValidateConfig(c));
  s->config_ = std::move(c);
  s->handler_ = std::move(handler);
  return s;
}

size_t Server::Sessions() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

Result<Server::SessionPtr> Server::Upsert(const std::string& id, const std::string& client, const Executor& ex) {
  SessionPtr s;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
    // Checked before anything is made for the id.
    if (sessions_.size() >= kMaxSessions || per_client_[client] >= kMaxSessionsPerClient)
      return Fail(Error::New("too many sessions"));
    s = std::make_shared<Session>();
    s->queue = std::make_shared<UploadQueue>(static_cast<size_t>(buffered_.Max));
    s->client = client;
    sessions_[id] = s;
    per_client_[client]++;
  }
  task::Spawn(ex, Reap(weak_from_this(), id, s), "xhttp session reaper");
  return s;
}

void Server::Delete(const std::string& id, const SessionPtr& s) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second != s) return;
    sessions_.erase(it);
    if (--per_client_[s->client] == 0) per_client_.erase(s->client);
  }
  (void)s->queue->Close();
}

Task<void> Server::Reap(std::weak_ptr<Server> weak, std::string id, SessionPtr s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(kReapAfter);
  auto timer = t.async_wait(asio::as_tuple(asio::use_awaitable));
  auto connected = s->connected.Wait();
  auto first = co_await (std::move(timer) || std::move(connected));
  if (first.index() != 0) co_return;
  if (auto self = weak.lock()) self->Delete(id, s);
}

Task<void> Server::ServeConn(net::ConnPtr conn) {
  auto self = shared_from_this();
  const auto remote = conn->RemoteAddr();
  const std::string client = remote.ip.valid ? remote.ip.addr.to_string() : remote.String();
  net::ConnPtr in = conn;
  auto ex = conn->GetExecutor();
  for (;;) {
    auto head = co_await http1::ReadHead(*in, kMaxHead);
    if (!head) break;
    auto req = ParseServerRequest(head->text);
    if (!req) {
      (void)co_await WriteAll(*conn, PlainError({}, 400, "400 Bad Request", true));
      break;
    }
    auto framing = h1::RequestFraming(req->header);
    if (!framing) {
      (void)co_await WriteAll(*conn, PlainError({}, 400, "400 Bad Request", true));
      break;
    }
    auto body = std::make_shared<h1::BodyReader>(in, std::move(head->rest), framing->first, framing->second);
    req->has_body = framing->first != h1::Framing::kNone;

    http1::Header answer;
    WriteResponseHeader(config_, answer, req->method, req->header);
    {
      XPaddingSpec pad;
      pad.length = padding_.Rand();
      if (config_.XPaddingObfsMode) {
        pad.placement = config_.XPaddingPlacement;
        pad.key = config_.XPaddingKey;
        pad.header = config_.XPaddingHeader;
        pad.method = config_.XPaddingMethod;
      } else {
        pad.placement = "header";
        pad.header = "X-Padding";
      }
      ApplyXPaddingToResponse(answer, pad);
    }
    Verdict v = Inspect(config_, padding_, *req);
    // A refused request whose body is not read ends its connection, so the
    // body can never be taken for the next request.
    const bool can_continue = body->Done();
    if (v.row == Row::kReject || v.row == Row::kOptions) {
      std::string out = v.row == Row::kOptions ? Answer(200, answer, "", !can_continue)
                                                : PlainError(answer, v.status, v.message, !can_continue);
      auto w = co_await WriteAll(*conn, out);
      if (!w || !can_continue) break;
      in = http1::PutBack(in, body->TakeRest());
      continue;
    }

    if (v.row == Row::kPacketUpUpload) {
      const auto placement = config_.GetNormalizedUplinkDataPlacement();
      const auto limit = static_cast<size_t>(max_post_.Max);
      auto p = HeaderCookiePayload(config_, *req);
      if (p.status == 0 && (placement == "auto" || placement == "body")) {
        if (framing->first == h1::Framing::kLength && framing->second > limit) {
          p.status = 413;
          p.message = "body too large";
        } else {
          auto all = co_await body->ReadAll(limit);
          if (!all) {
            p.status = all.error().Is(http1::ErrBodyTooLarge) ? 413 : 400;
            p.message = p.status == 413 ? "body too large" : "failed to read body";
          } else {
            p.bytes += *all;
          }
        }
      }
      if (p.status == 0 && p.bytes.size() > limit) {
        p.status = 413;
        p.message = "body too large";
      }
      uint64_t seq = 0;
      if (p.status == 0) {
        auto [ptr, ec] = std::from_chars(v.seq.data(), v.seq.data() + v.seq.size(), seq);
        if (ec != std::errc() || ptr != v.seq.data() + v.seq.size()) {
          p.status = 400;
          p.message = "invalid xhttp seq";
        }
      }
      SessionPtr s;
      if (p.status == 0) {
        auto got = Upsert(v.session, client, ex);
        if (!got) {
          p.status = 429;
          p.message = got.error().Message();
        } else {
          s = *got;
        }
      }
      if (p.status == 0) {
        const bool empty = p.bytes.empty();
        auto pushed = co_await s->queue->Push(seq, std::move(p.bytes));
        if (!pushed) {
          p.status = 500;
          p.message = pushed.error().Message();
        } else if (empty) {
          answer.Set("Cache-Control", "no-store");
        }
      }
      const bool keep = body->Done();
      std::string out = p.status ? PlainError(answer, p.status, p.message, !keep) : Answer(200, answer, "", !keep);
      auto w = co_await WriteAll(*conn, out);
      if (!w || !keep) break;
      in = http1::PutBack(in, body->TakeRest());
      continue;
    }

    // The streaming rows end the connection when their tunnel ends.
    SessionPtr s;
    if (v.row == Row::kStreamUpUpload || v.row == Row::kDownload) {
      auto got = Upsert(v.session, client, ex);
      if (!got) {
        (void)co_await WriteAll(*conn, PlainError(answer, 429, got.error().Message(), true));
        break;
      }
      s = *got;
    }
    if (v.row == Row::kStreamUpUpload) {
      auto upload = std::make_shared<UploadBody>(body);
      if (auto pushed = s->queue->PushReader(upload); !pushed) {
        (void)co_await WriteAll(*conn, PlainError(answer, 409, pushed.error().Message(), true));
        break;
      }
      auto w = co_await WriteAll(*conn, StreamHead(answer, !config_.NoSSEHeader));
      if (w) {
        auto done = upload->Done().Wait();
        co_await std::move(done);
      }
      (void)co_await h1::FinishChunks(*conn);
      break;
    }

    std::shared_ptr<TunnelConn> tunnel;
    if (v.row == Row::kDownload) {
      s->queue->MarkConnected();
      s->connected.Set();
      auto q = s->queue;
      std::weak_ptr<Server> weak = self;
      std::string id = v.session;
      tunnel = std::make_shared<TunnelConn>(
          conn, [q](net::MutableBytes b) { return q->Read(b); },
          [weak, id, s] {
            if (auto srv = weak.lock()) srv->Delete(id, s);
          });
    } else {
      tunnel = std::make_shared<TunnelConn>(conn, [body](net::MutableBytes b) { return body->Read(b); }, nullptr);
    }
    auto w = co_await WriteAll(*conn, StreamHead(answer, v.row == Row::kDownload && !config_.NoSSEHeader));
    if (!w) {
      (void)tunnel->Close();
      break;
    }
    task::Spawn(ex, handler_(net::NewDeadlineConn(tunnel)), "xhttp tunnel");
    // The client leaving a download shows as the end of its side of the
    // connection (nothing else may come after a GET here).
    if (v.row == Row::kDownload) task::Spawn(ex, WatchEnd(in, tunnel), "xhttp download watch");
    {
      auto done = tunnel->Done().Wait();
      co_await std::move(done);
    }
    (void)tunnel->Close();
    (void)co_await h1::FinishChunks(*conn);
    break;
  }
  (void)conn->Close();
}

}  // namespace nimbra::xhttp

/*
 * Answers tunnel requests over HTTP/1.1, HTTP/2 and HTTP/3. A request is brought to one common
 * form, judged by Inspect, and then either answered whole through a Responder or turned into a
 * tunnel stream for the handler. The uploads and the download of a split tunnel are separate
 * requests that meet in a session looked up by id: uploads push into its queue, and the download's
 * tunnel reads from it. A session stays pending, counted and timed, until a download claims it;
 * then it lasts until the tunnel closes. The server's lock guards the session maps, and each queue
 * has its own.
 */
#include "transport/xhttp/server.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/net/addr.h"
#include "common/net/handshake.h"
#include "common/net/relay.h"
#include "common/net/wrapper.h"
#include "common/http2/http2.h"
#include "common/task/on.h"
#include "common/task/spawn.h"
#include "transport/xhttp/h1.h"

namespace nimbra::xhttp {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t kMaxHead = 64 * 1024;

bool OneOf(const std::string& v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

std::string Lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

// Host names compare without case and port: "Relay:8443" and "relay" both become "relay". A name
// that does not split into host and port is used whole.
std::string HostPart(std::string h) {
  h = Lower(h);
  if (auto hp = net::SplitHostPort(h)) return hp->first;
  return h;
}

bool EqualHost(std::string_view a, std::string_view b) { return HostPart(std::string(a)) == HostPart(std::string(b)); }

}  // namespace

// Tests the normalized values but puts the value as written into most messages. Client::New runs
// it on the download leg's settings too.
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
  // The padding names matter in this mode alone. Each placement needs the names it writes to: a
  // key for query and cookie, a header for header, and both for queryInHeader.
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
  // The caller holds mu_. Each event is set once and forgotten; a waiter that still cannot go on
  // registers a new one.
  for (auto& e : w) e.Set();
  w.clear();
}

// Changes this queue's count and the server-wide total together, so that what the queue gives back
// in the end matches what it took. Replacing a waiting packet of 100 bytes by one of 40 gives a
// delta of -60, and 60 is subtracted from both.
void UploadQueue::AccountLocked(std::ptrdiff_t delta) {
  const auto n = static_cast<size_t>(delta < 0 ? -delta : delta);
  if (delta < 0) {
    bytes_ -= n;
    if (total_) total_->fetch_sub(n);
  } else {
    bytes_ += n;
    if (total_) total_->fetch_add(n);
  }
}

UploadQueue::~UploadQueue() {
  // Close has already brought bytes_ to zero, so a closed queue gives nothing back twice.
  if (total_) total_->fetch_sub(bytes_);
}

// Stores one numbered packet, waiting while the queue is full. Numbers may arrive out of order:
// with next_ at 3, packet 5 is kept until 3 and 4 have been read, while a late packet 2 is dropped
// and still answered with success.
Task<Result<>> UploadQueue::Push(uint64_t seq, std::string payload) {
  for (;;) {
    task::Event wait;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Fail(ErrClosedPipe);
      if (reader_) co_return Fail(ErrReaderExists);
      // The packet the reader waits for is always taken, so a full byte
      // bound can never stall the tunnel.
      const bool next = seq == next_;
      // The count is tested before the insertion, so the map can come to hold one packet more than
      // LimitLocked().
      if (packets_.size() <= LimitLocked() && (next || bytes_ + payload.size() <= max_bytes_)) {
        // A number already delivered is never delivered again.
        if (seq >= next_) {
          // Over the server-wide budget an early packet is refused at once rather than left
          // waiting, and PacketUpload turns that into a 503. The awaited packet is let in, since
          // it can be read right away and its bytes released.
          if (!next && total_ && total_->load() + payload.size() > max_total_) co_return Fail(ErrBufferFull);
          auto& slot = packets_[seq];
          // A repeated number replaces the waiting packet, so the difference in size is what gets
          // counted.
          AccountLocked(static_cast<std::ptrdiff_t>(payload.size()) - static_cast<std::ptrdiff_t>(slot.size()));
          slot = std::move(payload);
        }
        WakeLocked(pushed_);
        co_return Ok();
      }
      // Registered while the lock is held, so a Read that makes room right after the lock is
      // released finds this event.
      popped_.push_back(wait);
    }
    co_await wait.Wait();
  }
}

// A queue takes one streamed body at most: a second reader is refused, and from now on Push fails
// too. Packets stored earlier are still delivered before the reader's bytes.
Result<> UploadQueue::PushReader(net::ConnPtr reader) {
  std::lock_guard lock(mu_);
  if (closed_) return Fail(ErrClosedPipe);
  if (reader_) return Fail(ErrReaderExists);
  reader_ = std::move(reader);
  WakeLocked(pushed_);
  return Ok();
}

// Delivers packets strictly by number, then falls back to the streamed reader. One call returns
// bytes of a single packet, and the rest of that packet waits in buf_.
Task<Result<size_t>> UploadQueue::Read(net::MutableBytes buf) {
  for (;;) {
    task::Event wait;
    net::ConnPtr reader;
    {
      std::lock_guard lock(mu_);
      // A loop, so that an empty packet is passed over instead of being returned as a read of 0
      // bytes.
      while (off_ >= buf_.size()) {
        auto it = packets_.find(next_);
        if (it == packets_.end()) break;
        buf_ = std::move(it->second);
        off_ = 0;
        packets_.erase(it);
        // Counted off when the packet leaves the map, so bytes still waiting in buf_ no longer
        // weigh on the bounds.
        AccountLocked(-static_cast<std::ptrdiff_t>(buf_.size()));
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
        // More than max_ packets are waiting and the next one is still missing, so the gap is
        // given up as lost.
        co_return Fail(ErrQueueTooLarge);
      } else {
        pushed_.push_back(wait);
      }
    }
    if (reader) {
      // Read outside the lock: it may take long, and Close must be able to take mu_ meanwhile.
      auto r = co_await reader->Read(buf);
      co_return r;
    }
    co_await wait.Wait();
  }
}

void UploadQueue::MarkConnected() {
  std::lock_guard lock(mu_);
  connected_ = true;
  // Pushes that wait are woken so that they test LimitLocked() again with the flag set.
  WakeLocked(popped_);
}

Result<> UploadQueue::Close() {
  net::ConnPtr reader;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    reader = reader_;
    // Nobody reads a closed queue's packets: their bytes go back to the
    // server's budget now, not when the last holder lets go.
    AccountLocked(-static_cast<std::ptrdiff_t>(bytes_));
    packets_.clear();
    WakeLocked(pushed_);
    WakeLocked(popped_);
  }
  // Done after mu_ is released. For a stream-up upload this raises the UploadBody's Done, which
  // lets Stream finish the upload's answer.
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
    // The path starts at the first slash after the host; without one the target becomes "/".
    auto slash = target.find('/', sep + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  // The fragment goes first, so a "?" inside it is not taken for a query: "/p/a?b=c#d?e" gives the
  // path "/p/a" and the query "b=c".
  target = target.substr(0, target.find('#'));
  auto q = target.find('?');
  r.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = std::string(target.substr(q + 1));
  r.host = std::string(req.header.Get("Host"));
  r.header = std::move(req.header);
  return r;
}

// Sorts a request by method, session and sequence number. In mode "auto" a GET with a session and
// no number is a download. Another method with a session is a packet-up upload if it has a number
// and a stream-up upload if not; with neither it is stream-one. The other modes allow a part of
// these rows, and a combination outside them gets a 404.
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
  // Answered before the padding is looked at, so an OPTIONS request needs none.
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

// Collects payload pieces from headers named key-0, key-1 and so on, and from cookies key_0,
// key_1, up to the first one missing: with 0 and 2 present, 2 is ignored. p.status stays 0 on
// success, which PacketUpload relies on.
Payload HeaderCookiePayload(const Config& c, const Request& r) {
  Payload p;
  const auto placement = c.GetNormalizedUplinkDataPlacement();
  auto decode = [&](std::string joined, const char* what) {
    // The pieces are joined before this call, since a cut need not fall on a base64 group. An "="
    // is refused: the data must come unpadded.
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

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// How one request is answered, over HTTP/1.1 or HTTP/2.
class Responder {
 public:
  virtual ~Responder() = default;
  // A complete answer: the message and a line end as plain text, or no body
  // when message is empty.
  virtual Task<Result<>> Plain(http1::Header h, int status, std::string_view message) = 0;
  // Status 200 of a streamed answer.
  virtual Task<Result<>> StreamHead(http1::Header h, bool event_stream) = 0;
  // Write and Finish follow StreamHead; an answer given with Plain is complete and takes neither.
  virtual Task<Result<size_t>> Write(net::ConstBytes b) = 0;
  virtual Task<void> Finish() = 0;
  // Completes when the client has left this request (or its connection).
  virtual Task<void> PeerGone() = 0;
  virtual Executor GetExecutor() const = 0;
  virtual net::Addr LocalAddr() const = 0;
  virtual net::Addr RemoteAddr() const = 0;
};

namespace {

void StreamFields(http1::Header& h, bool event_stream) {
  h.Set("X-Accel-Buffering", "no");
  h.Set("Cache-Control", "no-store");
  if (event_stream) h.Set("Content-Type", "text/event-stream");
}

class H1Responder final : public Responder {
 public:
  // Answers go to out, the connection itself. Reads must go through in, which may be wrapped to
  // return bytes that were read ahead.
  H1Responder(net::ConnPtr out, net::ConnPtr in) : out_(std::move(out)), in_(std::move(in)) {}
  // Set before an answer that ends the connection.
  bool close_after = false;

  Task<Result<>> Plain(http1::Header h, int status, std::string_view message) override {
    std::string body;
    if (!message.empty()) {
      h.Set("Content-Type", "text/plain; charset=utf-8");
      h.Set("X-Content-Type-Options", "nosniff");
      body = std::string(message) + "\n";
    }
    http1::Response resp;
    resp.status = status;
    resp.reason = std::string(http1::StatusText(status));
    resp.header = std::move(h);
    resp.header.Set("Content-Length", std::to_string(body.size()));
    if (close_after) resp.header.Set("Connection", "close");
    co_return co_await WriteAll(http1::Serialize(resp) + body);
  }
  Task<Result<>> StreamHead(http1::Header h, bool event_stream) override {
    StreamFields(h, event_stream);
    h.Set("Transfer-Encoding", "chunked");
    http1::Response resp;
    resp.status = 200;
    resp.reason = "OK";
    resp.header = std::move(h);
    co_return co_await WriteAll(http1::Serialize(resp));
  }
  Task<Result<size_t>> Write(net::ConstBytes b) override {
    auto w = co_await h1::WriteChunk(*out_, b);
    if (!w) co_return Fail(w.error());
    // Reports the caller's bytes, not the larger chunk frame that was written.
    co_return b.size();
  }
  Task<void> Finish() override { (void)co_await h1::FinishChunks(*out_); }
  // Nothing may follow a streamed request here: any end of the client's
  // side (or a byte more) means it left.
  Task<void> PeerGone() override {
    std::vector<std::byte> one(1);
    (void)co_await in_->Read(one);
  }
  Executor GetExecutor() const override { return out_->GetExecutor(); }
  net::Addr LocalAddr() const override { return out_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return out_->RemoteAddr(); }

 private:
  Task<Result<>> WriteAll(const std::string& s) {
    auto w = co_await out_->Write(net::AsBytes(s));
    if (!w) co_return Fail(w.error());
    co_return Ok();
  }
  net::ConnPtr out_, in_;
};

http2::Fields H2Fields(const http1::Header& h) {
  http2::Fields f;
  for (const auto& [k, v] : h.Fields()) {
    std::string name = Lower(k);
    // HTTP/2 and HTTP/3 need lower-case names and forbid these connection-level fields.
    if (name == "connection" || name == "transfer-encoding") continue;
    f.push_back({std::move(name), v});
  }
  return f;
}

// The body of a plain answer on HTTP/2 or HTTP/3 (the message and a line
// end), its headers set in h.
std::string PlainBody(http1::Header& h, std::string_view message) {
  if (!message.empty()) {
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
  }
  // The line end is counted: "404 page not found" has 18 characters, so the length is 19. An empty
  // message gives an explicit 0.
  std::string body = message.empty() ? "" : std::string(message) + "\n";
  h.Set("Content-Length", std::to_string(body.size()));
  return body;
}

class H2Responder final : public Responder {
 public:
  explicit H2Responder(http2::StreamPtr st) : st_(std::move(st)) {}
  Task<Result<>> Plain(http1::Header h, int status, std::string_view message) override {
    std::string body = PlainBody(h, message);
    // The flag says whether a body follows; without one the answer ends here and CloseWrite is not
    // called.
    NIMBRA_CO_TRY_VOID(st_->Respond({status, H2Fields(h)}, !body.empty()));
    if (body.empty()) co_return Ok();
    auto w = co_await st_->Write(net::AsBytes(body));
    if (!w) co_return Fail(w.error());
    co_return st_->CloseWrite();
  }
  Task<Result<>> StreamHead(http1::Header h, bool event_stream) override {
    StreamFields(h, event_stream);
    co_return st_->Respond({200, H2Fields(h)}, true);
  }
  Task<Result<size_t>> Write(net::ConstBytes b) override { return st_->Write(b); }
  Task<void> Finish() override {
    (void)st_->CloseWrite();
    co_return;
  }
  Task<void> PeerGone() override { return st_->Gone(); }
  Executor GetExecutor() const override { return st_->GetExecutor(); }
  net::Addr LocalAddr() const override { return st_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return st_->RemoteAddr(); }

 private:
  http2::StreamPtr st_;
};

http3::Fields H3Fields(const http1::Header& h) {
  http3::Fields f;
  for (auto& [name, value] : H2Fields(h)) f.push_back({std::move(name), std::move(value)});
  return f;
}

class H3Responder final : public Responder {
 public:
  H3Responder(http3::RequestStreamPtr st, quic::ConnectionPtr conn) : st_(std::move(st)), conn_(std::move(conn)) {}
  Task<Result<>> Plain(http1::Header h, int status, std::string_view message) override {
    std::string body = PlainBody(h, message);
    http3::Response r{status, H3Fields(h)};
    NIMBRA_CO_TRY_VOID(co_await st_->Respond(r));
    if (!body.empty()) {
      auto w = co_await st_->Write(net::AsBytes(body));
      if (!w) co_return Fail(w.error());
    }
    // Unlike on HTTP/2, Respond is not told whether a body follows, so the sending side is closed
    // in both cases.
    co_return st_->CloseWrite();
  }
  Task<Result<>> StreamHead(http1::Header h, bool event_stream) override {
    StreamFields(h, event_stream);
    http3::Response r{200, H3Fields(h)};
    auto ok = co_await st_->Respond(r);
    co_return ok;
  }
  Task<Result<size_t>> Write(net::ConstBytes b) override { return st_->Write(b); }
  Task<void> Finish() override {
    (void)st_->CloseWrite();
    co_return;
  }
  // A client that cancels its request makes the next write fail; the end
  // of its connection is seen here.
  Task<void> PeerGone() override {
    (void)co_await conn_->Done();
  }
  Executor GetExecutor() const override { return st_->GetExecutor(); }
  net::Addr LocalAddr() const override { return st_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return st_->RemoteAddr(); }

 private:
  http3::RequestStreamPtr st_;
  quic::ConnectionPtr conn_;
};

// The tunnel stream of one accepted split-HTTP request: reads from the
// session's queue or the request body, writes the streamed answer.
class TunnelConn final : public net::Conn {
 public:
  using Reader = std::function<Task<Result<size_t>>(net::MutableBytes)>;
  TunnelConn(std::shared_ptr<Responder> out, Reader reader, std::function<void()> on_close)
      : out_(std::move(out)), reader_(std::move(reader)), on_close_(std::move(on_close)) {}
  // A tunnel dropped without Close still runs on_close_ and raises Done.
  ~TunnelConn() override { (void)Close(); }

  Executor GetExecutor() const override { return out_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (closed_) co_return Fail(ErrClosed);
    auto r = co_await reader_(buf);
    co_return r;
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (closed_) co_return Fail(ErrClosedPipe);
    auto w = co_await out_->Write(buf);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
  Result<> Close() override {
    // The handler, WatchEnd, Stream and the destructor may each close the tunnel; the first one
    // does the work.
    if (closed_.exchange(true)) return Ok();
    // The session is removed before Done is raised, so Stream finishes the answer after its
    // session has left the map. Stream-one has no session and passes no function.
    if (on_close_) on_close_();
    done_.Set();
    return Ok();
  }
  net::Addr LocalAddr() const override { return out_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return out_->RemoteAddr(); }
  // Reads come from a queue or a body the connection below also serves;
  // their deadlines are emulated above this layer (NewDeadlineConn).
  Result<> SetReadDeadline(net::TimePoint) override { return Ok(); }
  Result<> SetWriteDeadline(net::TimePoint) override { return Ok(); }

  const task::Event& Done() const { return done_; }

 private:
  std::shared_ptr<Responder> out_;
  Reader reader_;
  std::function<void()> on_close_;
  std::atomic<bool> closed_{false};
  task::Event done_;
};

// A stream-up upload's body as the session queue sees it: its Close ends
// the upload request. The download's tunnel reads it, often on another
// worker, while the upload's answer (head, keep-alive padding, last chunk)
// is written on the upload connection's own executor: its reads go there
// too, so that connection (a TLS one is not thread-safe) is only ever
// touched from one thread.
class UploadBody final : public net::WrapperConn {
 public:
  explicit UploadBody(net::ConnPtr body) : WrapperConn(std::move(body)) {}
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    auto read = conn_->Read(buf);
    auto r = co_await task::On(conn_->GetExecutor(), std::move(read));
    co_return r;
  }
  Result<> Close() override {
    // Does not close the connection below: Stream, waiting on Done, first finishes the answer on
    // it.
    done_.Set();
    return Ok();
  }
  const task::Event& Done() const { return done_; }

 private:
  task::Event done_;
};

Task<void> WatchEnd(std::shared_ptr<Responder> out, std::shared_ptr<TunnelConn> tunnel) {
  // Without this, a client that leaves while the tunnel is idle would go unnoticed until a later
  // write fails.
  co_await out->PeerGone();
  (void)tunnel->Close();
}

// Keep-alive padding on a stream-up upload's answer, so that intermediaries
// see traffic on it: a run of "X" now and then until the upload ends.
Task<void> KeepAlive(std::shared_ptr<Responder> out, task::Event done, Range padding, Range secs) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!done.IsSet()) {
    // At least one byte, because a draw of 0 would make an empty write, and WriteChunk sends
    // nothing for that.
    std::string pad(static_cast<size_t>(std::max<int64_t>(padding.Rand(), 1)), 'X');
    auto w = co_await out->Write(net::AsBytes(pad));
    if (!w) co_return;
    t.expires_after(std::chrono::seconds(secs.Rand()));
    // Waits for the pause or the end of the upload, whichever comes first, so the end is noticed
    // without sitting out the pause.
    auto wait = done.Wait();
    (void)co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || std::move(wait));
  }
}

// The whole body of an HTTP/2 request, failing beyond `limit` bytes.
Task<Result<std::string>> ReadAllH2(net::Conn& st, size_t limit) {
  std::string out;
  std::vector<std::byte> buf(16 * 1024);
  for (;;) {
    auto r = co_await st.Read(buf);
    if (!r) {
      if (r.error().Is(ErrEOF)) co_return out;
      co_return Fail(r.error());
    }
    if (out.size() + *r > limit) co_return Fail(http1::ErrBodyTooLarge);
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

std::string ClientOf(const net::Addr& remote) {
  // Where there is an IP address the port is left out, so connections from one client share a
  // count in pending_per_client_.
  return remote.ip.valid ? remote.ip.addr.to_string() : remote.String();
}

}  // namespace

Result<std::shared_ptr<Server>> Server::New(Config c, ConnHandler handler) {
  auto s = std::make_shared<Server>();
  // The ranges are resolved once here, so a bad setting fails at start-up and requests draw from
  // ready values.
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

size_t Server::PendingSessions() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::chrono::milliseconds PendingLife() { return std::min(kPendingLife, net::HandshakeTimeout()); }

// Returns the session of this id or makes a pending one, because an upload and the download can
// arrive in either order. An existing session is returned whatever the limits say. Making one at a
// limit pushes out the oldest pending session: the client's own when its share is used up,
// otherwise the oldest overall.
Server::SessionPtr Server::Upsert(const std::string& id, const std::string& client, const Executor& ex) {
  SessionPtr s, evicted;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
    // Checked before anything is made for the id.
    if (auto per = pending_per_client_.find(client);
        per != pending_per_client_.end() && per->second.size() >= kMaxPendingPerClient)
      evicted = EvictLocked(per->second.front());
    else if (pending_.size() >= kMaxPendingSessions)
      evicted = EvictLocked(pending_.front());
    s = std::make_shared<Session>();
    s->id = id;
    s->queue = std::make_shared<UploadQueue>(static_cast<size_t>(buffered_.Max), kEarlyPackets, buffered_bytes_);
    s->client = client;
    sessions_[id] = s;
    // The list positions are kept so that UnpendLocked can take the session out of both lists
    // without a search.
    s->in_all = pending_.insert(pending_.end(), s);
    // Looked up afresh: evicting the client's last pending session erases its entry, so `per` may
    // no longer be valid.
    auto& mine = pending_per_client_[client];
    s->in_client = mine.insert(mine.end(), s);
  }
  // Closed after the lock is released, so the queue's lock is not taken inside the server's.
  // Settling the session lets its reaper end early.
  if (evicted) {
    (void)evicted->queue->Close();
    evicted->settled.Set();
  }
  // The task holds the session but refers to the server weakly, so a running timer does not keep
  // the server alive.
  task::Spawn(ex, Reap(weak_from_this(), s, PendingLife()), "xhttp session reaper");
  return s;
}

void Server::UnpendLocked(Session& s) {
  // Claiming, deleting and evicting all come through here; the flag keeps the stored list
  // positions from being erased twice.
  if (!s.pending) return;
  s.pending = false;
  pending_.erase(s.in_all);
  auto per = pending_per_client_.find(s.client);
  if (per != pending_per_client_.end()) {
    per->second.erase(s.in_client);
    // An empty list is dropped, or the map would keep an entry for each client ever seen.
    if (per->second.empty()) pending_per_client_.erase(per);
  }
}

Server::SessionPtr Server::EvictLocked(const SessionPtr& s) {
  SessionPtr keep = s;  // s may be the list's own element
  if (auto it = sessions_.find(keep->id); it != sessions_.end() && it->second == keep) sessions_.erase(it);
  UnpendLocked(*keep);
  return keep;
}

void Server::MarkConnected(const SessionPtr& s) {
  {
    std::lock_guard lock(mu_);
    // Once out of the pending lists the session can no longer be evicted or reaped; from here on
    // the tunnel's close removes it.
    UnpendLocked(*s);
  }
  s->queue->MarkConnected();
  s->settled.Set();
}

void Server::Delete(const std::string& id, const SessionPtr& s) {
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(id);
    // The session has already left the map, or its id belongs to another one now. Whoever removed
    // it also closes its queue.
    if (it == sessions_.end() || it->second != s) return;
    sessions_.erase(it);
    UnpendLocked(*s);
  }
  (void)s->queue->Close();
  s->settled.Set();
}

void Server::Expire(const SessionPtr& s) {
  {
    std::lock_guard lock(mu_);
    // A download may have claimed the session on another thread after the
    // timer fired: a claimed session is the tunnel's now, never the reaper's.
    if (!s->pending) return;
    EvictLocked(s);
  }
  (void)s->queue->Close();
  s->settled.Set();
}

Task<void> Server::Reap(std::weak_ptr<Server> weak, SessionPtr s, std::chrono::milliseconds life) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(life);
  auto timer = t.async_wait(asio::as_tuple(asio::use_awaitable));
  auto settled = s->settled.Wait();
  // Index 0 means that the timer won. Otherwise the session was claimed or removed, and there is
  // nothing left to reap.
  auto first = co_await (std::move(timer) || std::move(settled));
  if (first.index() != 0) co_return;
  if (auto self = weak.lock()) self->Expire(s);
}

// Both callers make this before they judge the request, so refusals carry the same headers and
// padding as other answers.
http1::Header Server::AnswerHeader(const Request& r) const {
  http1::Header answer;
  WriteResponseHeader(config_, answer, r.method, r.header);
  ApplyXPaddingToResponse(answer, PaddingSpec(config_, padding_.Rand(), false));
  return answer;
}

// Gathers the payload, checks it, and only then looks up the session and pushes, so a request
// refused by these checks creates no session. With placement "auto" the header, cookie and body
// parts are joined in that order.
Task<Payload> Server::PacketUpload(const Verdict& v, const Request& r, std::optional<uint64_t> declared,
                                   const ReadAllFunc& read_all, const std::string& client, const Executor& ex) {
  const auto placement = config_.GetNormalizedUplinkDataPlacement();
  const auto limit = static_cast<size_t>(max_post_.Max);
  auto p = HeaderCookiePayload(config_, r);
  auto refuse = [&p](int status, std::string msg) {
    p.status = status;
    p.message = std::move(msg);
  };
  if (p.status == 0 && (placement == "auto" || placement == "body")) {
    // With a limit of 1000, a declared length of 1001 is refused without reading. What is read is
    // bounded as well, because the length may be absent.
    if (declared && *declared > limit) {
      refuse(413, "body too large");
    } else {
      auto all = co_await read_all(limit);
      if (!all && all.error().Is(http1::ErrBodyTooLarge)) refuse(413, "body too large");
      else if (!all) refuse(400, "failed to read body");
      else p.bytes += *all;
    }
  }
  // The limit holds for the sum: with 1000 allowed, 600 bytes from headers and 600 from the body
  // pass singly but fail together.
  if (p.status == 0 && p.bytes.size() > limit) refuse(413, "body too large");
  uint64_t seq = 0;
  if (p.status == 0) {
    auto [ptr, ec] = std::from_chars(v.seq.data(), v.seq.data() + v.seq.size(), seq);
    // The whole text must be a number: "12a" stops at the "a" and is refused.
    if (ec != std::errc() || ptr != v.seq.data() + v.seq.size()) refuse(400, "invalid xhttp seq");
  }
  if (p.status != 0) co_return p;
  auto queue = Upsert(v.session, client, ex)->queue;
  // Noted before Push takes the bytes; the callers choose the Cache-Control header by it.
  p.empty = p.bytes.empty();
  auto pushed = co_await queue->Push(seq, std::move(p.bytes));
  p.bytes.clear();
  if (!pushed) refuse(pushed.error().Is(ErrBufferFull) ? 503 : 500, pushed.error().Message());
  co_return p;
}

// Serves the three streaming rows and returns when the request is over. A stream-up upload ends
// through a chain: the download's tunnel closes, Delete closes the queue, the queue closes the
// UploadBody, and its Done ends the wait here. If no download comes, the reaper starts the same
// chain at the queue.
Task<void> Server::Stream(Verdict v, net::ConnPtr body, std::shared_ptr<Responder> out, http1::Header answer,
                          bool has_referer, std::string client) {
  auto ex = out->GetExecutor();
  SessionPtr s;
  if (v.row == Row::kStreamUpUpload || v.row == Row::kDownload) {
    s = Upsert(v.session, client, ex);
  }
  if (v.row == Row::kStreamUpUpload) {
    auto upload = std::make_shared<UploadBody>(body);
    if (auto pushed = s->queue->PushReader(upload); !pushed) {
      (void)co_await out->Plain(std::move(answer), 409, pushed.error().Message());
      co_return;
    }
    auto w = co_await out->StreamHead(std::move(answer), !config_.NoSSEHeader);
    if (w) {
      // Without a Referer, or with the range switched off, the answer carries no padding while the
      // upload runs.
      if (has_referer && stream_up_secs_.Max > 0)
        task::Spawn(ex, KeepAlive(out, upload->Done(), padding_, stream_up_secs_), "xhttp keep-alive");
      auto done = upload->Done().Wait();
      co_await std::move(done);
    }
    co_await out->Finish();
    co_return;
  }

  std::shared_ptr<TunnelConn> tunnel;
  if (v.row == Row::kDownload) {
    // Claimed before the head is sent, so the reaper cannot take the session while that write is
    // under way.
    MarkConnected(s);
    auto q = s->queue;
    // The tunnel must not keep the server alive, so its close function refers to it weakly. The
    // session and its queue are held strongly, since the reads need them.
    std::weak_ptr<Server> weak = shared_from_this();
    std::string id = v.session;
    tunnel = std::make_shared<TunnelConn>(
        out, [q](net::MutableBytes b) { return q->Read(b); },
        [weak, id, s] {
          if (auto srv = weak.lock()) srv->Delete(id, s);
        });
  } else {
    // Stream-one has no session: the tunnel reads the request body itself.
    tunnel = std::make_shared<TunnelConn>(out, [body](net::MutableBytes b) { return body->Read(b); }, nullptr);
  }
  auto w = co_await out->StreamHead(std::move(answer), v.row == Row::kDownload && !config_.NoSSEHeader);
  if (!w) {
    (void)tunnel->Close();
    co_return;
  }
  // Until the tunnel's first bytes (its protocol's request) are in; the
  // protocol clears it.
  auto carried = net::NewDeadlineConn(tunnel);
  (void)carried->SetReadDeadline(net::HandshakeDeadline());
  task::Spawn(ex, handler_(std::move(carried)), "xhttp tunnel");
  // Started for downloads alone. In stream-one the tunnel's own reads see the client leave, and on
  // HTTP/1.1 PeerGone would take a byte from the body.
  if (v.row == Row::kDownload) task::Spawn(ex, WatchEnd(out, tunnel), "xhttp download watch");
  {
    // Returning earlier would let ServeH1 close the connection while the tunnel still uses it.
    auto done = tunnel->Done().Wait();
    co_await std::move(done);
  }
  (void)tunnel->Close();
  co_await out->Finish();
}

Task<void> Server::ServeConn(net::ConnPtr conn) {
  // HTTP/2 (by ALPN over TLS, or prior knowledge in the clear) begins with
  // its connection preface.
  pool::Buffer b(kPreface.size());
  b.Reset();
  bool h2 = true;
  // Leaves at the first byte that differs: "GET" differs at once, while "POST" shares the "P" and
  // differs at its second byte. No more than the length of the preface is read, and PutBack
  // returns those bytes to the stream for whichever protocol follows.
  while (b.Len() < kPreface.size()) {
    auto r = co_await conn->Read(b.Free().first(kPreface.size() - b.Len()));
    if (!r) {
      (void)conn->Close();
      co_return;
    }
    b.Extend(*r);
    if (std::memcmp(b.Content().data(), kPreface.data(), b.Len()) != 0) {
      h2 = false;
      break;
    }
  }
  conn = http1::PutBack(conn, std::move(b));
  if (!h2) {
    co_await ServeH1(std::move(conn));
    co_return;
  }
  // The session drops itself when it carries no stream; each stream has a
  // deadline of its own.
  (void)conn->SetReadDeadline(net::kNoDeadline);
  http2::Options o;
  o.idle_timeout = net::HandshakeTimeoutSeconds();
  auto s = http2::Session::Server(conn, H2Handler(), o);
  if (!s) {
    (void)conn->Close();
    co_return;
  }
  co_await (*s)->Done();
}

http2::Session::Handler Server::H2Handler() {
  // The handler refers to the server weakly, so an open session does not keep it alive. The lambda
  // is not a coroutine itself but returns the task of another one, so no suspended task reads its
  // captures.
  std::weak_ptr<Server> weak = shared_from_this();
  return [weak](http2::StreamPtr st) -> Task<void> {
    auto self = weak.lock();
    if (!self) return [](http2::StreamPtr) -> Task<void> { co_return; }(std::move(st));
    auto out = std::make_shared<H2Responder>(st);
    return self->ServeStream(std::move(st), std::move(out));
  };
}

Task<void> Server::ServeQUIC(quic::ConnectionPtr conn) {
  std::weak_ptr<Server> weak = shared_from_this();
  http3::Session::Handler h = [weak, conn](http3::RequestStreamPtr st) -> Task<void> {
    auto self = weak.lock();
    if (!self) return [](http3::RequestStreamPtr) -> Task<void> { co_return; }(std::move(st));
    // The connection goes along because PeerGone on HTTP/3 waits for the end of the connection,
    // not of the stream.
    auto out = std::make_shared<H3Responder>(st, conn);
    return self->ServeStream(std::move(st), std::move(out));
  };
  co_await http3::ServeGuarded(conn, strangers_, std::move(h));
}

template <typename StreamPtr>
Task<void> Server::ServeStream(StreamPtr st, std::shared_ptr<Responder> out) {
  // Holds the server while the request runs, since the handlers refer to it weakly.
  auto self = shared_from_this();
  // An upload's body comes within the first-request time; a streamed
  // request's tunnel then has a deadline of its own.
  (void)st->SetReadDeadline(net::HandshakeDeadline());
  const auto& q = st->GetRequest();
  Request r;
  r.method = q.method;
  std::string_view target = q.path;
  target = target.substr(0, target.find('#'));
  auto qm = target.find('?');
  r.path = std::string(target.substr(0, qm));
  if (qm != std::string_view::npos) r.query = std::string(target.substr(qm + 1));
  r.host = q.authority;
  for (const auto& f : q.headers) r.header.Add(http1::CanonicalKey(f.name), f.value);
  // The host normally comes in the authority; the Host field fills in when that is empty.
  if (r.host.empty()) r.host = std::string(r.header.Get("Host"));
  http1::Header answer = AnswerHeader(r);
  Verdict v = Inspect(config_, padding_, r);
  if (v.row == Row::kReject || v.row == Row::kOptions) {
    (void)co_await out->Plain(std::move(answer), v.status, v.message);
    co_return;
  }
  const std::string client = ClientOf(st->RemoteAddr());
  if (v.row == Row::kPacketUpUpload) {
    std::optional<uint64_t> declared;
    if (auto cl = r.header.Get("Content-Length"); !cl.empty()) {
      uint64_t n = 0;
      auto [ptr, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      // A malformed length counts as undeclared, and ReadAllH2 still enforces the limit.
      if (ec == std::errc() && ptr == cl.data() + cl.size()) declared = n;
    }
    ReadAllFunc read_all = [st](size_t limit) { return ReadAllH2(*st, limit); };
    auto p = co_await PacketUpload(v, r, declared, read_all, client, st->GetExecutor());
    if (p.status == 0 && p.empty) answer.Set("Cache-Control", "no-store");
    const int status = p.status ? p.status : 200;
    (void)co_await out->Plain(std::move(answer), status, p.message);
    co_return;
  }
  (void)st->SetReadDeadline(net::kNoDeadline);
  co_await Stream(std::move(v), st, out, std::move(answer), !r.header.Get("Referer").empty(), client);
}

// Serves the requests of one connection in turn. After a whole answer the connection stays open if
// the request's body was read to its end; a streaming row is the last request it carries.
Task<void> Server::ServeH1(net::ConnPtr conn) {
  auto self = shared_from_this();
  const std::string client = ClientOf(conn->RemoteAddr());
  net::ConnPtr in = conn;
  auto ex = conn->GetExecutor();
  for (;;) {
    // Each request's head (and an upload's body) comes within the
    // first-request time, so an idle or half-sent connection is dropped.
    (void)in->SetReadDeadline(net::HandshakeDeadline());
    auto head = co_await http1::ReadHead(*in, kMaxHead);
    // A client that closes between requests ends the loop here, as does one that runs into the
    // deadline; neither gets an answer.
    if (!head) break;
    auto out = std::make_shared<H1Responder>(conn, in);
    auto req = ParseServerRequest(head->text);
    // A request that did not parse has no headers to look at. The error put in its place is a
    // filler, and the test below sends the 400.
    auto framing = req ? h1::RequestFraming(req->header) : Result<std::pair<h1::Framing, uint64_t>>(Fail(ErrClosed));
    if (!req || !framing) {
      // Without a valid head and framing the start of the next request is unknown, so the
      // connection cannot go on.
      out->close_after = true;
      (void)co_await out->Plain({}, 400, "400 Bad Request");
      break;
    }
    auto body = std::make_shared<h1::BodyReader>(in, std::move(head->rest), framing->first, framing->second);
    req->has_body = framing->first != h1::Framing::kNone;
    http1::Header answer = AnswerHeader(*req);
    Verdict v = Inspect(config_, padding_, *req);
    if (v.row == Row::kReject || v.row == Row::kOptions || v.row == Row::kPacketUpUpload) {
      Payload p;
      if (v.row == Row::kPacketUpUpload) {
        std::optional<uint64_t> declared;
        // A chunked body has no declared length; ReadAll stops it at the limit.
        if (framing->first == h1::Framing::kLength) declared = framing->second;
        ReadAllFunc read_all = [body](size_t limit) { return body->ReadAll(limit); };
        p = co_await PacketUpload(v, *req, declared, read_all, client, ex);
        if (p.status == 0 && p.empty) answer.Set("Cache-Control", "no-store");
      } else {
        p.status = v.status;
        p.message = v.message;
      }
      // An answer given before its body was read ends the connection, so
      // the body can never be taken for the next request.
      out->close_after = !body->Done();
      const int status = p.status ? p.status : 200;
      auto w = co_await out->Plain(std::move(answer), status, p.message);
      if (!w || out->close_after) break;
      in = http1::PutBack(in, body->TakeRest());
      continue;
    }
    // The streaming rows end the connection when their tunnel ends.
    (void)in->SetReadDeadline(net::kNoDeadline);
    co_await Stream(std::move(v), body, out, std::move(answer), !req->header.Get("Referer").empty(), client);
    break;
  }
  (void)conn->Close();
}

}  // namespace nimbra::xhttp

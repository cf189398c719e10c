// The controller over HTTP/2 (the TLS endpoint offers "h2"): each stream
// is one request, answered through the same router as HTTP/1.1.
#include <algorithm>
#include <cctype>

#include "common/http2/http2.h"
#include "hub/route/http.h"

namespace nimbra::route {

namespace {

// Fields that only mean something on an HTTP/1.1 connection.
bool ConnectionSpecific(std::string_view name) {
  return name == "connection" || name == "keep-alive" || name == "transfer-encoding" || name == "upgrade" ||
         name == "proxy-connection";
}

class StreamSink final : public ReplySink {
 public:
  StreamSink(http2::StreamPtr s, std::chrono::seconds timeout) : s_(std::move(s)), timeout_(timeout) {}

  Result<> Head(int status, const Fields& header, bool body) override {
    if (sent_) return Ok();
    sent_ = true;
    http2::Response r;
    r.status = status;
    for (const auto& [k, v] : header) {
      std::string name(k);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      if (!ConnectionSpecific(name)) r.headers.push_back({std::move(name), v});
    }
    return s_->Respond(r, body);
  }

  Task<Result<>> Body(std::string_view data) override {
    (void)s_->SetWriteDeadline(net::Clock::now() + timeout_);
    auto bytes = net::AsBytes(data);
    while (!bytes.empty()) {
      auto n = co_await s_->Write(bytes);
      if (!n) co_return Fail(n.error());
      bytes = bytes.subspan(*n);
    }
    co_return Ok();
  }

 private:
  http2::StreamPtr s_;
  std::chrono::seconds timeout_;
  bool sent_ = false;
};

// After a refusal the peer may still be sending: a little more is taken
// in, so a short body ends cleanly; past that the stream is reset.
Task<void> DrainAndClose(const http2::StreamPtr& st, std::vector<std::byte>& buf) {
  (void)st->SetReadDeadline(net::Clock::now() + kDrainTime);
  size_t got = 0;
  while (got < kDrainLimit) {
    auto n = co_await st->Read(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  (void)st->Close();
}

Task<void> ServeStream(http2::StreamPtr st, std::shared_ptr<const Handler> handler, ServeOptions opt,
                       net::Addr remote) {
  const auto& in = st->GetRequest();
  Request req;
  req.method = in.method;
  auto q = in.path.find('?');
  req.raw_path = in.path.substr(0, q);
  if (q != std::string::npos) req.raw_query = in.path.substr(q + 1);
  req.header.emplace_back("Host", in.authority);
  for (const auto& f : in.headers) req.header.emplace_back(f.name, f.value);
  req.query = ParseQuery(req.raw_query);
  req.remote = std::move(remote);

  ResponseWriter w(st, 11);
  StreamSink sink(st, w.write_timeout);
  w.h2 = &sink;
  // Each stream is judged on its head as a request on its own connection
  // would be; a refused one is answered and reset, its body never read.
  Admission verdict;
  verdict.authenticated = true;
  if (opt.admit) verdict = opt.admit(req, w);
  std::vector<std::byte> buf(16 * 1024);
  if (verdict.refused) {
    (void)co_await w.Flush();
    co_await DrainAndClose(st, buf);
    co_return;
  }
  if (verdict.authenticated && opt.on_authenticated) opt.on_authenticated();
  const size_t limit = verdict.authenticated ? opt.body_limit : std::min(opt.body_limit, kStrangerBodyLimit);
  (void)st->SetReadDeadline(net::Clock::now() + (verdict.authenticated ? opt.read_timeout : opt.stranger_time));
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) {
      if (!n.error().Is(ErrEOF)) co_return;
      break;
    }
    if (req.body.size() + *n > limit) {
      w.Text(413, std::string(StatusText(413)));
      (void)co_await w.Flush();
      co_await DrainAndClose(st, buf);
      co_return;
    }
    req.body.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (void)st->SetReadDeadline(net::kNoDeadline);

  if (!co_await Handle(*handler, req, w)) co_return;
  if (w.Hijacked()) co_return;
  if (!w.Streaming()) {
    if (req.method == "HEAD") w.body.clear();
    (void)co_await w.Flush();
  }
  (void)st->CloseWrite();
}

}  // namespace

Task<void> ServeH2(net::ConnPtr conn, std::shared_ptr<const Handler> handler, ServeOptions opt) {
  auto remote = conn->RemoteAddr();
  http2::Options o;
  o.idle_timeout = opt.read_timeout;
  o.max_header_bytes = opt.header_limit;
  auto s = http2::Session::Server(
      conn,
      [handler, opt, remote](http2::StreamPtr st) { return ServeStream(std::move(st), handler, opt, remote); }, o);
  if (!s) {
    (void)conn->Close();
    co_return;
  }
  co_await (*s)->Done();
}

}  // namespace nimbra::route

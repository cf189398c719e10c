/*
 * Wraps a connection so that a proxy stream travels as HTTP traffic, in two forms. H2Conn opens
 * one PUT stream on an HTTP/2 session at the first read, write or half-close and passes payload
 * through it both ways. HTTPConn puts the first write behind a built request head and strips the
 * answer's head before the first read; later bytes pass unchanged. Reader and writer each own
 * their flag, and the HTTP/2 stream they share is guarded by a mutex.
 */
#include "transport/vmess/h2.h"

#include <mutex>
#include <random>

#include "common/http1/http1.h"
#include "common/http2/http2.h"
#include "common/net/wrapper.h"

namespace nimbra::vmess {

namespace {

// n must be at least 1, because n - 1 wraps around at 0; callers rule out empty lists first. The
// generator is per thread, so it needs no lock.
size_t Pick(size_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(rng);
}

class H2Conn final : public net::Conn {
 public:
  H2Conn(net::ConnPtr conn, http2::SessionPtr s, H2Config cfg)
      : conn_(std::move(conn)), session_(std::move(s)), cfg_(std::move(cfg)) {}
  ~H2Conn() override { (void)Close(); }

  Executor GetExecutor() const override { return conn_->GetExecutor(); }

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    auto st = Establish();
    if (!st) co_return Fail(st.error());
    if (!answered_) {
      // The status is not examined: whatever body follows is the payload.
      auto head = co_await (*st)->WaitResponse();
      if (!head) co_return Fail(head.error());
      answered_ = true;
    }
    co_return co_await (*st)->Read(buf);
  }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    auto st = Establish();
    if (!st) co_return Fail(st.error());
    co_return co_await (*st)->Write(buf);
  }

  // A half-close before any payload still opens the request, which then has an empty body.
  Result<> CloseWrite() override {
    auto st = Establish();
    if (!st) return Fail(st.error());
    return (*st)->CloseWrite();
  }

  Result<> Close() override {
    http2::StreamPtr st;
    {
      // The stream is copied out so that mu_ is not held while it is closed. It is null when no
      // request was opened.
      std::lock_guard lk(mu_);
      st = stream_;
    }
    if (st) (void)st->Close();
    session_->Close();
    return Ok();
  }

  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }

 private:
  // The one request, shared by the first read and the first write.
  Result<http2::StreamPtr> Establish() {
    // The lock covers both the check and the open, so a racing first read and first write get the
    // same stream. A failed Open leaves stream_ null, and the next call tries again with a newly
    // picked host.
    std::lock_guard lk(mu_);
    if (stream_) return stream_;
    http2::Request req;
    req.method = "PUT";
    req.scheme = "https";
    req.authority = cfg_.Hosts[Pick(cfg_.Hosts.size())];
    req.path = cfg_.Path.empty() ? "/" : cfg_.Path;
    req.headers.push_back({"accept-encoding", "identity"});
    auto st = session_->Open(std::move(req));
    if (!st) return Fail(st.error());
    stream_ = *st;
    return stream_;
  }

  net::ConnPtr conn_;
  http2::SessionPtr session_;
  H2Config cfg_;
  std::mutex mu_;
  http2::StreamPtr stream_;
  bool answered_ = false;  // reader's own
};

class HTTPConn final : public net::WrapperConn {
 public:
  HTTPConn(net::ConnPtr c, HTTPConfig cfg) : net::WrapperConn(std::move(c)), cfg_(std::move(cfg)) {}

  Task<Result<size_t>> Write(net::ConstBytes b) override {
    if (requested_) co_return co_await conn_->Write(b);
    std::string path = cfg_.Path.empty() ? "/" : cfg_.Path[Pick(cfg_.Path.size())];
    std::string host = cfg_.Host;
    http1::Request req;
    req.method = cfg_.Method.empty() ? "GET" : cfg_.Method;
    req.target = path;
    bool agent = false;
    for (const auto& [name, values] : cfg_.Headers) {
      if (values.empty()) continue;  // no value to choose: the field is left out
      const auto& v = values[Pick(values.size())];
      if (name == "Host") {
        host = v;
        continue;
      }
      auto key = http1::CanonicalKey(name);
      if (key == "User-Agent") agent = true;
      req.header.Add(std::move(key), v);
    }
    http1::Header head;
    head.Add("Host", host);
    if (!agent) head.Add("User-Agent", "Go-http-client/1.1");
    // Counts the first payload alone: a 100-byte first write sends 100 here, and later writes
    // bypass this path.
    head.Add("Content-Length", std::to_string(b.size()));
    for (const auto& [k, v] : req.header.Fields()) head.Add(k, v);
    req.header = std::move(head);
    std::string wire = http1::Serialize(req);
    wire.append(net::AsText(b));
    auto w = co_await conn_->Write(net::AsBytes(wire));
    if (!w) co_return Fail(w.error());
    requested_ = true;
    // The caller is told its own byte count, without the head that went out in front.
    co_return b.size();
  }

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (!reader_) {
      // The status and fields are not examined.
      auto head = co_await http1::ReadHead(*conn_, kHTTPAnswerHeadLimit);
      if (!head) co_return Fail(head.error());
      // ReadHead may have taken payload bytes past the head; PutBack serves these before conn_ is
      // read again. A set reader_ also marks the head as done.
      reader_ = http1::PutBack(conn_, std::move(head->rest));
    }
    co_return co_await reader_->Read(buf);
  }

 private:
  HTTPConfig cfg_;
  bool requested_ = false;   // writer's own
  net::ConnPtr reader_;      // reader's own
};

}  // namespace

Task<Result<net::ConnPtr>> StreamH2Conn(task::Context ctx, net::ConnPtr conn, H2Config cfg) {
  if (auto err = ctx.Err()) co_return Fail(*err);
  if (cfg.Hosts.empty()) co_return Fail(Error(ErrInvalidArgument, "h2: no host"));
  // conn is not moved here because H2Conn still needs it for the executor, addresses and
  // deadlines.
  auto s = http2::Session::Client(conn);
  if (!s) co_return Fail(s.error());
  co_return net::ConnPtr(std::make_shared<H2Conn>(std::move(conn), std::move(*s), std::move(cfg)));
}

net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig cfg) {
  return std::make_shared<HTTPConn>(std::move(conn), std::move(cfg));
}

}  // namespace nimbra::vmess

/*
 * Carries a byte stream inside HTTP/2 calls framed as gRPC messages, for both client and server.
 * Client::Dial picks or makes a Transport, which opens a POST stream and wraps it in a Conn;
 * NewServerHandler wraps accepted streams in the same Conn. Writing puts a prefix before the data,
 * and reading strips it in place with MessageDecoder. The number of open Conns on a Transport
 * steers the choice for the next Dial, so a Conn has to be closed or destroyed to give its place
 * back.
 */
#include "transport/gun/gun.h"

#include <array>
#include <cstring>

#include "common/net/handshake.h"
#include "common/pool/pool.h"
#include "component/tls/uclient.h"

namespace nimbra::gun {

// "Foo" becomes "/Foo/Tun"; a name that starts with a slash is taken as the whole path.
std::string ServicePath(std::string_view name) {
  if (name.empty()) name = "GunService";
  if (name.starts_with('/')) return std::string(name);
  // Appended piece by piece: a sum of temporaries is what g++ 12 at -O3
  // reads as an unbounded copy.
  std::string out;
  out.reserve(name.size() + 5);
  out.append("/").append(name).append("/Tun");
  return out;
}

namespace {

// Seven bits go in each byte: 127 needs one, 128 needs two, and 0 still takes one.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

// For a len of 300 the varint takes 2 bytes and total is 303 (0x12f), giving 00 0000012f 0a ac02
// and a return of 8. out needs room for 6 bytes plus the varint, which can reach 10.
size_t EncodePrefix(std::byte* out, uint64_t len) {
  const size_t k = VarintSize(len);
  // Counts the key, the varint and the payload, but not the five bytes in front of them.
  const uint64_t total = 1 + k + len;
  out[0] = std::byte{0};
  out[1] = std::byte(static_cast<uint8_t>(total >> 24));
  out[2] = std::byte(static_cast<uint8_t>(total >> 16));
  out[3] = std::byte(static_cast<uint8_t>(total >> 8));
  out[4] = std::byte(static_cast<uint8_t>(total));
  out[5] = std::byte{0x0A};
  size_t i = 6;
  uint64_t v = len;
  while (v >= 0x80) {
    // The top bit says that another byte follows; the cast keeps the low seven bits beside it.
    out[i++] = std::byte(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out[i++] = std::byte(static_cast<uint8_t>(v));
  return i;
}

// Works in place: payload is moved to the front of b over the framing, and the count of payload
// bytes is returned. The state is kept between calls, so a message may be cut at any byte. The
// result is 0 when b held framing alone.
Result<size_t> MessageDecoder::Decode(net::MutableBytes b) {
  size_t in = 0, out = 0;
  while (in < b.size()) {
    switch (state_) {
      case State::kStart:
        ++in;  // the compression flag, not examined
        state_ = State::kLength;
        need_ = 4;
        length_ = 0;
        break;
      case State::kLength:
        length_ = (length_ << 8) | static_cast<uint8_t>(b[in++]);
        if (--need_ == 0) state_ = State::kKey;
        break;
      case State::kKey:
        ++in;  // the field key, not examined
        state_ = State::kVarint;
        varint_ = 0;
        varint_bytes_ = 0;
        break;
      case State::kVarint: {
        uint8_t c = static_cast<uint8_t>(b[in++]);
        // Nine bytes carry 63 bits, so a tenth has room for one more; a value above 1 would
        // overflow or ask for an eleventh byte.
        if (varint_bytes_ == 9 && c > 1) return Fail(ErrInvalidLength);
        varint_ |= static_cast<uint64_t>(c & 0x7f) << (7 * varint_bytes_);
        ++varint_bytes_;
        if (c & 0x80) {
          if (varint_bytes_ == 10) return Fail(ErrInvalidLength);
          break;
        }
        // The payload length must agree with the message's own length, or
        // the reader would lose its place in the stream.
        if (1 + varint_bytes_ + varint_ != length_) return Fail(ErrInvalidLength);
        remain_ = varint_;
        // An empty message has no payload bytes to wait for, so the next byte starts a new one.
        state_ = remain_ ? State::kPayload : State::kStart;
        break;
      }
      case State::kPayload: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(remain_, b.size() - in));
        // memmove, because source and target overlap when the payload is longer than the framing
        // removed before it.
        if (out != in) std::memmove(b.data() + out, b.data() + in, n);
        in += n;
        out += n;
        remain_ -= n;
        if (remain_ == 0) state_ = State::kStart;
        break;
      }
    }
  }
  return out;
}

// The base is initialised first and gets a copy of the pointer; only then is stream moved.
Conn::Conn(http2::StreamPtr stream, bool client, std::function<void()> on_close)
    : net::WrapperConn(stream), stream_(std::move(stream)), client_(client), on_close_(std::move(on_close)) {}

Conn::~Conn() { (void)Close(); }

Task<Result<size_t>> Conn::Read(net::MutableBytes buf) {
  // opened_ is set after success alone, so a Read after a failed wait asks for the response again.
  // The server side has no response to wait for.
  if (client_ && !opened_) {
    // The status is not examined: whatever body follows is the payload.
    auto head = co_await stream_->WaitResponse();
    if (!head) co_return Fail(head.error());
    opened_ = true;
  }
  for (;;) {
    auto r = co_await stream_->Read(buf);
    if (!r) {
      // An end of stream inside the length varint is reported as a bad length; at other places the
      // error is passed on as it came.
      if (r.error().Is(ErrEOF) && dec_.InVarint()) co_return Fail(ErrInvalidLength);
      co_return Fail(r.error());
    }
    auto n = dec_.Decode(buf.first(*r));
    if (!n) co_return Fail(n.error());
    // When a read brought only framing or empty messages there is nothing to hand over yet, so the
    // loop reads on.
    if (*n) co_return *n;
  }
}

Task<Result<size_t>> Conn::Write(net::ConstBytes buf) {
  std::array<std::byte, kFrontHeadroom> prefix;
  size_t k = EncodePrefix(prefix.data(), buf.size());
  // One Write makes one message, with the prefix and the caller's data passed on as two parts. The
  // prefix is left out of the returned count.
  auto w = co_await stream_->WriteParts(net::ConstBytes(prefix.data(), k), buf);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

Result<> Conn::Close() {
  // The exchange lets just the first caller through; a second run of on_close_ would lower the
  // stream count twice. Later calls return Ok.
  if (closed_.exchange(true)) return Ok();
  auto r = stream_->Close();
  if (on_close_) on_close_();
  return r;
}

Result<> CheckALPN(const net::Conn& c) {
  auto st = tls::GetTLSConnectionState(&c);
  if (st.NegotiatedProtocol != "h2")
    return Fail(Error(ErrUnexpectedALPN,
                      fmt::format("http2: unexpected ALPN protocol {}, want h2", st.NegotiatedProtocol)));
  return Ok();
}

namespace {

Task<Result<net::ConnPtr>> DialTimed(DialFn d, task::Context c) {
  auto [timed, stop] = task::Context::WithTimeout(c, std::chrono::seconds(5));
  // The timed context derives from c, so cancelling the transport ends a dial before its 5 seconds
  // are up.
  auto r = co_await d(timed);
  stop();
  co_return r;
}

}  // namespace

// The path is computed from cfg_, as cfg has already been moved from.
Transport::Transport(DialFn dial, Config cfg) : cfg_(std::move(cfg)), path_(ServicePath(cfg_.ServiceName)) {
  auto [ctx, cancel] = task::Context::WithCancel(task::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  http2::Options o;
  o.ping_interval = std::chrono::seconds(cfg_.PingInterval);
  auto d = std::move(dial);
  // Each connection's set-up (dial and TLS) is bounded by 5 seconds.
  h2_ = std::make_shared<http2::Transport>(
      [d](task::Context c) {
        return DialTimed(d, std::move(c));
      },
      o);
}

Transport::~Transport() { Close(); }

Task<Result<net::ConnPtr>> Transport::Dial() {
  http2::Request req;
  req.method = "POST";
  req.scheme = "https";
  req.authority = cfg_.Host;
  req.path = path_;
  req.headers.push_back({"content-type", "application/grpc"});
  req.headers.push_back({"user-agent", cfg_.UserAgent.empty() ? std::string(kDefaultUserAgent) : cfg_.UserAgent});
  auto st = co_await h2_->Open(ctx_, std::move(req));
  if (!st) co_return Fail(st.error());
  count_->fetch_add(1);
  auto count = count_;
  // Counted only after the stream is open, and taken back when the Conn closes. The callback holds
  // its own copy of the pointer instead of this, so it does not reach into a Transport that may be
  // gone by then.
  co_return net::ConnPtr(std::make_shared<Conn>(std::move(*st), true, [count] { count->fetch_sub(1); }));
}

void Transport::Close() {
  // Runs once, although both the owner and the destructor may call it. Cancelling first stops
  // dials that hang on ctx_.
  std::call_once(closed_, [this] {
    if (cancel_) cancel_();
    h2_->Close();
  });
}

Client::Client(Maker maker, int max_connections, int min_streams, int max_streams)
    : maker_(std::move(maker)),
      max_connections_(max_connections),
      min_streams_(min_streams),
      max_streams_(max_streams) {
  // With no limit given, all streams share a single connection.
  if (max_connections_ == 0 && min_streams_ == 0 && max_streams_ == 0) max_connections_ = 1;
}

// Takes the transport with the fewest streams, then decides whether to add another. With
// max_connections 4 and min_streams 2, a best count of 1 is reused, while 2 opens a new one until
// there are 4. With only max_streams 8 set, the best is reused up to a count of 7.
TransportPtr Client::Get() {
  std::lock_guard lk(mu_);
  TransportPtr best;
  for (auto& t : transports_)
    if (!best || t->Count() < best->Count()) best = t;
  // maker_ runs with mu_ held, so it must not call back into this Client.
  auto fresh = [&] {
    transports_.push_back(maker_());
    return transports_.back();
  };
  if (!best) return fresh();
  if (best->Count() == 0) return best;
  if (max_connections_ > 0) {
    if (static_cast<int>(transports_.size()) >= max_connections_ || best->Count() < min_streams_) return best;
    return fresh();
  }
  if (max_streams_ > 0 && best->Count() < max_streams_) return best;
  return fresh();
}

Task<Result<net::ConnPtr>> Client::Dial() {
  // mu_ is free again before the wait, and t keeps the transport alive even if Close empties the
  // list meanwhile.
  auto t = Get();
  co_return co_await t->Dial();
}

Result<> Client::Close() {
  std::vector<TransportPtr> all;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock and closed outside it. The Client is not marked as closed: a later
    // Dial makes a new transport.
    all.swap(transports_);
  }
  for (auto& t : all) t->Close();
  return Ok();
}

size_t Client::Transports() const {
  std::lock_guard lk(mu_);
  return transports_.size();
}

namespace {

Task<void> NotFound(http2::StreamPtr st) {
  http2::Response r;
  r.status = 404;
  (void)st->Respond(r, false);
  co_return;
}

Task<void> ServeCall(std::string path, StreamHandler handler, http2::Session::Handler fallback,
                     http2::StreamPtr st) {
  const auto& q = st->GetRequest();
  // A prefix test, so "application/grpc+proto" is accepted too. On a mismatch the stream goes to
  // the fallback still unanswered.
  if (q.path != path || q.method != "POST" || !http2::Find(q.headers, "content-type").starts_with("application/grpc")) {
    if (fallback) co_await fallback(std::move(st));
    else co_await NotFound(std::move(st));
    co_return;
  }
  http2::Response r;
  r.headers.push_back({"content-type", "application/grpc"});
  r.headers.push_back({"te", "trailers"});
  // The headers go out before the handler runs, because the client's first Read waits for them.
  if (!st->Respond(r)) co_return;
  auto conn = std::make_shared<Conn>(st, false);
  // A call that never sends its first message is dropped like a silent
  // connection; the protocol clears it once its request is in.
  (void)conn->SetReadDeadline(net::HandshakeDeadline());
  co_await handler(conn);
  // The call ends with the handler; the session closes the stream.
}

}  // namespace

http2::Session::Handler NewServerHandler(std::string service_name, StreamHandler handler,
                                         http2::Session::Handler fallback) {
  // The same rule as on the client, so both ends reach one path from one service name.
  auto path = ServicePath(service_name);
  return [path, handler, fallback](http2::StreamPtr st) { return ServeCall(path, handler, fallback, std::move(st)); };
}

}  // namespace nimbra::gun

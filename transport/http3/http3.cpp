/*
 * Runs HTTP/3 over a QUIC connection for both roles. Session::Start opens the control and QPACK
 * streams, then spawns loops for the peer's streams and datagrams, which hold the session by
 * shared pointer. On a server, a request stream takes a head slot, has its head parsed in
 * ServeStream and goes to the handler; on a client, Open sends the head, and WaitResponse or the
 * first Read parses the reply. RequestStream carries body bytes in DATA frames. mu_ guards the
 * settings, stream map and counters and is not held across a co_await. Some faults cancel one
 * stream, while Abort ends the connection.
 */
#include "transport/http3/http3.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "common/net/handshake.h"
#include "common/task/spawn.h"

namespace nimbra::http3 {

namespace {

// The ceiling for a reader on the connection's own executor: rbuf_ grows 2, 4, 8, 16 KiB and stops
// there.
constexpr size_t kReadChunk = 16 * 1024;
// A stream's first read buffer; it doubles while reads fill it, up to
// kReadChunk, so a peer that holds a head half-sent pins this much only.
constexpr size_t kFirstReadChunk = 2 * 1024;
// The ceiling for a reader on another executor than the connection's:
// each stream read is a round trip to the connection's thread and back,
// dearer than copying what one read brings (our own client's tunnels).
constexpr size_t kForeignReadChunk = 64 * 1024;
constexpr size_t kControlFrameLimit = 16 * 1024;
// ParseCapsule refuses a longer capsule from its length field, so a peer cannot make capsule_buf_
// grow towards a size it merely announces.
constexpr size_t kCapsuleLimit = 64 * 1024;

// View and Net only change the element type. Neither copies, so the result is good for as long as
// the bytes passed in.
ByteView View(net::ConstBytes b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }
net::ConstBytes Net(ByteView b) { return {reinterpret_cast<const std::byte*>(b.data()), b.size()}; }

// One Write may take only part of the bytes, so the loop goes on with the rest. The min keeps
// subspan within the view whatever count comes back. An empty view succeeds without a write.
Task<Result<>> WriteAll(quic::Stream& s, ByteView b) {
  while (!b.empty()) {
    auto n = co_await s.Write(Net(b));
    if (!n) co_return Fail(n.error());
    b = b.subspan(std::min(*n, b.size()));
  }
  co_return Ok();
}

// The leading varint of a stream (its type) and whatever was read beyond it.
Task<Result<std::pair<uint64_t, Bytes>>> ReadLeadingVarint(quic::Stream& s) {
  // The varint is parsed again from the first byte after each read, since it may arrive split.
  // Bytes past it cannot be put back on the stream, so the caller gets them and must use them
  // before it reads on.
  Bytes got;
  uint8_t buf[64];
  for (;;) {
    quic::Reader r(got);
    uint64_t v = r.Varint();
    if (r.Ok()) co_return std::pair<uint64_t, Bytes>{v, Bytes(got.begin() + static_cast<std::ptrdiff_t>(r.Pos()), got.end())};
    auto n = co_await s.Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf), sizeof buf));
    if (!n) co_return Fail(n.error());
    got.insert(got.end(), buf, buf + *n);
  }
}

// 0x0d is MAX_PUSH_ID, the highest type of the base protocol. The whole range up to it is kept
// from the unknown_frame hook, including numbers that have no frame.
bool IsHttp3FrameType(uint64_t t) { return t <= 0x0d; }

// Frames a request stream may never carry before its head: DATA, the
// control stream's own, PUSH_PROMISE from a client, and HTTP/2's types that
// HTTP/3 reserves. Each is an error of the whole connection.
bool UnexpectedBeforeHead(uint64_t t) {
  switch (t) {
    case kFrameData:
    case kFrameCancelPush:
    case kFrameSettings:
    case kFramePushPromise:
    case kFrameGoAway:
    case kFrameMaxPushId:
    case 0x02:  // PRIORITY
    case 0x06:  // PING
    case 0x08:  // WINDOW_UPDATE
    case 0x09:  // CONTINUATION
      return true;
    default:
      return false;
  }
}

bool HasUpper(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The names are compared in lower case only, which is enough because ParseRequest turns away upper
// case first. "te: trailers" passes, "te: gzip" does not.
bool ConnectionSpecific(const Field& f) {
  return f.name == "connection" || f.name == "keep-alive" || f.name == "proxy-connection" ||
         f.name == "transfer-encoding" || f.name == "upgrade" || (f.name == "te" && f.value != "trailers");
}

Error MessageError(std::string_view what) { return ProtocolError(kMessageError, what); }

// Sorts the decoded fields into pseudo-headers and regular headers, then checks which
// pseudo-headers the method needs. Each failure carries kMessageError, which ServeStream answers
// by cancelling the one stream.
Result<Request> ParseRequest(Fields fields) {
  Request req;
  // Cleared so that the empty checks at the end judge what the peer sent, not whatever values a
  // new Request starts with.
  req.method.clear();
  req.scheme.clear();
  req.path.clear();
  bool regular = false;
  // Tells a pseudo-header that was sent empty from one that was not sent, which the strings alone
  // cannot: a plain CONNECT with an empty :path is still malformed.
  bool seen[5] = {};
  for (Field& f : fields) {
    if (f.name.empty() || HasUpper(f.name)) return Fail(MessageError("field name empty or not lower case"));
    if (f.name[0] != ':') {
      if (ConnectionSpecific(f)) return Fail(MessageError(fmt::format("connection-specific field {}", f.name)));
      regular = true;
      req.headers.push_back(std::move(f));
      continue;
    }
    if (regular) return Fail(MessageError("pseudo-header after a regular field"));
    static constexpr std::string_view kNames[] = {":method", ":scheme", ":authority", ":path", ":protocol"};
    // Must stay in the order of kNames, as one index serves both arrays and seen. The checks after
    // the loop rely on it too: 1 is :scheme, 3 is :path and 4 is :protocol.
    std::string* slots[] = {&req.method, &req.scheme, &req.authority, &req.path, &req.protocol};
    auto it = std::find(std::begin(kNames), std::end(kNames), f.name);
    if (it == std::end(kNames)) return Fail(MessageError(fmt::format("unknown pseudo-header {}", f.name)));
    size_t i = static_cast<size_t>(it - std::begin(kNames));
    if (seen[i]) return Fail(MessageError(fmt::format("repeated {}", f.name)));
    seen[i] = true;
    *slots[i] = std::move(f.value);
  }
  if (req.method.empty()) return Fail(MessageError("no :method"));
  // A plain CONNECT names only its target: :method and :authority, with neither :scheme nor :path.
  // With :protocol present it is an extended CONNECT and falls through to the ordinary checks, so
  // it needs both.
  if (req.method == "CONNECT" && !seen[4]) {
    if (req.authority.empty() || seen[1] || seen[3]) return Fail(MessageError("malformed CONNECT"));
    return req;
  }
  if (seen[4] && req.method != "CONNECT") return Fail(MessageError(":protocol without CONNECT"));
  if (req.scheme.empty() || req.path.empty()) return Fail(MessageError("no :scheme or :path"));
  return req;
}

Result<Response> ParseResponse(Fields fields) {
  Response r;
  bool have_status = false, regular = false;
  for (Field& f : fields) {
    if (f.name.empty() || HasUpper(f.name)) return Fail(MessageError("field name empty or not lower case"));
    if (f.name[0] != ':') {
      regular = true;
      r.headers.push_back(std::move(f));
      continue;
    }
    // One test covers three faults: a pseudo-header other than :status, a second :status, and a
    // :status that follows a regular field.
    if (f.name != ":status" || have_status || regular) return Fail(MessageError("bad pseudo-header in a response"));
    int status = 0;
    auto [end, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), status);
    // from_chars stops at the first character that is no digit, so the end pointer catches "20x".
    // The size check catches "0200", and the range check catches "099" and "-99", which parse as
    // numbers of three characters.
    if (ec != std::errc{} || end != f.value.data() + f.value.size() || f.value.size() != 3 || status < 100 ||
        status > 599) {
      return Fail(MessageError(fmt::format("bad :status {:?}", f.value)));
    }
    r.status = status;
    have_status = true;
  }
  if (!have_status) return Fail(MessageError("no :status"));
  return r;
}

}  // namespace

// Gives a connection from a peer not yet known one time limit for its first request, for each head
// and for idling. At most four streams may have an unfinished head; a fifth is not accepted until
// one of them finishes or ends.
Options GuardedServerOptions() {
  Options o;
  auto t = std::chrono::duration_cast<std::chrono::milliseconds>(net::HandshakeTimeout());
  o.first_request = t;
  o.idle = t;
  o.head_timeout = t;
  o.max_half_sent_heads = 4;
  return o;
}

// Compares names exactly, so the caller passes lower case. The first match wins, and the view
// points into the fields, so it must not outlive them. A missing field and one with an empty value
// look the same.
std::string_view Find(const Fields& f, std::string_view name) {
  for (const Field& x : f) {
    if (x.name == name) return x.value;
  }
  return {};
}

// ---------------------------------------------------------------- streams

RequestStream::RequestStream(std::shared_ptr<Session> session, quic::StreamPtr stream)
    : session_(std::move(session)),
      stream_(std::move(stream)),
      reader_(session_->opt_.max_field_section_size + 1024),
      datagrams_(std::make_unique<task::Channel<pool::Buffer>>(session_->conn_->GetExecutor(),
                                                               session_->opt_.datagram_queue)) {}

// session_ is a shared pointer, so the session is still there to be told. The session's map holds
// streams weakly and does not keep this destructor from running.
RequestStream::~RequestStream() {
  session_->Unregister(stream_->Id());
  (void)stream_->Close();
}

uint64_t RequestStream::StreamId() const { return stream_->Id(); }
// An executor that is not a plain io_context one gives a null target and counts as foreign. That
// answer costs only larger reads and an extra copy, since it just picks the read path.
bool RequestStream::OnStreamExecutor() const {
  auto ex = stream_->GetExecutor();
  auto* io = ex.target<asio::io_context::executor_type>();
  return io && io->running_in_this_thread();
}
Executor RequestStream::GetExecutor() const { return stream_->GetExecutor(); }
net::Addr RequestStream::LocalAddr() const { return stream_->LocalAddr(); }
net::Addr RequestStream::RemoteAddr() const { return stream_->RemoteAddr(); }

// Parses what is left in pending_ before it reads more. An event's payload may point into rbuf_,
// so the caller must be done with it before the next call, which can overwrite or resize that
// buffer.
Task<Result<FrameReader::Event>> RequestStream::NextEvent() {
  for (;;) {
    auto e = reader_.Next(pending_);
    if (!e) co_return Fail(e.error());
    if (e->kind != FrameReader::Event::kNeedMore) co_return *e;
    // The end of the stream is judged only after the reader has used up its input. Between frames
    // it is a normal ErrEOF; inside one, the peer cut a frame short.
    if (eof_) {
      if (!reader_.AtBoundary()) co_return Fail(ProtocolError(kFrameError, "stream ended inside a frame"));
      co_return Fail(ErrEOF);
    }
    const size_t ceiling = OnStreamExecutor() ? kReadChunk : kForeignReadChunk;
    // Resizing may move the buffer, which is fine at this point because the reader has just asked
    // for more and pending_ holds nothing still needed. A short read leaves the size alone; only a
    // full one doubles it.
    if (rbuf_.size() < kFirstReadChunk) rbuf_.resize(kFirstReadChunk);
    else if (filled_ && rbuf_.size() < ceiling) rbuf_.resize(std::min(ceiling, rbuf_.size() * 2));
    auto n = co_await stream_->Read(net::MutableBytes(reinterpret_cast<std::byte*>(rbuf_.data()), rbuf_.size()));
    filled_ = n && *n == rbuf_.size();
    if (!n) {
      if (!n.error().Is(ErrEOF)) co_return Fail(n.error());
      eof_ = true;
      pending_ = {};
      continue;
    }
    pending_ = ByteView(rbuf_.data(), *n);
  }
}

// The 16 spare bytes are room for two varints of at most eight bytes each, so the payload is added
// without growing the buffer again. Header and payload then leave in one write.
Task<Result<>> RequestStream::WriteFrame(uint64_t type, ByteView payload) {
  Bytes f;
  f.reserve(payload.size() + 16);
  AppendFrameHeader(f, type, payload.size());
  f.insert(f.end(), payload.begin(), payload.end());
  co_return co_await WriteAll(*stream_, f);
}

// Leaves the stream just after the final head, so that Read goes on with the body. A stream that
// ends before any final head gives ErrNoResponse, since a plain ErrEOF would look like an empty
// body.
Task<Result<Response>> RequestStream::WaitResponse() {
  for (;;) {
    auto e = co_await NextEvent();
    if (!e) co_return Fail(e.error().Is(ErrEOF) ? Error(ErrNoResponse) : e.error());
    if (e->kind == FrameReader::Event::kData) {
      Error err = ProtocolError(kFrameUnexpected, "DATA before the response head");
      session_->Abort(err);
      co_return Fail(err);
    }
    if (e->type != kFrameHeaders) {
      Error err = ProtocolError(kFrameUnexpected, fmt::format("frame {:#x} on a request stream", e->type));
      session_->Abort(err);
      co_return Fail(err);
    }
    auto fields = qpack::DecodeFieldSection(e->payload, session_->opt_.max_field_section_size);
    if (!fields) {
      // An oversized head fails this call alone. Other decoding errors end the connection, because
      // QPACK errors are connection errors in HTTP/3.
      if (!fields.error().Is(ErrFieldSectionTooLarge)) session_->Abort(fields.error());
      co_return Fail(fields.error());
    }
    auto resp = ParseResponse(std::move(*fields));
    if (!resp) {
      Cancel(kMessageError);
      co_return Fail(resp.error());
    }
    // A 103 followed by a 200 thus goes round twice, and the caller sees only the 200.
    if (resp->status < 200) continue;  // informational
    head_done_ = true;
    co_return std::move(*resp);
  }
}

Task<Result<>> RequestStream::Respond(const Response& r) {
  Fields f;
  f.reserve(r.headers.size() + 1);
  // The status goes in first because a pseudo-header after a regular field makes the message
  // malformed, as ParseResponse itself insists.
  f.push_back({":status", std::to_string(r.status)});
  f.insert(f.end(), r.headers.begin(), r.headers.end());
  Bytes block;
  qpack::EncodeFieldSection(f, block);
  co_return co_await WriteFrame(kFrameHeaders, block);
}

// Takes bytes from three places in turn: the rest of a DATA payload already read, the stream
// directly, or the next frame from NextEvent. The end of the body comes back as ErrEOF, not as a
// count of zero.
Task<Result<size_t>> RequestStream::Read(net::MutableBytes buf) {
  if (buf.empty()) co_return size_t{0};
  if (!head_done_) {
    // The client's body follows the response head.
    auto head = co_await WaitResponse();
    if (!head) co_return Fail(head.error());
  }
  for (;;) {
    // A payload larger than the caller's buffer is handed out over several calls: 10 bytes into a
    // buffer of 4 give 4, 4 and 2. It points at received bytes, so it must be empty before
    // NextEvent runs again.
    if (!data_rest_.empty()) {
      size_t n = std::min(buf.size(), data_rest_.size());
      std::memcpy(buf.data(), data_rest_.data(), n);
      data_rest_ = data_rest_.subspan(n);
      co_return n;
    }
    // The direct read is allowed only when pending_ is empty, or bytes already received would be
    // overtaken by newer ones.
    if (pending_.empty() && !eof_ && OnStreamExecutor()) {
      if (uint64_t left = reader_.DataLeft()) {
        // Inside a DATA frame with nothing buffered: the payload goes
        // straight into the caller's buffer, as much of it as fits. (A
        // reader elsewhere takes larger reads through rbuf_ instead.)
        auto n = co_await stream_->Read(buf.first(static_cast<size_t>(std::min<uint64_t>(left, buf.size()))));
        if (n) {
          // The reader never saw these bytes. Without this it would still count them as owed and
          // take the next frame's header for payload.
          reader_.SkipData(*n);
          co_return *n;
        }
        if (!n.error().Is(ErrEOF)) co_return Fail(n.error());
        eof_ = true;  // the frame's end is missing: NextEvent says so
      }
    }
    auto e = co_await NextEvent();
    if (!e) {
      // An HTTP/2 frame type in the body ends the connection, not the stream.
      if (ErrorCode(e.error()) == kFrameUnexpected) session_->Abort(e.error());
      co_return Fail(e.error());
    }
    if (e->kind == FrameReader::Event::kData) {
      data_rest_ = e->payload;
      continue;
    }
    if (e->type != kFrameHeaders) {
      Error err = ProtocolError(kFrameUnexpected, fmt::format("frame {:#x} on a request stream", e->type));
      session_->Abort(err);
      co_return Fail(err);
    }
    // Trailers: checked, then dropped.
    auto fields = qpack::DecodeFieldSection(e->payload, session_->opt_.max_field_section_size);
    // Good trailers do not return to the caller: the loop goes on until NextEvent reports the end
    // of the stream.
    if (!fields) co_return Fail(fields.error());
  }
}

// Each call makes one DATA frame and returns the full size or an error, never a partial count.
// After an error part of the frame may already be sent, so the call cannot simply be repeated. An
// empty buffer sends no frame.
Task<Result<size_t>> RequestStream::Write(net::ConstBytes buf) {
  if (buf.empty()) co_return size_t{0};
  uint8_t hdr[16];
  quic::Writer w(hdr);
  w.Varint(kFrameData);
  w.Varint(buf.size());
  const ByteView head(hdr, w.Len());
  // Beyond the largest pool buffer the payload is not copied: the header goes first, in a write of
  // its own, and the payload follows straight from the caller's memory.
  if (head.size() + buf.size() <= pool::kMaxSize) {
    // Header and payload as one stream write: a write flushes at once, so
    // a header written alone would leave in a packet of its own, and each
    // write from another executor costs a round trip to the connection's.
    pool::Buffer frame(head.size() + buf.size());
    frame.Reset();
    frame.Write(std::as_bytes(std::span(head)));
    frame.Write(buf);
    auto f = co_await WriteAll(*stream_, View(frame.Content()));
    if (!f) co_return Fail(f.error());
    co_return buf.size();
  }
  auto h = co_await WriteAll(*stream_, head);
  if (!h) co_return Fail(h.error());
  auto b = co_await WriteAll(*stream_, View(buf));
  if (!b) co_return Fail(b.error());
  co_return buf.size();
}

Result<> RequestStream::CloseWrite() { return stream_->CloseWrite(); }

// Closing the channel also ends a ReceiveDatagram that is waiting, which then returns
// ErrSessionClosed.
Result<> RequestStream::Close() {
  datagrams_->close();
  return stream_->Close();
}

void RequestStream::Cancel(uint64_t code) {
  stream_->CancelWrite(code);
  stream_->CancelRead(code);
}

void RequestStream::LiftIdleRule() { session_->LiftIdleRule(); }

Task<Result<>> RequestStream::SendDatagram(net::ConstBytes payload) {
  if (!session_->DatagramsEnabled()) co_return Fail(ErrNoDatagrams);
  // Datagrams fit a packet: the frame is put together in place, without
  // an allocation per datagram.
  uint8_t local[1536];
  Bytes big;
  uint8_t* out = local;
  // Eight bytes is the longest varint, so the frame fits whatever the stream ID. What is sent is
  // cut to w.Len(), as the ID often takes fewer.
  size_t need = payload.size() + 8;
  if (need > sizeof local) {
    big.resize(need);
    out = big.data();
  }
  quic::Writer w(std::span<uint8_t>(out, need));
  // Request streams are opened by the client and have IDs 0, 4, 8 and so on, so a quarter of the
  // ID loses nothing: stream 8 is sent as 2.
  w.Varint(stream_->Id() / 4);
  w.Put(View(payload));
  co_return co_await session_->conn_->SendDatagram(Net(ByteView(out, w.Len())));
}

Task<Result<pool::Buffer>> RequestStream::ReceiveDatagram() {
  if (!session_->DatagramsEnabled()) {
    // The peer's SETTINGS may still be on their way.
    auto s = co_await session_->PeerSettings();
    if (!s) co_return Fail(s.error());
    // Asked again because the wait only shows that the settings came; the peer may have left
    // datagrams off.
    if (!session_->DatagramsEnabled()) co_return Fail(ErrNoDatagrams);
  }
  auto [ec, d] = co_await datagrams_->async_receive(use_nothrow);
  if (ec) co_return Fail(ErrSessionClosed);
  co_return std::move(d);
}

// try_send does not wait, so a datagram for a full or closed queue is dropped. DatagramLoop serves
// all streams of the connection and would otherwise be held up by one slow reader.
void RequestStream::DeliverDatagram(pool::Buffer d) { (void)datagrams_->try_send(boost::system::error_code{}, std::move(d)); }

// Goes through Write, so the capsule travels inside a DATA frame as part of the body.
Task<Result<>> RequestStream::WriteCapsule(uint64_t type, net::ConstBytes value) {
  Bytes c;
  AppendCapsule(c, type, View(value));
  auto w = co_await Write(Net(c));
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// Capsules need not line up with DATA frames: one may span several reads, and one read may bring
// several. capsule_buf_ keeps the surplus between calls, so it is parsed before the stream is read
// again.
Task<Result<std::pair<uint64_t, Bytes>>> RequestStream::ReadCapsule() {
  for (;;) {
    auto c = ParseCapsule(capsule_buf_, kCapsuleLimit);
    if (!c) co_return Fail(c.error());
    if (c->has_value()) {
      const Capsule& cap = **c;
      // The capsule is a view into capsule_buf_, so its value is copied out before the erase moves
      // the bytes under it.
      std::pair<uint64_t, Bytes> out{cap.type, Bytes(cap.value.begin(), cap.value.end())};
      capsule_buf_.erase(capsule_buf_.begin(), capsule_buf_.begin() + static_cast<std::ptrdiff_t>(cap.total_len));
      if (IsReservedCapsule(out.first)) continue;
      co_return out;
    }
    std::byte buf[4096];
    auto n = co_await Read(buf);
    if (!n) {
      // Bytes left in the buffer mean that a capsule was cut off, which is malformed. With an
      // empty buffer the end falls between capsules and ErrEOF is passed on.
      if (n.error().Is(ErrEOF) && !capsule_buf_.empty()) co_return Fail(MessageError("stream ended inside a capsule"));
      co_return Fail(n.error());
    }
    auto v = View(net::ConstBytes(buf, *n));
    capsule_buf_.insert(capsule_buf_.end(), v.begin(), v.end());
  }
}

// ---------------------------------------------------------------- session

Session::Session(quic::ConnectionPtr conn, Options opt, Handler handler, bool server)
    : conn_(std::move(conn)), opt_(std::move(opt)), handler_(std::move(handler)), server_(server) {}

Session::~Session() = default;

// The session is owned by a shared pointer before Start runs, because Start calls
// shared_from_this. A client has no handler and starts no loop for incoming requests.
Task<Result<std::shared_ptr<Session>>> Session::Client(quic::ConnectionPtr conn, Options opt) {
  std::shared_ptr<Session> s(new Session(std::move(conn), std::move(opt), nullptr, false));
  auto started = co_await s->Start();
  if (!started) co_return Fail(started.error().Wrap("http3 client"));
  co_return s;
}

Task<Result<std::shared_ptr<Session>>> Session::Server(quic::ConnectionPtr conn, Options opt, Handler handler) {
  std::shared_ptr<Session> s(new Session(std::move(conn), std::move(opt), std::move(handler), true));
  auto started = co_await s->Start();
  if (!started) co_return Fail(started.error().Wrap("http3 server"));
  co_return s;
}

Task<Result<>> Session::Start() {
  Settings ours = opt_.settings;
  // These three override whatever the caller put in opt_.settings. With a table capacity of zero
  // the peer may not use the QPACK dynamic table, so each field section can be decoded on its own.
  ours.qpack_max_table_capacity = 0;
  ours.qpack_blocked_streams = 0;
  ours.max_field_section_size = opt_.max_field_section_size;
  Bytes control;
  AppendVarint(control, kStreamControl);
  AppendSettingsFrame(control, ours, reinterpret_cast<uintptr_t>(this) >> 4);
  auto c = co_await conn_->OpenUniStream();
  if (!c) co_return nimbra::Fail(c.error());
  control_ = *c;
  auto wc = co_await WriteAll(*control_, control);
  if (!wc) co_return nimbra::Fail(wc.error());
  // The two QPACK streams carry nothing but their type byte here. They are kept in members because
  // these streams must stay open for the whole connection; ReadUni treats the peer closing one as
  // an error.
  for (auto [type, slot] : {std::pair{kStreamQpackEncoder, &qpack_enc_}, std::pair{kStreamQpackDecoder, &qpack_dec_}}) {
    auto u = co_await conn_->OpenUniStream();
    if (!u) co_return nimbra::Fail(u.error());
    *slot = *u;
    uint8_t t = static_cast<uint8_t>(type);
    auto w = co_await WriteAll(**slot, ByteView(&t, 1));
    if (!w) co_return nimbra::Fail(w.error());
  }
  auto ex = conn_->GetExecutor();
  // At exit the peer gets a GOAWAY before the connection's own close.
  std::weak_ptr<Session> weak = shared_from_this();
  // The hook gets a weak pointer, so being registered for exit does not keep a finished session
  // alive.
  exit_ = task::CloseBeforeExit(ex, [weak] { return CloseForExit(weak); }, task::ExitPhase::kApplication);
  // Each loop holds the session: it lives as long as its connection.
  task::Spawn(ex, AcceptUniLoop(shared_from_this()), "http3 uni streams");
  if (opt_.settings.h3_datagram) task::Spawn(ex, DatagramLoop(shared_from_this()), "http3 datagrams");
  if (server_) task::Spawn(ex, AcceptBidiLoop(shared_from_this()), "http3 requests");
  if (server_ && (opt_.first_request.count() > 0 || opt_.idle.count() > 0)) {
    {
      std::lock_guard lock(mu_);
      // Both clocks start now, before the rules loop first looks, so the time allowed for the
      // first request counts from the end of the setup.
      started_ = idle_since_ = net::Clock::now();
    }
    task::Spawn(ex, RulesLoop(shared_from_this()), "http3 idle rule");
  }
  co_return Ok();
}

// The first error wins; later ones return early and neither replace it nor close again. failed_ is
// stored before the event is set, so that a woken PeerSettings finds the reason.
void Session::Abort(const Error& e) {
  {
    std::lock_guard lock(mu_);
    if (failed_) return;
    failed_ = e;
  }
  settings_ready_.Set();
  (void)conn_->CloseWithError(ErrorCode(e), e.Message());
}

// Both sides must have offered datagrams. Until the peer's SETTINGS are parsed the answer is
// false, which is why ReceiveDatagram waits for them and asks again.
bool Session::DatagramsEnabled() const {
  std::lock_guard lock(mu_);
  return opt_.settings.h3_datagram && peer_settings_ && peer_settings_->h3_datagram;
}

void Session::Register(uint64_t id, const RequestStreamPtr& st) {
  std::lock_guard lock(mu_);
  streams_[id] = st;
}

void Session::Unregister(uint64_t id) {
  std::lock_guard lock(mu_);
  streams_.erase(id);
}

// The event is set by ReadControl with the settings, by Abort with an error, and by AcceptUniLoop
// when the connection ends. Settings that arrived are returned even if the session has failed
// since.
Task<Result<Settings>> Session::PeerSettings() {
  co_await settings_ready_.Wait();
  std::lock_guard lock(mu_);
  if (peer_settings_) co_return *peer_settings_;
  co_return nimbra::Fail(failed_ ? *failed_ : Error(ErrSessionClosed));
}

// Returns before the connection is closed: the GOAWAY needs a write that waits, so the work goes
// to a task that holds the session until it is done.
Result<> Session::Close(uint64_t code, std::string_view reason) {
  task::Spawn(conn_->GetExecutor(), GoAwayAndClose(shared_from_this(), code, std::string(reason)), "http3 close");
  return Ok();
}

Task<void> Session::GoAwayAndClose(std::shared_ptr<Session> s, uint64_t code, std::string reason) {
  if (s->control_) {
    // A client names the push ID it would still take (none: it allows no
    // pushes); a server the first request stream it did not take.
    uint64_t id = 0;
    if (s->server_) {
      std::lock_guard lock(s->mu_);
      // Client request streams are four apart, so sid + 4 is the one after: with 4 and 8 in the
      // map the GOAWAY says 12, and with none it says 0.
      for (const auto& [sid, st] : s->streams_) id = std::max(id, sid + 4);
    }
    Bytes f;
    Bytes v;
    AppendVarint(v, id);
    AppendFrameHeader(f, kFrameGoAway, v.size());
    f.insert(f.end(), v.begin(), v.end());
    auto w = co_await WriteAll(*s->control_, f);
    // The frame waits for the connection's next packet, which the close
    // would take the place of: one turn of the executor lets it go first.
    if (w) {
      auto ex = s->conn_->GetExecutor();
      co_await asio::post(ex, asio::use_awaitable);
    }
  }
  (void)s->conn_->CloseWithError(code, reason);
}

Task<void> Session::CloseForExit(std::weak_ptr<Session> weak) {
  auto s = weak.lock();
  if (!s) co_return;
  co_await GoAwayAndClose(s, kNoError, "");
}

// Each stream gets a task of its own, so one whose type byte is slow to come does not hold up the
// others.
Task<void> Session::AcceptUniLoop(std::shared_ptr<Session> keep) {
  for (;;) {
    auto s = co_await conn_->AcceptUniStream();
    if (!s) break;
    task::Spawn(conn_->GetExecutor(), ReadUni(keep, *s), "http3 uni stream");
  }
  settings_ready_.Set();  // waiters see the session's end
}

Task<void> Session::ReadUni(std::shared_ptr<Session> /*keep*/, quic::StreamPtr s) {
  auto lead = co_await ReadLeadingVarint(*s);
  if (!lead) co_return;
  auto [type, rest] = std::move(*lead);
  // True for the first caller only: exchange sets the flag and returns its old value, under the
  // lock as one step. It enforces one control stream and one of each QPACK kind.
  auto once = [&](bool& have) {
    std::lock_guard lock(mu_);
    return !std::exchange(have, true);
  };
  switch (type) {
    case kStreamControl:
      if (!once(have_control_)) co_return Abort(ProtocolError(kStreamCreationError, "second control stream"));
      co_await ReadControl(s, std::move(rest));
      co_return;
    case kStreamQpackEncoder:
    case kStreamQpackDecoder: {
      bool enc = type == kStreamQpackEncoder;
      if (!once(enc ? have_qpack_enc_ : have_qpack_dec_)) {
        co_return Abort(ProtocolError(kStreamCreationError, "second QPACK stream"));
      }
      qpack::EncoderStreamParser ep;
      qpack::DecoderStreamParser dp;
      Bytes buf(1024);
      ByteView in = rest;
      for (;;) {
        // The bytes that came along with the stream type are fed before the first read; an empty
        // view is fed when there were none.
        auto r = enc ? ep.Feed(in) : dp.Feed(in);
        if (!r) co_return Abort(r.error());
        auto n = co_await s->Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
        if (!n) {
          if (n.error().Is(ErrEOF)) Abort(ProtocolError(kClosedCriticalStream, "QPACK stream closed"));
          co_return;
        }
        in = ByteView(buf.data(), *n);
      }
    }
    case kStreamPush:
      // We never allow pushes (no MAX_PUSH_ID), and a server gets none.
      co_return Abort(server_ ? ProtocolError(kStreamCreationError, "push stream from a client")
                             : ProtocolError(kIdError, "push stream without MAX_PUSH_ID"));
    default:
      s->CancelRead(kStreamCreationError);  // unknown or grease: not read
      co_return;
  }
}

// Reads the peer's control stream until it fails. Closing it is a connection error in itself, as
// this stream must last as long as the connection.
Task<void> Session::ReadControl(quic::StreamPtr s, Bytes rest) {
  FrameReader fr(kControlFrameLimit);
  bool first = true;
  Bytes buf(4096);
  ByteView in = rest;
  for (;;) {
    auto e = fr.Next(in);
    if (!e) co_return Abort(e.error());
    if (e->kind == FrameReader::Event::kNeedMore) {
      auto n = co_await s->Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
      if (!n) {
        if (n.error().Is(ErrEOF)) Abort(ProtocolError(kClosedCriticalStream, "control stream closed"));
        co_return;
      }
      in = ByteView(buf.data(), *n);
      continue;
    }
    if (e->kind == FrameReader::Event::kData) co_return Abort(ProtocolError(kFrameUnexpected, "DATA on the control stream"));
    // The two sides differ in just the two bad cases: the first frame is not SETTINGS, or a later
    // one is. The value of first then tells which error to report.
    if (first != (e->type == kFrameSettings)) {
      co_return Abort(first ? ProtocolError(kMissingSettings, "control stream does not start with SETTINGS")
                           : ProtocolError(kFrameUnexpected, "second SETTINGS frame"));
    }
    first = false;
    switch (e->type) {
      case kFrameSettings: {
        auto st = ParseSettings(e->payload);
        if (!st) co_return Abort(st.error());
        {
          std::lock_guard lock(mu_);
          // Stored before the event is set, or a woken waiter could find neither settings nor an
          // error and report a closed session.
          peer_settings_ = std::move(*st);
        }
        settings_ready_.Set();
        break;
      }
      case kFrameGoAway:
      case kFrameCancelPush: {
        // The ID is checked for form, exactly one varint, and then not used: nothing is done about
        // the GOAWAY or the cancelled push.
        auto v = ParseSingleVarintFrame(e->payload);
        if (!v) co_return Abort(v.error());
        break;
      }
      case kFrameMaxPushId: {
        if (!server_) co_return Abort(ProtocolError(kFrameUnexpected, "MAX_PUSH_ID from a server"));
        auto v = ParseSingleVarintFrame(e->payload);
        if (!v) co_return Abort(v.error());
        break;
      }
      // Reached by known frames that do not belong here, such as HEADERS. The reader skips unknown
      // and grease types itself, so those do not end the connection.
      default:
        co_return Abort(ProtocolError(kFrameUnexpected, fmt::format("frame {:#x} on the control stream", e->type)));
    }
  }
}

Task<void> Session::AcceptBidiLoop(std::shared_ptr<Session> keep) {
  for (;;) {
    // A stream is taken only with a place for its head: the place goes
    // with it to ServeStream, whose guard gives it back.
    co_await TakeHeadSlot();
    auto s = co_await conn_->AcceptStream();
    if (!s) {
      // No ServeStream was started, so no guard will give this place back.
      FreeHeadSlot();
      break;
    }
    task::Spawn(conn_->GetExecutor(), ServeStream(keep, *s), "http3 request");
  }
}

// Counts the place in the same locked step as the check. A limit of zero means no limit, but the
// place is still counted, since HeadGuard takes one off for each stream.
Task<void> Session::TakeHeadSlot() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (opt_.max_half_sent_heads == 0 || half_sent_ < opt_.max_half_sent_heads) {
        half_sent_++;
        co_return;
      }
      if (!head_slot_) head_slot_ = std::make_shared<asio::steady_timer>(conn_->GetExecutor());
      // The timer is used as a signal, not a clock: it is set never to expire, so that only a
      // cancel ends the wait. The loop then checks the count afresh.
      head_slot_->expires_at(asio::steady_timer::time_point::max());
    }
    // Woken when a place frees up (the wake is posted to this executor, so
    // it cannot come between the look above and the wait). A connection
    // that ends meanwhile ends the streams holding the places too (their
    // reads fail), so the wait ends with it and the accept that follows
    // fails.
    auto timer = head_slot_;
    auto [ec] = co_await timer->async_wait(use_nothrow);
    (void)ec;
  }
}

void Session::FreeHeadSlot() {
  {
    std::lock_guard lock(mu_);
    half_sent_--;
  }
  WakeAcceptLoop();
}

// Called without mu_ held, as it takes the lock itself. The posted function holds its own pointer
// to the timer, which therefore outlives the session if need be. Without a timer nobody has waited
// yet and there is nothing to wake.
void Session::WakeAcceptLoop() {
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mu_);
    timer = head_slot_;
  }
  if (timer) asio::post(conn_->GetExecutor(), [timer] { timer->cancel(); });
}

// Lasts for the rest of the session. RulesLoop reads the flag at each wake before it can close the
// connection, so it need not be woken here.
void Session::LiftIdleRule() {
  std::lock_guard lock(mu_);
  rules_lifted_ = true;
}

// Closes the connection when the first request, or the next one after a quiet spell, takes too
// long. The deadline is worked out anew at each wake, so activity in the meantime moves it instead
// of cancelling the timer.
Task<void> Session::RulesLoop(std::shared_ptr<Session> /*keep*/) {
  using namespace boost::asio::experimental::awaitable_operators;
  asio::steady_timer timer(conn_->GetExecutor());
  // Start runs this loop if either limit is set, so when first_request is off, idle is positive
  // and stands in for it.
  const auto first = opt_.first_request.count() > 0 ? opt_.first_request : opt_.idle;
  for (;;) {
    net::TimePoint due;
    {
      std::lock_guard lock(mu_);
      if (rules_lifted_) co_return;
      auto now = net::Clock::now();
      if (!first_request_seen_) {
        due = started_ + first;
      } else if (opt_.idle.count() <= 0) {
        co_return;
      } else if (in_flight_ > 0) {
        // With an idle limit of 30 s and a request running at 100, the next look is at 130. If the
        // request ended at 110, due is then 140 and the loop sleeps ten seconds more.
        due = now + opt_.idle;  // looked at again then: a request may still run
      } else {
        due = idle_since_ + opt_.idle;
      }
      if (now >= due) break;
    }
    timer.expires_at(due);
    auto done = conn_->Done();
    auto r = co_await (timer.async_wait(use_nothrow) || std::move(done));
    // Index 1 means that the connection ended first, so there is nothing left to close.
    if (r.index() != 0) co_return;
  }
  (void)conn_->CloseWithError(kNoError, "");
}

// A request stream's place in the rules: half-sent (under the head's
// deadline) until its head is in, then in flight until its handler returns.
class Session::HeadGuard {
 public:
  // Takes over the place the accept loop took for the stream.
  HeadGuard(Session& s, quic::Stream& stream) : s_(s), stream_(stream) {
    std::lock_guard lock(s_.mu_);
    // The place was already counted in TakeHeadSlot, so only the state is set; adding to
    // half_sent_ here would count the stream twice.
    state_ = kHead;
    // The deadline is a fixed point in time for the whole head, so a peer that sends a byte now
    // and then does not push it back.
    if (s_.opt_.head_timeout.count() > 0) {
      (void)stream_.SetReadDeadline(net::Clock::now() + s_.opt_.head_timeout);
      deadline_ = true;
    }
  }
  HeadGuard(const HeadGuard&) = delete;
  HeadGuard& operator=(const HeadGuard&) = delete;
  // Covers each early return in ServeStream, so a place or an in-flight count is given back
  // however the stream ends.
  ~HeadGuard() { Release(); }

  // The head is in: the stream is a request in flight.
  void Done() {
    std::function<void()> first;
    {
      std::lock_guard lock(s_.mu_);
      if (state_ != kHead) return;
      s_.half_sent_--;
      s_.in_flight_++;
      state_ = kFlight;
      if (!s_.first_request_seen_) {
        s_.first_request_seen_ = true;
        // Copied under the lock but called after it is released, so that the callback may use the
        // session without locking mu_ twice.
        first = s_.opt_.on_first_request;
      }
    }
    s_.WakeAcceptLoop();
    ClearDeadline();
    if (first) first();
  }
  // The stream leaves the rules (it ended, or another protocol took it).
  void Release() {
    bool freed = false;
    {
      std::lock_guard lock(s_.mu_);
      if (state_ == kHead) {
        s_.half_sent_--;
        freed = true;
      }
      // The idle clock restarts only when the last request leaves: of two in flight, the first to
      // end changes the count alone. kOut makes a second Release change no counts, which the
      // destructor relies on after an explicit call.
      if (state_ == kFlight && --s_.in_flight_ == 0) s_.idle_since_ = net::Clock::now();
      state_ = kOut;
    }
    if (freed) s_.WakeAcceptLoop();
    ClearDeadline();
  }

 private:
  void ClearDeadline() {
    // The flag makes this happen once. After Release has handed the stream to another protocol,
    // the destructor leaves alone any deadline set there.
    if (std::exchange(deadline_, false)) (void)stream_.SetReadDeadline(net::kNoDeadline);
  }
  enum State { kOut, kHead, kFlight };
  // References are enough: ServeStream's parameters own both objects and are destroyed after the
  // guard, which is a local.
  Session& s_;
  quic::Stream& stream_;
  State state_ = kOut;
  bool deadline_ = false;
};

// Takes one request stream from its first byte to the handler's return. The frame type is read by
// hand first, because a type outside HTTP/3 may belong to another protocol that wants the raw
// stream.
Task<void> Session::ServeStream(std::shared_ptr<Session> /*keep*/, quic::StreamPtr s) {
  HeadGuard guard(*this, *s);
  auto lead = co_await ReadLeadingVarint(*s);
  if (!lead) {
    if (lead.error().Is(ErrTimeout)) {
      s->CancelWrite(kRequestIncomplete);
      s->CancelRead(kRequestIncomplete);
    }
    co_return;
  }
  auto [type, rest] = std::move(*lead);
  if (type != kFrameHeaders) {
    if (UnexpectedBeforeHead(type)) {
      Abort(ProtocolError(kFrameUnexpected, fmt::format("frame {:#x} before the request head", type)));
      co_return;
    }
    // Reserved types count as unknown: some protocols pick one (0x401 is).
    if (!IsHttp3FrameType(type) && opt_.unknown_frame) {
      // Released before the hook runs, so the new owner gets a stream without the head's deadline
      // and outside the idle count. If the hook returns false, the stream is cancelled below.
      guard.Release();
      if (opt_.unknown_frame(type, s, std::move(rest))) co_return;
    }
    s->CancelWrite(kFrameUnexpected);
    s->CancelRead(kFrameUnexpected);
    co_return;
  }
  RequestStreamPtr st(new RequestStream(shared_from_this(), s));
  // The type was already taken off the stream, so it is written back in front of the rest and the
  // frame reader sees the frame from its start. pending_ is set last, since the inserts may move
  // the buffer.
  AppendVarint(st->rbuf_, type);
  st->rbuf_.insert(st->rbuf_.end(), rest.begin(), rest.end());
  st->pending_ = st->rbuf_;
  auto e = co_await st->NextEvent();
  if (!e) {
    // A head still arriving at its deadline ends only its stream.
    if (!e.error().Is(ErrEOF) && !e.error().Is(ErrTimeout) && ErrorCode(e.error()) != kFrameError) Abort(e.error());
    // Runs after an Abort as well. For a deadline, an early end or a broken frame it is the only
    // reply, and other requests on the connection go on.
    st->Cancel(kRequestIncomplete);
    co_return;
  }
  auto fields = qpack::DecodeFieldSection(e->payload, opt_.max_field_section_size);
  if (!fields) {
    // The size limit is ours, not a fault in the encoding, so the client is told with a 431 and
    // only this stream ends.
    if (fields.error().Is(ErrFieldSectionTooLarge)) {
      Response too_large{431, {}};
      (void)co_await st->Respond(too_large);
      st->Cancel(kRequestRejected);
    } else {
      Abort(fields.error());
    }
    co_return;
  }
  auto req = ParseRequest(std::move(*fields));
  if (!req) {
    st->Cancel(kMessageError);
    co_return;
  }
  // :protocol may be used only if our SETTINGS offered extended CONNECT.
  if (!req->protocol.empty() && !opt_.settings.enable_connect_protocol) {
    st->Cancel(kMessageError);
    co_return;
  }
  st->request_ = std::move(*req);
  // Tells Read that the head is behind it; otherwise a server's first Read would wait for a
  // response.
  st->head_done_ = true;
  // A request waiting its turn keeps no read buffer of its own.
  if (st->pending_.empty()) Bytes().swap(st->rbuf_);
  // Datagrams find the stream from here on; those that came before its head was parsed have been
  // dropped.
  Register(s->Id(), st);
  // Frees the head slot and lifts the deadline before the handler starts, so neither limits the
  // reading of the body.
  guard.Done();
  // The return of the handler ends the request: both sides are closed, and the guard may restart
  // the idle clock. A handler must therefore not return while something it started still needs the
  // stream.
  co_await handler_(st);
  (void)st->CloseWrite();
  (void)st->Close();
}

Task<Result<RequestStreamPtr>> Session::Open(Request req) {
  // Only an extended CONNECT waits for the peer's SETTINGS; other requests go out at once.
  if (!req.protocol.empty()) {
    auto peer = co_await PeerSettings();
    if (!peer) co_return nimbra::Fail(peer.error());
    if (req.require_connect_protocol && !peer->enable_connect_protocol) co_return nimbra::Fail(ErrNoExtendedConnect);
  }
  auto s = co_await conn_->OpenStream();
  if (!s) co_return nimbra::Fail(s.error());
  RequestStreamPtr st(new RequestStream(shared_from_this(), *s));
  Fields f;
  // Room for the five pseudo-headers at most. They must all be added before the regular headers,
  // or the peer will refuse the message.
  f.reserve(req.headers.size() + 5);
  f.push_back({":method", req.method});
  // A plain CONNECT leaves out :scheme and :path, the same rule that ParseRequest applies on the
  // other side.
  bool plain_connect = req.method == "CONNECT" && req.protocol.empty();
  if (!req.protocol.empty()) f.push_back({":protocol", req.protocol});
  if (!plain_connect) f.push_back({":scheme", req.scheme});
  f.push_back({":authority", req.authority});
  if (!plain_connect) f.push_back({":path", req.path});
  for (Field& h : req.headers) f.push_back(std::move(h));
  Bytes block;
  qpack::EncodeFieldSection(f, block);
  // Registered before the head is sent, so that a datagram sent in quick answer already finds its
  // stream.
  Register((*s)->Id(), st);
  auto w = co_await st->WriteFrame(kFrameHeaders, block);
  if (!w) co_return nimbra::Fail(w.error());
  // Without a body the sending side is closed at once, which tells the peer that the request is
  // complete.
  if (!req.body) (void)st->CloseWrite();
  co_return st;
}

Task<void> Session::DatagramLoop(std::shared_ptr<Session> /*keep*/) {
  for (;;) {
    auto d = co_await conn_->ReceiveDatagram();
    if (!d) break;
    auto p = ParseDatagram(View(d->Content()));
    if (!p) {
      Abort(p.error());
      break;
    }
    RequestStreamPtr st;
    {
      std::lock_guard lock(mu_);
      auto it = streams_.find(p->stream_id);
      // The lock may give null while a stream is being destroyed, and its datagram is then dropped
      // like one for an unknown stream.
      if (it != streams_.end()) st = it->second.lock();
    }
    if (!st) continue;  // not open (yet) or gone: dropped
    // Drops the stream ID so that the buffer can be passed on without a copy: 11 bytes with a
    // payload of 10 advance by 1.
    d->Advance(d->Len() - p->payload.size());
    st->DeliverDatagram(std::move(*d));
  }
}

}  // namespace nimbra::http3

namespace nimbra::http3 {

// Serves a connection that counts among the strangers until its first request is in. The entry is
// shared between this coroutine and the session's callback, whichever needs it last.
Task<void> ServeGuarded(quic::ConnectionPtr conn, std::shared_ptr<net::PendingSet> strangers,
                        Session::Handler handler) {
  std::weak_ptr<quic::Connection> weak = conn;
  // The callback holds the connection weakly, so an entry in the set does not keep a dead
  // connection alive.
  auto held = std::make_shared<net::Pending>(strangers->Admit(conn->RemoteAddr(), [weak] {
    if (auto c = weak.lock()) (void)c->CloseWithError(kNoError, "");
  }));
  Options o = GuardedServerOptions();
  o.on_first_request = [held] { held->Leave(); };
  auto s = co_await Session::Server(conn, std::move(o), std::move(handler));
  if (!s) {
    (void)conn->CloseWithError(kInternalError, "");
    co_return;
  }
  (void)co_await conn->Done();
  // Needed for a connection that ended without a request; after a request this is a second Leave
  // on the same entry.
  held->Leave();
}

}  // namespace nimbra::http3

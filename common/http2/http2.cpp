/*
 * Carries HTTP/2 over one connection through nghttp2, which does the framing but no I/O. A read
 * coroutine feeds it incoming bytes, and its callbacks fill the streams' receive buffers and wake
 * their readers; a write coroutine drains the frames it has queued, pulling body bytes from the
 * streams' send buffers. The loops and the stream calls take the session's mutex before they touch
 * nghttp2 or shared state, and release it before they wait on an event. Flow-control credit goes
 * back to the peer when the application reads or discards data. On top, a client transport shares
 * sessions between requests and dials when none has room.
 */
#include "common/http2/http2.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cctype>
#include <array>
#include <cstring>

#include "common/task/spawn.h"

namespace nimbra::http2 {

namespace {

// The write loop stops gathering frames at this size. It tests before each piece is added, so a
// batch may end above it by part of the last piece.
constexpr size_t kWriteBatch = 64 * 1024;
constexpr size_t kReadChunk = 16 * 1024;
// A drained stream buffer keeps at most this much storage, so idle streams
// hold little.
constexpr size_t kKeepCapacity = 16 * 1024;

// clear() keeps the capacity, so a large buffer is swapped with an empty one to free it: 100 KB of
// storage is released, 8 KB is kept for reuse. The caller resets its own read offset.
void Drained(std::vector<std::byte>& v) {
  if (v.capacity() > kKeepCapacity) std::vector<std::byte>().swap(v);
  else v.clear();
}

Error NgError(int code, std::string_view what) {
  return Error(ErrProtocol, fmt::format("http2: {}: {}", what, nghttp2_strerror(code)));
}

// HTTP/2 requires field names in lower case. The cast to unsigned char is needed because tolower
// is undefined for negative char values.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Names and values the nghttp2 calls copy at once; the strings must live
// until the submit returns.
struct NvList {
  // Holds name, then value, for each field. Short strings live inside the string object itself, so
  // a reallocation would move their characters and leave nv dangling; the count given to the
  // constructor must cover every Add.
  std::vector<std::string> keep;
  std::vector<nghttp2_nv> nv;
  void Add(std::string name, std::string_view value) {
    keep.push_back(std::move(name));
    keep.emplace_back(value);
    auto& n = keep[keep.size() - 2];
    auto& v = keep.back();
    nv.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  // keep must not reallocate while nv points into it.
  explicit NvList(size_t n) { keep.reserve(2 * n); }
};

}  // namespace

// Compares exactly, so pass the name in lower case, as HTTP/2 delivers it. The first match wins,
// and an absent field looks the same as an empty value. The view points into f and lasts no longer
// than it.
std::string_view Find(const Fields& f, std::string_view name) {
  for (const auto& x : f)
    if (x.name == name) return x.value;
  return {};
}

// nghttp2's callbacks; each runs inside mem_recv or mem_send, that is under
// the session's mutex.
struct SessionCallbacks {
  static Session* S(void* user) { return static_cast<Session*>(user); }
  // Null once OnStreamClose has cleared the pointer, or when no Stream was ever attached; callers
  // must check.
  static Stream* St(nghttp2_session* ng, int32_t id) {
    return static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng, id));
  }

  // Creates the server's Stream when a request head begins. nghttp2 gets just the raw pointer; the
  // entry in streams_ is the reference that keeps the object alive while callbacks can reach it.
  static int OnBeginHeaders(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    auto* s = S(user);
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    if (s->server_ && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto st = StreamPtr(new Stream(s->shared_from_this()));
      st->id_ = frame->hd.stream_id;
      // Emptied so the request shows what the peer sent: a plain CONNECT, for example, carries
      // neither :scheme nor :path.
      st->request_.method.clear();
      st->request_.scheme.clear();
      st->request_.path.clear();
      s->streams_.push_back(st);
      nghttp2_session_set_stream_user_data(ng, frame->hd.stream_id, st.get());
    }
    return 0;
  }

  static int OnHeader(nghttp2_session* ng, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* s = S(user);
    auto* st = St(ng, frame->hd.stream_id);
    if (!st) return 0;
    // The 32 bytes per field are the overhead HTTP/2 counts in a header list's size: ":method"
    // with "GET" costs 7 + 3 + 32 = 42. The sum runs over the stream's whole life, so interim
    // heads and trailers draw on the same budget.
    st->header_bytes_ += namelen + valuelen + 32;
    // This code makes nghttp2 reset the one stream; the session and its other streams go on.
    if (st->header_bytes_ > s->opt_.max_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (s->server_) {
      if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers
      auto& r = st->request_;
      if (n == ":method") r.method = v;
      else if (n == ":scheme") r.scheme = v;
      else if (n == ":authority") r.authority = v;
      else if (n == ":path") r.path = v;
      else if (!n.starts_with(':')) r.headers.push_back({std::string(n), std::string(v)});
      return 0;
    }
    if (st->have_response_) return 0;  // trailers
    if (n == ":status") {
      int code = 0;
      // A non-digit or an overlong number ends as 1000, which then sticks because code < 1000 no
      // longer holds: "204" gives 2, 20, 204, while "2x4" gives 2, 1000, 1000.
      for (char c : v) code = (c >= '0' && c <= '9' && code < 1000) ? code * 10 + (c - '0') : 1000;
      st->response_.status = code;
      // Each :status starts a new head, so fields from an interim 103 do not end up in the final
      // response.
      st->response_.headers.clear();
    } else if (!n.starts_with(':')) {
      st->response_.headers.push_back({std::string(n), std::string(v)});
    }
    return 0;
  }

  static int OnFrameRecv(nghttp2_session* ng, const nghttp2_frame* frame, void* user) {
    auto* s = S(user);
    // Any frame counts as a sign of life; PingLoop and IdleLoop both measure silence from here.
    s->last_frame_ = net::Clock::now();
    switch (frame->hd.type) {
      case NGHTTP2_GOAWAY:
        s->goaway_ = true;
        return 0;
      case NGHTTP2_PING:
        if (frame->hd.flags & NGHTTP2_FLAG_ACK) s->ping_outstanding_ = false;
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA:
        break;
      default:
        return 0;
    }
    auto* st = St(ng, frame->hd.stream_id);
    if (!st) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS) {
      if (s->server_ && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        // nghttp2 knows the raw pointer, but the handler needs an owning one, so it is looked up
        // in streams_. ReadLoop starts the handlers later, after it has released the mutex.
        for (auto& p : s->streams_)
          if (p.get() == st) s->ready_.push_back(p);
      } else if (!s->server_ && !st->have_response_ && st->response_.status >= 200) {
        // An interim 1xx status does not get here, so WaitResponse keeps waiting for the final
        // head.
        st->have_response_ = true;
        st->WakeReader();
      }
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->remote_ended_ = true;
      st->WakeReader();
    }
    return 0;
  }

  // Copies the bytes without crediting the window; Read or Close does that through Consumed. A
  // slow reader thereby stops the peer once the window is used up.
  static int OnData(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    auto* s = S(user);
    auto* st = St(ng, id);
    if (!st || st->closed_) {
      // Nobody reads it: give the window back at once.
      nghttp2_session_consume(ng, id, len);
      return 0;
    }
    (void)s;
    if (st->recv_off_ == st->recv_.size()) {
      st->recv_.clear();
      st->recv_off_ = 0;
    }
    auto* b = reinterpret_cast<const std::byte*>(data);
    st->recv_.insert(st->recv_.end(), b, b + len);
    st->WakeReader();
    return 0;
  }

  static int OnFrameSend(nghttp2_session* ng, const nghttp2_frame* frame, void*) {
    if ((frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) ||
        !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      return 0;
    auto* st = St(ng, frame->hd.stream_id);
    if (!st) return 0;
    // Set when END_STREAM is really sent, not when the writer asked for it. Close relies on the
    // difference: a reset submitted earlier could discard body bytes still queued, so it leaves
    // rst_after_end_ for this callback to act on.
    st->local_end_sent_ = true;
    if (st->rst_after_end_ && !st->remote_ended_)
      nghttp2_submit_rst_stream(ng, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                st->session_->server_ ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
    return 0;
  }

  static int OnStreamClose(nghttp2_session* ng, int32_t id, uint32_t code, void* user) {
    auto* s = S(user);
    s->last_frame_ = net::Clock::now();  // the idle time starts with the last stream
    auto* st = St(ng, id);
    if (!st) return 0;
    st->gone_ = true;
    st->gone_event_.Set();
    // Clean means the peer ended its side and the code is zero. If a reset follows END_STREAM,
    // err_ is still set: writers see it, while Read tests remote_ended_ first and reports the end
    // of the stream.
    if (!st->remote_ended_ || code != NGHTTP2_NO_ERROR) {
      if (!st->err_) st->err_ = Error(ErrStreamReset, fmt::format("http2: stream reset: {}", nghttp2_http2_strerror(code)));
    }
    if (!st->have_response_ && !s->server_ && !st->err_) st->err_ = Error(ErrNoResponse);
    st->WakeReader();
    st->WakeWriter();
    // Must come before the erase below, which may drop the last reference and destroy the Stream;
    // a later callback would otherwise get a dangling pointer.
    nghttp2_session_set_stream_user_data(ng, id, nullptr);
    auto& v = s->streams_;
    v.erase(std::remove_if(v.begin(), v.end(), [st](const StreamPtr& p) { return p.get() == st; }), v.end());
    return 0;
  }

  // nghttp2 calls this when flow control lets it send DATA. With 20000 bytes pending and a length
  // of 16384, the first call takes 16384 and the next the remaining 3616, which also carries the
  // end mark if the writer has finished.
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* src, void*) {
    auto* st = static_cast<Stream*>(src->ptr);
    size_t pending = st->send_.size() - st->send_off_;
    size_t n = std::min(length, pending);
    if (n) {
      std::memcpy(buf, st->send_.data() + st->send_off_, n);
      st->send_off_ += n;
      if (st->send_off_ == st->send_.size()) {
        Drained(st->send_);
        st->send_off_ = 0;
      } else if (st->send_off_ >= kStreamSendBuffer / 2) {
        // The sent prefix is cut off only after it reaches half the buffer limit, so the remaining
        // bytes are not shifted on every frame.
        st->send_.erase(st->send_.begin(), st->send_.begin() + static_cast<ptrdiff_t>(st->send_off_));
        st->send_off_ = 0;
      }
      st->WakeWriter();
    }
    // The end mark may travel with the last bytes or, if CloseWrite comes after they were sent,
    // with an empty DATA frame.
    if (st->send_off_ == st->send_.size() && st->local_ended_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) {
      // After a deferral nghttp2 does not ask again until nghttp2_session_resume_data is called;
      // the flag tells ResumeLocked that this is due.
      st->data_deferred_ = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }
};

// --- Stream ---------------------------------------------------------------

Stream::~Stream() = default;

Executor Stream::GetExecutor() const { return session_->GetExecutor(); }
net::Addr Stream::LocalAddr() const { return session_->LocalAddr(); }
net::Addr Stream::RemoteAddr() const { return session_->RemoteAddr(); }

// Needs the session's mutex. The slot is emptied after Set, so each wait has its own event. There
// is one slot, shared by Read and WaitResponse, so at most one of them may wait on a stream at a
// time.
void Stream::WakeReader() {
  if (read_wait_) {
    read_wait_->Set();
    read_wait_.reset();
  }
}

void Stream::WakeWriter() {
  if (write_wait_) {
    write_wait_->Set();
    write_wait_.reset();
  }
}

// Needs the session's mutex. Before a server has responded, nghttp2 has no data source for the
// stream; written bytes just stay in send_ until Respond submits the head.
void Stream::ResumeLocked() {
  if (gone_ || !head_sent_) return;
  if (data_deferred_) {
    data_deferred_ = false;
    nghttp2_session_resume_data(session_->ng_, id_);
  }
  session_->WakeWriteLoop();
}

// Buffered bytes go out before any end or error is reported, so data that arrived ahead of a reset
// is not lost. After each wake the whole state is tested again, since the cause may be data, a
// close or a deadline.
Task<Result<size_t>> Stream::Read(net::MutableBytes buf) {
  auto& s = *session_;
  for (;;) {
    std::unique_lock lk(s.mu_);
    if (recv_off_ < recv_.size()) {
      size_t n = std::min(buf.size(), recv_.size() - recv_off_);
      std::memcpy(buf.data(), recv_.data() + recv_off_, n);
      recv_off_ += n;
      if (recv_off_ == recv_.size()) {
        Drained(recv_);
        recv_off_ = 0;
      }
      // Gives the window credit back for exactly the bytes handed out, which lets the peer send
      // more.
      s.Consumed(*this, n);
      co_return n;
    }
    if (closed_) co_return nimbra::Fail(ErrClosed);
    if (remote_ended_) co_return nimbra::Fail(ErrEOF);
    if (err_) co_return nimbra::Fail(*err_);
    if (gone_) co_return nimbra::Fail(ErrSessionClosed);
    if (read_deadline_ != net::kNoDeadline && net::Clock::now() >= read_deadline_) co_return nimbra::Fail(ErrTimeout);
    task::Event ev;
    // Registered before the mutex is released, so a wake that falls between the unlock and the
    // wait still reaches this event.
    read_wait_ = ev;
    lk.unlock();
    co_await ev.Wait();
  }
}

Task<Result<size_t>> Stream::Write(net::ConstBytes buf) { return WriteParts({}, buf); }

// Treats head and body as one run of bytes, with done counting across both: for a head of 5 and
// done = 7, the next byte is body[2]. Success means everything was buffered, not sent. On failure
// a part may already be queued, and its size is not reported.
Task<Result<size_t>> Stream::WriteParts(net::ConstBytes head, net::ConstBytes body) {
  auto& s = *session_;
  const size_t total = head.size() + body.size();
  size_t done = 0;
  while (done < total) {
    const bool in_head = done < head.size();
    net::ConstBytes buf = in_head ? head : body;
    const size_t off = in_head ? done : done - head.size();
    std::unique_lock lk(s.mu_);
    if (closed_ || local_ended_) co_return nimbra::Fail(ErrClosed);
    if (err_) co_return nimbra::Fail(*err_);
    if (gone_) co_return nimbra::Fail(ErrSessionClosed);
    if (write_deadline_ != net::kNoDeadline && net::Clock::now() >= write_deadline_)
      co_return nimbra::Fail(ErrTimeout);
    size_t pending = send_.size() - send_off_;
    if (pending < kStreamSendBuffer) {
      // Takes no more than the free room, so pending bytes stay within kStreamSendBuffer; the rest
      // waits until ReadBody drains some.
      size_t take = std::min(buf.size() - off, kStreamSendBuffer - pending);
      send_.insert(send_.end(), buf.begin() + static_cast<ptrdiff_t>(off),
                   buf.begin() + static_cast<ptrdiff_t>(off + take));
      done += take;
      ResumeLocked();
      continue;
    }
    task::Event ev;
    write_wait_ = ev;
    lk.unlock();
    co_await ev.Wait();
  }
  co_return total;
}

Result<> Stream::CloseWrite() {
  std::lock_guard lk(session_->mu_);
  if (closed_ || gone_) return Ok();
  // Only marks the end. ReadBody still sends what is pending and then sets the end flag; further
  // writes fail with ErrClosed.
  local_ended_ = true;
  ResumeLocked();
  return Ok();
}

Result<> Stream::Close() {
  auto& s = *session_;
  std::lock_guard lk(s.mu_);
  if (closed_) return Ok();
  closed_ = true;
  // Unread bytes still occupy the connection's window, which all streams share. Dropping them
  // without credit would shrink it for the others.
  if (size_t left = recv_.size() - recv_off_; left) {
    s.Consumed(*this, left);
    Drained(recv_);
    recv_off_ = 0;
  }
  WakeReader();
  WakeWriter();
  if (gone_ || !s.running_) return Ok();
  if (!head_sent_) {
    // A server stream closed without an answer.
    nghttp2_submit_rst_stream(s.ng_, NGHTTP2_FLAG_NONE, id_, NGHTTP2_INTERNAL_ERROR);
    s.WakeWriteLoop();
    return Ok();
  }
  if (!local_ended_) local_ended_ = true;
  // The peer is still sending, so it must be told to stop. If our own end is already out the reset
  // goes now, otherwise OnFrameSend submits it after the last body bytes.
  if (!remote_ended_) {
    if (local_end_sent_)
      nghttp2_submit_rst_stream(s.ng_, NGHTTP2_FLAG_NONE, id_, s.server_ ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL);
    else
      rst_after_end_ = true;
  }
  ResumeLocked();
  return Ok();
}

// Needs the session's mutex. The timer merely wakes the waiter, which compares the clock with its
// deadline itself.
void Stream::ArmTimer(bool read) {
  auto& slot = timers_[read ? 0 : 1];
  auto t = read ? read_deadline_ : write_deadline_;
  // Cancelling cannot recall a handler that is already queued with success. If a deadline is
  // moved, generation 1 becomes 2, and a late handler from 1 sees the mismatch and does nothing.
  uint64_t gen = ++timer_gen_[read ? 0 : 1];
  if (t == net::kNoDeadline) {
    if (slot) slot->cancel();
    return;
  }
  if (!slot) slot = std::make_shared<asio::steady_timer>(session_->GetExecutor());
  slot->expires_at(t);
  // A weak reference, so a pending deadline does not keep the stream alive.
  std::weak_ptr<Stream> weak = std::static_pointer_cast<Stream>(shared_from_this());
  slot->async_wait([weak, read, gen](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->session_->mu_);
    if (self->timer_gen_[read ? 0 : 1] != gen) return;
    if (read) self->WakeReader();
    else self->WakeWriter();
  });
}

Result<> Stream::SetReadDeadline(net::TimePoint t) {
  std::lock_guard lk(session_->mu_);
  read_deadline_ = t;
  ArmTimer(true);
  // A deadline already past interrupts a blocked read at once, without waiting for the timer.
  if (t != net::kNoDeadline && net::Clock::now() >= t) WakeReader();
  return Ok();
}

Result<> Stream::SetWriteDeadline(net::TimePoint t) {
  std::lock_guard lk(session_->mu_);
  write_deadline_ = t;
  ArmTimer(false);
  if (t != net::kNoDeadline && net::Clock::now() >= t) WakeWriter();
  return Ok();
}

// A received head is returned before any error is looked at, so a later reset does not hide it,
// and repeated calls get a copy each. The read deadline applies here too.
Task<Result<Response>> Stream::WaitResponse() {
  auto& s = *session_;
  for (;;) {
    std::unique_lock lk(s.mu_);
    if (have_response_) co_return response_;
    if (closed_) co_return nimbra::Fail(ErrClosed);
    if (err_) co_return nimbra::Fail(*err_);
    if (gone_ || remote_ended_) co_return nimbra::Fail(ErrNoResponse);
    if (read_deadline_ != net::kNoDeadline && net::Clock::now() >= read_deadline_) co_return nimbra::Fail(ErrTimeout);
    task::Event ev;
    read_wait_ = ev;
    lk.unlock();
    co_await ev.Wait();
  }
}

// Works once per stream and on a server only. Without a body, END_STREAM goes out with the head
// and local_ended_ makes later writes fail.
Result<> Stream::Respond(const Response& r, bool body) {
  auto& s = *session_;
  std::lock_guard lk(s.mu_);
  if (!s.server_ || head_sent_) return nimbra::Fail(ErrInvalidArgument);
  if (gone_ || closed_) return nimbra::Fail(ErrClosed);
  NvList nv(r.headers.size() + 1);
  nv.Add(":status", std::to_string(r.status));
  for (const auto& f : r.headers) nv.Add(Lower(f.name), f.value);
  nghttp2_data_provider prd;
  // nghttp2 keeps this raw pointer and passes it to ReadBody until the stream closes; the entry in
  // streams_ keeps the object alive for that time.
  prd.source.ptr = this;
  prd.read_callback = &SessionCallbacks::ReadBody;
  int rv = nghttp2_submit_response(s.ng_, id_, nv.nv.data(), nv.nv.size(), body ? &prd : nullptr);
  if (rv != 0) return nimbra::Fail(NgError(rv, "submit response"));
  head_sent_ = true;
  if (!body) local_ended_ = true;
  s.WakeWriteLoop();
  return Ok();
}

// --- Session --------------------------------------------------------------

Session::Session(net::ConnPtr conn, bool server, Handler h, Options o)
    : conn_(std::move(conn)), server_(server), handler_(std::move(h)), opt_(o) {}

Session::~Session() {
  if (ng_) nghttp2_session_del(ng_);
}

// Nothing is sent here: the settings and the window update are queued in nghttp2 until WriteLoop
// runs. nghttp2 copies the callbacks and options, so both are freed before the result is checked.
Result<> Session::Init() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &SessionCallbacks::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &SessionCallbacks::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &SessionCallbacks::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &SessionCallbacks::OnData);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &SessionCallbacks::OnFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &SessionCallbacks::OnStreamClose);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Windows open only as the application reads: that bounds what a peer
  // can make us buffer.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_max_send_header_block_length(opt, 64 * 1024);
  int rv = server_ ? nghttp2_session_server_new2(&ng_, cb, this, opt) : nghttp2_session_client_new2(&ng_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rv != 0) return nimbra::Fail(NgError(rv, "session"));
  std::vector<nghttp2_settings_entry> iv = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opt_.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opt_.stream_window},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(opt_.max_header_bytes)},
  };
  if (!server_) iv.push_back({NGHTTP2_SETTINGS_ENABLE_PUSH, 0});
  rv = nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  if (rv != 0) return nimbra::Fail(NgError(rv, "settings"));
  // 65535 is the protocol's initial connection window, and SETTINGS can change just the streams'
  // windows. A larger connection window needs this separate call; a smaller value leaves the
  // default in place.
  if (opt_.conn_window > 65535) {
    rv = nghttp2_session_set_local_window_size(ng_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(opt_.conn_window));
    if (rv != 0) return nimbra::Fail(NgError(rv, "window"));
  }
  return Ok();
}

// The read and write loops own the session through their parameter, which lives in the coroutine
// frame; a lambda capture would die with the temporary lambda. The idle and ping loops get a weak
// pointer and done_, so they do not prolong the session's life.
void Session::Start() {
  auto self = shared_from_this();
  auto ex = conn_->GetExecutor();
  task::Spawn(ex, [](std::shared_ptr<Session> s) -> Task<void> { co_await s->ReadLoop(); }(self), "http2 read");
  task::Spawn(ex, [](std::shared_ptr<Session> s) -> Task<void> { co_await s->WriteLoop(); }(self), "http2 write");
  if (opt_.idle_timeout.count() > 0) task::Spawn(ex, IdleLoop(self, ex, opt_.idle_timeout, done_), "http2 idle");
  if (!server_ && opt_.ping_interval.count() > 0) task::Spawn(ex, PingLoop(self, ex, opt_, done_), "http2 ping");
}

Result<std::shared_ptr<Session>> Session::Client(net::ConnPtr conn, Options o) {
  auto s = std::shared_ptr<Session>(new Session(std::move(conn), false, {}, o));
  NIMBRA_TRY_VOID(s->Init());
  s->Start();
  return s;
}

Result<std::shared_ptr<Session>> Session::Server(net::ConnPtr conn, Handler handler, Options o) {
  auto s = std::shared_ptr<Session>(new Session(std::move(conn), true, std::move(handler), o));
  NIMBRA_TRY_VOID(s->Init());
  s->Start();
  return s;
}

// Needs the mutex. Doing nothing while the write loop is busy loses no wake-up, because that loop
// asks nghttp2 again under the mutex before it waits.
void Session::WakeWriteLoop() {
  if (write_wake_) {
    write_wake_->Set();
    write_wake_.reset();
  }
}

void Session::Consumed(Stream& st, size_t n) {
  if (!running_ || n == 0) return;
  nghttp2_session_consume(ng_, st.gone_ ? 0 : st.id_, n);
  // A stream that is gone has no window left to credit, but its bytes still count against the
  // connection's.
  if (st.gone_) nghttp2_session_consume_connection(ng_, n);
  // nghttp2 may hold back small credits, so the writer is woken only if a frame is actually due.
  if (nghttp2_session_want_write(ng_)) WakeWriteLoop();
}

// Needs the mutex. The first error wins, as later calls return at once. Streams keep their
// received bytes, so readers can still drain them before they see the error.
void Session::FailLocked(const Error& e) {
  if (!running_) return;
  running_ = false;
  err_ = e;
  for (auto& st : streams_) {
    st->gone_ = true;
    st->gone_event_.Set();
    // A stream finished in both directions keeps its clean result although the session failed.
    if (!st->err_ && !(st->remote_ended_ && st->local_end_sent_)) st->err_ = e;
    st->WakeReader();
    st->WakeWriter();
  }
  streams_.clear();
  ready_.clear();
  WakeWriteLoop();
}

// The connection is closed outside the mutex, which also ends a read or write pending on it. done_
// then releases the sleeping loops and whoever awaits Done.
void Session::Finish(const Error& e) {
  {
    std::lock_guard lk(mu_);
    FailLocked(e);
  }
  (void)conn_->Close();
  done_.Set();
}

Task<void> Session::ReadLoop() {
  std::array<std::byte, kReadChunk> buf;
  for (;;) {
    auto r = co_await conn_->Read(buf);
    if (!r) {
      Finish(r.error().Is(ErrEOF) ? Error(ErrSessionClosed) : r.error().Wrap("http2"));
      co_return;
    }
    std::vector<StreamPtr> ready;
    bool over = false;
    std::optional<Error> fail;
    {
      std::lock_guard lk(mu_);
      if (!running_) co_return;
      auto rv = nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(buf.data()), *r);
      if (rv < 0) {
        fail = NgError(static_cast<int>(rv), "receive");
      } else {
        // Taken out under the mutex but started after it is released, since the handlers call
        // stream methods that lock the same mutex.
        ready.swap(ready_);
        over = !nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_);
        // Received frames often call for output, such as acknowledgements, or open a window that
        // lets held-back data go.
        WakeWriteLoop();
      }
    }
    if (fail) {
      Finish(*fail);
      co_return;
    }
    for (auto& st : ready) {
      // The parameters keep session and stream alive while the handler runs. Closing afterwards
      // ends the stream even if the handler returned without answering.
      auto run = [](std::shared_ptr<Session> s, StreamPtr st) -> Task<void> {
        co_await s->handler_(st);
        (void)st->Close();
      };
      task::Spawn(conn_->GetExecutor(), run(shared_from_this(), st), "http2 request");
    }
    if (over) {
      Finish(goaway_ ? Error(ErrGoAway) : Error(ErrSessionClosed));
      co_return;
    }
  }
}

// The one place that writes to the connection, so frames keep nghttp2's order. While a write is
// pending no frames are pulled, the streams' buffers fill up and their writers wait: that is how a
// slow peer holds back the application.
Task<void> Session::WriteLoop() {
  std::vector<std::byte> out;
  out.reserve(kWriteBatch + kReadChunk);
  for (;;) {
    out.clear();
    std::optional<task::Event> wait;
    std::optional<Error> fail;
    bool over = false;
    {
      std::lock_guard lk(mu_);
      if (!running_) co_return;
      while (out.size() < kWriteBatch) {
        const uint8_t* data = nullptr;
        auto n = nghttp2_session_mem_send(ng_, &data);
        if (n < 0) {
          fail = NgError(static_cast<int>(n), "send");
          break;
        }
        if (n == 0) break;
        auto* b = reinterpret_cast<const std::byte*>(data);
        // Copied because nghttp2's pointer is valid only until its next call, and the write
        // happens after the mutex is released.
        out.insert(out.end(), b, b + n);
      }
      if (!fail && out.empty()) {
        if (!nghttp2_session_want_read(ng_) && !nghttp2_session_want_write(ng_)) {
          over = true;
        } else {
          task::Event ev;
          // Set under the same lock that found nothing to send, so output queued right afterwards
          // finds the event.
          write_wake_ = ev;
          wait = ev;
        }
      }
    }
    if (fail) {
      Finish(*fail);
      co_return;
    }
    if (over) {
      Finish(goaway_ ? Error(ErrGoAway) : Error(ErrSessionClosed));
      co_return;
    }
    if (wait) {
      co_await wait->Wait();
      continue;
    }
    auto w = co_await conn_->Write(out);
    if (!w) {
      Finish(w.error().Wrap("http2"));
      co_return;
    }
  }
}

// Sleeps for d unless the session ends first (then false): an ended
// session leaves no timer behind.
static Task<bool> SleepUnlessDone(asio::steady_timer& t, net::Clock::duration d, const task::Event& done) {
  using namespace asio::experimental::awaitable_operators;
  t.expires_after(d);
  auto over = done.Wait();
  (void)co_await (t.async_wait(use_nothrow) || std::move(over));
  // Looks at the event and not at which wait finished, so a session that ends just as the timer
  // fires still counts as done.
  co_return !done.IsSet();
}

Task<void> Session::PingLoop(std::weak_ptr<Session> weak, Executor ex, Options opt, task::Event done) {
  const auto interval = opt.ping_interval;
  asio::steady_timer t(ex);
  for (;;) {
    if (!co_await SleepUnlessDone(t, interval, done)) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    {
      std::lock_guard lk(self->mu_);
      if (!self->running_) co_return;
      // Recent traffic makes a ping needless, and the loop then sleeps a full interval again. With
      // an interval of 30 s and the last frame 12 s ago, the next look comes 30 s from now.
      if (net::Clock::now() - self->last_frame_ < interval) continue;
      self->ping_outstanding_ = true;
      nghttp2_submit_ping(self->ng_, NGHTTP2_FLAG_NONE, nullptr);
      self->WakeWriteLoop();
    }
    // Drops the owning reference so the sleep below does not keep the session alive.
    self.reset();
    if (!co_await SleepUnlessDone(t, opt.ping_timeout, done)) co_return;
    self = weak.lock();
    if (!self) co_return;
    bool dead = false;
    {
      std::lock_guard lk(self->mu_);
      if (!self->running_) co_return;
      // Still set means no PING acknowledgement came in time; other frames do not clear it.
      dead = self->ping_outstanding_;
    }
    if (dead) {
      self->Finish(Error(ErrTimeout, "http2: ping timeout"));
      co_return;
    }
  }
}

Task<void> Session::IdleLoop(std::weak_ptr<Session> weak, Executor ex, std::chrono::seconds idle,
                             task::Event done) {
  asio::steady_timer t(ex);
  net::Clock::duration wait = idle;
  for (;;) {
    if (!co_await SleepUnlessDone(t, wait, done)) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    bool over = false;
    {
      std::lock_guard lk(self->mu_);
      if (!self->running_) co_return;
      auto quiet = net::Clock::now() - self->last_frame_;
      if (self->streams_.empty() && quiet >= idle) over = true;
      else wait = self->streams_.empty() ? idle - quiet : net::Clock::duration(idle);
    }
    if (over) {
      self->Close();
      co_return;
    }
  }
}

bool Session::CanOpenLocked() const {
  if (!running_ || goaway_ || server_) return false;
  auto limit = nghttp2_session_get_remote_settings(ng_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  if (streams_.size() >= limit) return false;
  // Stream ids have 31 bits and a client uses odd ones. The bound is 2147483646, so 2147483645 is
  // the last id accepted; after that the session takes no new requests and another is needed.
  return nghttp2_session_get_next_stream_id(ng_) < (1u << 31) - 2;
}

bool Session::CanOpen() const {
  std::lock_guard lk(mu_);
  return CanOpenLocked();
}

size_t Session::ActiveStreams() const {
  std::lock_guard lk(mu_);
  return streams_.size();
}

bool Session::Closed() const {
  std::lock_guard lk(mu_);
  return !running_;
}

Task<void> Session::Done() const { co_await done_.Wait(); }

// Fails at once rather than waiting for a free slot. After a failure the caller gets the error
// that ended the session.
Result<StreamPtr> Session::Open(Request req) {
  std::lock_guard lk(mu_);
  if (!running_) return nimbra::Fail(err_ ? *err_ : Error(ErrSessionClosed));
  if (goaway_) return nimbra::Fail(ErrGoAway);
  if (!CanOpenLocked()) return nimbra::Fail(ErrTooManyStreams);
  auto st = StreamPtr(new Stream(shared_from_this()));
  // Room for the four pseudo-header fields besides the caller's own.
  NvList nv(req.headers.size() + 4);
  nv.Add(":method", req.method);
  // A plain CONNECT names only its authority (RFC 9113, 8.5).
  const bool connect = req.method == "CONNECT";
  if (!connect) nv.Add(":scheme", req.scheme);
  nv.Add(":authority", req.authority);
  if (!connect) nv.Add(":path", req.path);
  for (const auto& f : req.headers) nv.Add(Lower(f.name), f.value);
  nghttp2_data_provider prd;
  prd.source.ptr = st.get();
  prd.read_callback = &SessionCallbacks::ReadBody;
  int32_t id = nghttp2_submit_request(ng_, nullptr, nv.nv.data(), nv.nv.size(), req.body ? &prd : nullptr, st.get());
  if (id < 0) return nimbra::Fail(NgError(id, "submit request"));
  st->id_ = id;
  st->head_sent_ = true;
  st->local_ended_ = !req.body;
  st->request_ = std::move(req);
  // Done under the same lock as the submit, so no callback can run before streams_ owns the
  // stream.
  streams_.push_back(st);
  WakeWriteLoop();
  return st;
}

// Ends the session without waiting for its streams: those unfinished get ErrSessionClosed. A
// second call returns early.
void Session::Close() {
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    nghttp2_session_terminate_session(ng_, NGHTTP2_NO_ERROR);
    FailLocked(Error(ErrSessionClosed));
  }
  // The GOAWAY is best effort: the connection closes now.
  (void)conn_->Close();
  done_.Set();
}

// --- Transport -------------------------------------------------------------

Transport::~Transport() { Close(); }

// One caller dials at a time; the others wait and then search the sessions again. If that dial
// failed, the first of them to look becomes the next dialer. Locks are taken in the order
// transport, then session.
Task<Result<StreamPtr>> Transport::Open(task::Context ctx, Request req) {
  for (;;) {
    std::optional<task::Event> wait;
    {
      std::lock_guard lk(mu_);
      std::erase_if(sessions_, [](const SessionPtr& s) { return s->Closed(); });
      for (auto& s : sessions_) {
        if (!s->CanOpen()) continue;
        // Passes a copy of req, because a session may refuse between CanOpen and Open and the
        // request must survive for the next one.
        auto st = s->Open(req);
        if (st) co_return st;
      }
      if (dialing_) {
        task::Event ev;
        dial_waiters_.push_back(ev);
        wait = ev;
      } else {
        dialing_ = true;
      }
    }
    if (wait) {
      co_await wait->Wait();
      if (auto err = ctx.Err()) co_return nimbra::Fail(*err);
      continue;
    }
    auto c = co_await dial_(ctx);
    std::vector<task::Event> waiters;
    Result<StreamPtr> out = nimbra::Fail(ErrSessionClosed);
    {
      std::lock_guard lk(mu_);
      dialing_ = false;
      waiters.swap(dial_waiters_);
      if (!c) {
        out = nimbra::Fail(c.error());
      } else {
        auto s = Session::Client(*c, opt_);
        if (!s) {
          (void)(*c)->Close();
          out = nimbra::Fail(s.error());
        } else {
          sessions_.push_back(*s);
          // Opened before the transport's mutex is released, so the dialing caller gets its stream
          // before the waiters can fill the new session.
          out = (*s)->Open(std::move(req));
        }
      }
    }
    // Woken after dialing_ is cleared and the session is listed, so their next search sees both.
    for (auto& w : waiters) w.Set();
    co_return out;
  }
}

void Transport::Close() {
  std::vector<SessionPtr> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
  }
  // Closed outside the transport's mutex, on a list no longer reachable through sessions_.
  for (auto& s : all) s->Close();
}

size_t Transport::ActiveStreams() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& s : sessions_) n += s->ActiveStreams();
  return n;
}

// May include sessions that have already ended, since they are removed on the next Open.
size_t Transport::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

}  // namespace nimbra::http2

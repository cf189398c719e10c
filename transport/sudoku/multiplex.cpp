/*
 * Carries many streams over one connection as frames with a type, a stream id and a length.
 * Senders append frames to a shared queue that WriteLoop drains, while ReadLoop parses incoming
 * frames and files them under their stream for Read to collect. The session mutex guards the
 * queue, the stream table and the state of the streams, and methods ending in Locked expect it to
 * be held. Byte counts limit both directions: writers wait when the send queue is full, and
 * ReadLoop stops reading when receive buffers are. A session failure closes the streams and wakes
 * the waiters.
 */
#include "transport/sudoku/multiplex.h"

#include <cstring>

#include "common/task/spawn.h"

namespace nimbra::sudoku::multiplex {

namespace {
// Most significant byte first, the order Get32 reads: 0x01020304 is stored as 01 02 03 04.
void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

std::string TrimASCII(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}
}  // namespace

// The loops take a shared pointer, so they can start only once the session is owned by one. Each
// holds its copy until it returns, which keeps the session alive even if the caller drops its own.
SessionPtr Session::New(net::ConnPtr conn, bool client) {
  SessionPtr s(new Session(std::move(conn), client));
  task::Spawn(s->GetExecutor(), ReadLoop(s), "sudoku mux read");
  task::Spawn(s->GetExecutor(), WriteLoop(s), "sudoku mux write");
  return s;
}

Session::~Session() { (void)conn_->Close(); }

bool Session::IsClosed() const {
  std::lock_guard l(mu_);
  return closed_;
}

// Byte 0 is the type, 1 to 4 the stream id, 5 to 8 the payload length, and the payload starts at
// kHeader. It applies no size limit and does not wake WriteLoop; both are left to the caller.
// out_bytes_ counts headers too.
bool Session::QueueLocked(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  if (closed_) return false;
  std::vector<uint8_t> f(kHeader + payload.size());
  f[0] = type;
  Put32(f.data() + 1, id);
  Put32(f.data() + 5, uint32_t(payload.size()));
  if (!payload.empty()) std::memcpy(f.data() + kHeader, payload.data(), payload.size());
  out_bytes_ += f.size();
  out_.push_back(std::move(f));
  return true;
}

void Session::Queue(uint8_t type, uint32_t id, std::span<const uint8_t> payload) {
  bool queued;
  {
    std::lock_guard l(mu_);
    queued = QueueLocked(type, id, payload);
  }
  if (queued) write_wake_->Notify();
}

// Called from ReadLoop, which must not wait for queue space as Stream::Write does, so a backlog
// above kMaxQueuedReplies ends the session instead. A receiver running this ReadLoop drops the
// stream at kReset and then ignores the kClose, since the id is gone.
void Session::Reset(uint32_t id, std::string_view reason) {
  if (reason.empty()) reason = "reset";
  bool flooded;
  {
    std::lock_guard l(mu_);
    flooded = out_bytes_ > kMaxQueuedReplies;
    if (!flooded) {
      QueueLocked(kReset, id, {reinterpret_cast<const uint8_t*>(reason.data()), reason.size()});
      QueueLocked(kClose, id, {});
    }
  }
  // CloseWith takes mu_ itself, so it has to be called after the lock above is released.
  if (flooded) {
    CloseWith(Error::New("mux: peer asks for answers it does not read"));
    return;
  }
  write_wake_->Notify();
}

// The first error is kept and later calls do nothing. Data already received stays in recv_, and
// removing the stream from streams_ is up to the caller.
void Session::CloseStreamLocked(Stream& s, Error err) {
  if (s.closed_) return;
  s.closed_ = true;
  s.err_ = std::move(err);
  s.read_wake_->Notify();
}

void Session::CloseWith(Error err) {
  std::map<uint32_t, StreamPtr> streams;
  std::vector<std::shared_ptr<mux::Notifier>> waiters;
  {
    std::lock_guard l(mu_);
    // Both loops can fail at about the same time; the first caller sets err_ and the second
    // returns here.
    if (closed_) return;
    closed_ = true;
    err_ = err;
    // Swapping into a local map empties the table under the lock but lets go of the streams after
    // it, when the function returns.
    streams.swap(streams_);
    waiters.swap(space_waiters_);
    for (auto& [id, s] : streams) CloseStreamLocked(*s, err);
    for (auto& a : accept_) CloseStreamLocked(*a.stream, err);
  }
  for (auto& w : waiters) w->Notify();
  write_wake_->Notify();
  accept_wake_->Notify();
  space_wake_->Notify();
  (void)conn_->Close();
}

Result<StreamPtr> Session::Open(std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload) return Fail(Error::New(fmt::format("mux payload too large: {}", payload.size())));
  StreamPtr s;
  {
    std::lock_guard l(mu_);
    if (closed_) return Fail(err_);
    // Zero is skipped on wrap-around because ReadLoop refuses a kOpen with id 0. The stream is
    // returned without waiting for the peer, so a refusal shows up later as a reset.
    next_id_ = next_id_ == UINT32_MAX ? 1 : next_id_ + 1;
    s = std::make_shared<Stream>(shared_from_this(), next_id_);
    streams_[s->id_] = s;
    QueueLocked(kOpen, s->id_, payload);
  }
  write_wake_->Notify();
  return s;
}

Task<Result<Accepted>> Session::Accept() {
  if (client_) co_return Fail(Error::New("accept is not supported on client sessions"));
  for (;;) {
    {
      std::lock_guard l(mu_);
      // Checked before closed_, so streams queued before the session ended are still handed out,
      // already closed.
      if (!accept_.empty()) {
        Accepted a = std::move(accept_.front());
        accept_.pop_front();
        co_return a;
      }
      if (closed_) co_return Fail(err_);
    }
    co_await accept_wake_->Wait();
  }
}

Task<void> Session::WriteLoop(std::shared_ptr<Session> self) {
  for (;;) {
    std::deque<std::vector<uint8_t>> batch;
    std::vector<std::shared_ptr<mux::Notifier>> waiters;
    {
      std::lock_guard l(self->mu_);
      // Taking the whole queue at once lets senders refill it while this batch is written without
      // the lock. The count drops to zero here, before the bytes are sent, so waiting writers can
      // go on at once.
      batch.swap(self->out_);
      self->out_bytes_ = 0;
      waiters.swap(self->space_waiters_);
      if (batch.empty() && self->closed_) co_return;
    }
    for (auto& w : waiters) w->Notify();
    if (batch.empty()) {
      co_await self->write_wake_->Wait();
      continue;
    }
    for (auto& f : batch) {
      auto w = co_await self->conn_->Write(net::ConstBytes(reinterpret_cast<const std::byte*>(f.data()), f.size()));
      if (!w) {
        self->CloseWith(w.error());
        co_return;
      }
    }
  }
}

// Hands a peer-opened stream to Accept; a full backlog refuses it, so what a
// peer can make us hold stays bounded.
Task<bool> Session::Deliver(std::vector<uint8_t> payload, StreamPtr s) {
  {
    std::lock_guard l(mu_);
    if (accept_.size() >= kAcceptBacklog) {
      // ReadLoop has already registered the stream, so a refusal must undo that, or the id would
      // stay taken and a later kOpen for it would fail as a duplicate.
      streams_.erase(s->id_);
      s->closed_ = true;
      co_return false;
    }
    accept_.push_back({std::move(s), std::move(payload)});
  }
  accept_wake_->Notify();
  co_return true;
}

Task<void> Session::ReadLoop(std::shared_ptr<Session> self) {
  uint8_t h[kHeader];
  for (;;) {
    auto r = co_await net::ReadFull(*self->conn_, net::MutableBytes(reinterpret_cast<std::byte*>(h), kHeader));
    if (!r) {
      self->CloseWith(r.error());
      co_return;
    }
    const uint8_t type = h[0];
    const uint32_t id = Get32(h + 1), len = Get32(h + 5);
    // Checked before the payload vector is allocated, so the peer's length field cannot demand
    // more than kMaxPayload.
    if (len > kMaxPayload) {
      self->CloseWith(Error::New(fmt::format("invalid mux frame length: {}", len)));
      co_return;
    }
    std::vector<uint8_t> payload(len);
    if (len) {
      r = co_await net::ReadFull(*self->conn_, net::MutableBytes(reinterpret_cast<std::byte*>(payload.data()), len));
      if (!r) {
        self->CloseWith(r.error());
        co_return;
      }
    }
    switch (type) {
      case kOpen: {
        if (self->client_) {
          self->Reset(id, "unexpected open");
          break;
        }
        if (id == 0) {
          self->Reset(0, "invalid stream id");
          break;
        }
        StreamPtr s;
        {
          std::lock_guard l(self->mu_);
          if (self->streams_.contains(id)) {
            s = nullptr;
          } else {
            s = std::make_shared<Stream>(self, id);
            self->streams_[id] = s;
          }
        }
        if (!s) {
          self->Reset(id, "stream already exists");
          break;
        }
        if (!co_await self->Deliver(std::move(payload), s)) self->Reset(id, "accept backlog full");
        break;
      }
      case kData: {
        if (payload.empty()) break;
        for (;;) {
          bool wait = false;
          {
            std::lock_guard l(self->mu_);
            // Looked up again on each pass, because the stream may have been closed or erased
            // during the wait. Data for a stream that is gone or ended is dropped without a reply.
            auto it = self->streams_.find(id);
            if (it == self->streams_.end() || it->second->closed_ || it->second->read_eof_) break;
            auto& s = *it->second;
            if (s.buffered_ + payload.size() > kStreamBuffer ||
                self->buffered_ + payload.size() > kSessionBuffer) {
              wait = true;
            } else {
              // Both counts must grow before the move, which leaves payload without its size.
              s.buffered_ += payload.size();
              self->buffered_ += payload.size();
              s.recv_.push_back(std::move(payload));
              s.read_wake_->Notify();
            }
          }
          if (!wait) break;
          // A full stream stops the whole session until it is read.
          co_await self->space_wake_->Wait();
          if (self->IsClosed()) co_return;
        }
        break;
      }
      case kClose:
      case kReset: {
        std::lock_guard l(self->mu_);
        auto it = self->streams_.find(id);
        if (it == self->streams_.end()) break;
        if (type == kClose) {
          auto& st = *it->second;
          // A first kClose ends only the reading side. The stream leaves the table here if
          // CloseWrite has already run; otherwise Close or CloseWrite removes it later. A kReset
          // ends both sides at once.
          st.read_eof_ = true;
          st.read_wake_->Notify();
          // Still open for writing until our own close frame goes out.
          if (!st.write_shut_) break;
        }
        Error err(ErrEOF);
        if (type == kReset) {
          auto why = TrimASCII(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
          err = Error::New(why.empty() ? "reset" : why);
        }
        // Must come before the erase, which invalidates the iterator and may release the stream.
        self->CloseStreamLocked(*it->second, std::move(err));
        self->streams_.erase(it);
        break;
      }
      default:
        self->CloseWith(Error::New(fmt::format("unknown mux frame type: {}", type)));
        co_return;
    }
  }
}

Executor Stream::GetExecutor() const { return s_->GetExecutor(); }

Task<Result<size_t>> Stream::Read(net::MutableBytes buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    {
      std::lock_guard l(s_->mu_);
      // Buffered data comes before any error or end of stream. One call may span frames: with
      // frames of 5 and 10 bytes and room for 8, it takes 5, pops that frame, takes 3 more and
      // leaves off_ at 3.
      if (!recv_.empty()) {
        size_t n = 0;
        while (n < buf.size() && !recv_.empty()) {
          auto& f = recv_.front();
          const size_t k = std::min(buf.size() - n, f.size() - off_);
          std::memcpy(buf.data() + n, f.data() + off_, k);
          n += k;
          off_ += k;
          if (off_ == f.size()) {
            recv_.pop_front();
            off_ = 0;
          }
        }
        buffered_ -= n;
        s_->buffered_ -= n;
        s_->space_wake_->Notify();
        co_return n;
      }
      if (closed_) co_return Fail(err_.Empty() ? Error(ErrSessionClosed) : err_);
      if (read_eof_) co_return Fail(Error(ErrEOF));
    }
    co_await read_wake_->Wait();
  }
}

Task<Result<size_t>> Stream::Write(net::ConstBytes buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto notifier = mux::Notifier::New();
    {
      std::lock_guard l(s_->mu_);
      if (s_->closed_) co_return Fail(s_->err_);
      if (closed_) co_return Fail(err_.Empty() ? Error(ErrSessionClosed) : err_);
      if (write_shut_) co_return Fail(Error(ErrSessionClosed));
      // The limit is tested before the frame is added, so the queue can pass kSendQueue by one
      // frame. Success means the data was queued, not that it was sent.
      if (s_->out_bytes_ < kSendQueue) {
        const size_t n = std::min(kMaxWrite, buf.size() - done);
        s_->QueueLocked(kData, id_, {reinterpret_cast<const uint8_t*>(buf.data()) + done, n});
        done += n;
        notifier.reset();
      } else {
        // Registered under the same lock as the test, so WriteLoop cannot empty the queue in
        // between and miss this waiter.
        s_->space_waiters_.push_back(notifier);
      }
    }
    s_->write_wake_->Notify();
    if (notifier) co_await notifier->Wait();
  }
  co_return buf.size();
}

Result<> Stream::Close() {
  {
    std::lock_guard l(s_->mu_);
    // What nobody will read no longer counts against the session.
    s_->buffered_ -= buffered_;
    buffered_ = 0;
    recv_.clear();
    off_ = 0;
    // Skipped if the peer or the session has already closed the stream. After CloseWrite no second
    // kClose is sent.
    if (!closed_) {
      s_->CloseStreamLocked(*this, Error(ErrSessionClosed));
      s_->streams_.erase(id_);
      if (!write_shut_) s_->QueueLocked(kClose, id_, {});
      write_shut_ = true;
    }
  }
  s_->write_wake_->Notify();
  // ReadLoop may be waiting for room in this very stream; once woken it finds the id gone and
  // drops the frame.
  s_->space_wake_->Notify();
  return Ok();
}

Result<> Stream::CloseWrite() {
  {
    std::lock_guard l(s_->mu_);
    if (closed_ || write_shut_) return Ok();
    write_shut_ = true;
    s_->QueueLocked(kClose, id_, {});
    // The peer finished first, so both directions are now done. Read still returns what is
    // buffered and then reports ErrEOF.
    if (read_eof_) {
      s_->CloseStreamLocked(*this, Error(ErrEOF));
      s_->streams_.erase(id_);
    }
  }
  s_->write_wake_->Notify();
  return Ok();
}

}  // namespace nimbra::sudoku::multiplex

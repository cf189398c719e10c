// Streams and flow control of the connection, and its datagrams: what users
// open, read, write and cancel, the windows both ways and the stream limits.
#include "transport/quic/conn_internal.h"

namespace nimbra::quic::detail {

// Makes the stream's record and enters it in streams_; the caller has already checked the limits
// and moves the opened counter itself. Of a unidirectional stream only the opener sends, so
// can_send_ and can_recv_ follow from the two id bits.
std::shared_ptr<StreamImpl> ConnectionImpl::NewStream(uint64_t id) {
  auto s = std::make_shared<StreamImpl>(*this, id);
  bool local = LocalStream(id, server_);
  bool uni = id & 2;
  s->local_ = local;
  s->can_send_ = !uni || local;
  s->can_recv_ = !uni || !local;
  if (peer_params_) {
    const auto& p = *peer_params_;
    // The peer names its limits from its own side: a bidirectional stream we open is "remote" to
    // it, so local streams take the bidi_remote value and the peer's own take bidi_local.
    s->peer_max_ = uni ? p.initial_max_stream_data_uni
                       : (local ? p.initial_max_stream_data_bidi_remote : p.initial_max_stream_data_bidi_local);
  }
  s->window_ = tc_.initial_stream_window;
  s->max_adv_ = s->window_;
  streams_[id] = s;
  return s;
}

// Finds the stream a frame names, opening it if it is the peer's and new. Null with err false
// means the stream was closed and removed, so a late frame for it is ignored; null with err true
// means the connection is being closed. An id absent from streams_ but below the opened counter
// can only be a closed one, as counters never go back.
std::shared_ptr<StreamImpl> ConnectionImpl::GetOrOpenPeerStream(uint64_t id, bool& err) {
  err = false;
  if (auto it = streams_.find(id); it != streams_.end()) return it->second;
  bool uni = id & 2;
  uint64_t idx = id >> 2;
  if (LocalStream(id, server_)) {
    uint64_t opened = uni ? local_uni_opened_ : local_bidi_opened_;
    if (idx < opened) return nullptr;  // closed already
    CloseWith(error::kStreamState, false, 0, "frame for a stream we never opened",
              Error::New("quic: peer used a stream we never opened"));
    err = true;
    return nullptr;
  }
  uint64_t& opened = uni ? remote_uni_opened_ : remote_bidi_opened_;
  if (idx < opened) return nullptr;
  uint64_t limit = uni ? our_max_uni_ : our_max_bidi_;
  // The index counts from zero: a limit of 100 admits indexes 0 to 99. Checked before the loop
  // below, so a huge id cannot create streams.
  if (idx >= limit) {
    CloseWith(error::kStreamLimit, false, 0, "stream limit exceeded", Error::New("quic: peer exceeded the stream limit"));
    err = true;
    return nullptr;
  }
  std::shared_ptr<StreamImpl> last;
  // Opening a stream opens every lower one of its type.
  for (uint64_t i = opened; i <= idx; ++i) {
    // Example: a server that has seen no unidirectional stream gets id 10, which is index 2 with
    // low bits 2. The loop makes ids 2, 6 and 10, and all three wait to be accepted in that order.
    last = NewStream((i << 2) | (id & 3));
    (uni ? accept_uni_ : accept_bidi_).push_back(last);
  }
  opened = idx + 1;
  (uni ? accept_uni_wait_ : accept_bidi_wait_).Notify();
  return last;
}

// Takes in a STREAM frame: final size checks, then both windows, then the data. False means only
// that the reassembly buffer refused the bytes for now. Errors that close the connection return
// true, and OnStreamFrame notices them by the closing flags.
bool ConnectionImpl::OnStream(const Frame& f) {
  bool err = false;
  auto s = GetOrOpenPeerStream(f.stream_id, err);
  if (!s) return true;
  auto fail = [&](uint64_t code, const char* why) {
    CloseWith(code, false, f.type, why, Error::Format("quic: {}", why));
    return true;
  };
  uint64_t end = f.offset + f.data.size();
  // A final size, once known, stands: no data may pass it and no second FIN may name another end.
  if (s->final_size_ && (end > *s->final_size_ || (f.fin && end != *s->final_size_)))
    return fail(error::kFinalSize, "data beyond the final size");
  if (f.fin && end < s->highest_) return fail(error::kFinalSize, "final size below data received");
  if (end > s->max_adv_) return fail(error::kFlowControl, "stream window exceeded");
  // Windows count the highest offset, not the bytes that arrived. With highest_ at 100, a frame
  // for 150 to 200 charges the connection 100; the missing 100 to 150 charges nothing when it
  // comes. So a frame refused below and sent again is not charged twice.
  if (end > s->highest_) {
    conn_recv_highest_ += end - s->highest_;
    s->highest_ = end;
    if (conn_recv_highest_ > conn_recv_max_) return fail(error::kFlowControl, "connection window exceeded");
  }
  if (f.fin) s->final_size_ = end;
  if (s->reset_received_ || s->stop_sent_) {
    // Nobody will read it; the connection gets its credit back.
    if (end > s->read_off_) {
      // read_off_ marks what was already credited, so only the bytes past it are given back, and a
      // repeated frame gives back nothing.
      ConsumeConnection(end - s->read_off_);
      s->read_off_ = end;
      s->recv_off_ = end;
    }
    MaybeRemove(*s);
    return true;
  }
  if (end > s->recv_off_ && !f.data.empty()) {
    // With recv_off_ at 100, a frame for 80 to 150 loses its first 20 bytes and the other 50 go to
    // ready_. Drain then appends whatever was waiting from 150 on and returns the new contiguous
    // end.
    if (f.offset <= s->recv_off_) {
      ByteView d = f.data.subspan(static_cast<size_t>(s->recv_off_ - f.offset));
      s->ready_.Append(d.data(), d.size());
      s->recv_off_ = s->in_.Drain(end, [&](ByteView more) { s->ready_.Append(more.data(), more.size()); });
    } else if (s->in_.Insert(s->recv_off_, f.offset, f.data) == Reassembly::Put::kTooMany) {
      return false;
    }
  }
  // Also wakes the reader when no bytes came: a bare FIN may be the end it waits for.
  s->read_wait_.Notify();
  return true;
}

// Counts out-of-order data only, CRYPTO and streams alike; bytes in ready_, already in order, are
// not included.
size_t ConnectionImpl::ReassemblyFootprint() const {
  size_t n = 0;
  for (const Space& s : spaces_) n += s.crypto_in.Footprint();
  for (const auto& [id, s] : streams_) n += s->in_.Footprint();
  return n;
}

// Credits n bytes as read, or as never to be read, and raises the connection's limit once less
// than half the window is left. With a window of 1000 and a limit of 1000, consuming 500 sends
// nothing; at 501 the limit becomes 1501. Waiting for half keeps MAX_DATA frames few.
void ConnectionImpl::ConsumeConnection(uint64_t n) {
  conn_consumed_ += n;
  if (conn_recv_max_ - conn_consumed_ < conn_window_ / 2) {
    TimePoint now = Now();
    // Auto-tuning: a window used up within two round trips is doubled.
    const RttStats& rtt = recovery_.Rtt();
    // The first update has no earlier time to compare with, and without a round-trip sample the
    // window stays as it is.
    if (conn_window_at_ != TimePoint{} && rtt.has_sample() && now - conn_window_at_ < 2 * rtt.smoothed_rtt)
      conn_window_ = std::min<uint64_t>(conn_window_ * 2, tc_.max_connection_window);
    conn_window_at_ = now;
    conn_recv_max_ = conn_consumed_ + conn_window_;
    QueueControl(Encoded([&](Writer& w) { WriteMax(w, frame::kMaxData, conn_recv_max_); }));
  }
}

// Forgets a stream once both directions are done; until then, or when it is already gone, does
// nothing, so it may be called after any change of state. For a peer's stream it may also let the
// peer open more.
void ConnectionImpl::MaybeRemove(StreamImpl& s) {
  if (!s.SendDone() || !s.RecvDone()) return;
  auto it = streams_.find(s.id_);
  if (it == streams_.end()) return;
  // The map may hold the last reference, and s is still used after the erase.
  auto keep = it->second;
  streams_.erase(it);
  // Its last handle may go on a user's thread: what it still counts against
  // the connection's range budget is given back here, on ours.
  s.in_.Share(nullptr);
  if (s.local_) return;
  bool uni = s.id_ & 2;
  uint64_t& closed = uni ? remote_uni_closed_ : remote_bidi_closed_;
  uint64_t& max = uni ? our_max_uni_ : our_max_bidi_;
  uint64_t limit = uni ? tc_.max_incoming_uni_streams : tc_.max_incoming_streams;
  closed++;
  // The limit is raised in steps of at least half the allowance. With an allowance of 100 and max
  // at 100, the 49th close announces nothing; the 50th raises max to 150.
  if (closed + limit > max && (closed + limit - max) * 2 >= limit) {
    max = closed + limit;
    uint64_t type = uni ? frame::kMaxStreamsUni : frame::kMaxStreamsBidi;
    uint64_t value = max;
    QueueControl(Encoded([&](Writer& w) { WriteMax(w, type, value); }));
  }
}

// Waits until the handshake or early data permits streams and the peer's limit has room. Every
// wake-up checks all of it again, since another opener may have taken the place.
Task<Result<StreamPtr>> ConnectionImpl::Open(bool bidi) {
  while (true) {
    if (terminated_ || closing_) co_return Fail(err_);
    if (complete_ || CanSendEarly()) {
      uint64_t& opened = bidi ? local_bidi_opened_ : local_uni_opened_;
      uint64_t max = bidi ? peer_max_bidi_ : peer_max_uni_;
      if (opened < max) {
        // Bit 0 names the side that opened it, bit 1 the direction, the rest is the index. With
        // two opened before, a client's bidirectional stream gets id 8 and a server's
        // unidirectional one 11. No suspension lies between the check and the increment, so two
        // openers cannot take one id.
        uint64_t id = (opened << 2) | (server_ ? 1 : 0) | (bidi ? 0 : 2);
        opened++;
        co_return StreamPtr(std::make_shared<StreamHandle>(Self(), NewStream(id)));
      }
    }
    co_await open_wait_.Wait();
  }
}

// Streams already queued are handed out even after the connection closed; the error comes only
// once the queue is empty.
Task<Result<StreamPtr>> ConnectionImpl::Accept(bool bidi) {
  auto& q = bidi ? accept_bidi_ : accept_uni_;
  auto& w = bidi ? accept_bidi_wait_ : accept_uni_wait_;
  while (true) {
    if (!q.empty()) {
      auto s = std::move(q.front());
      q.pop_front();
      co_return StreamPtr(std::make_shared<StreamHandle>(Self(), std::move(s)));
    }
    if (terminated_ || closing_) co_return Fail(err_);
    co_await w.Wait();
  }
}

// This and the three methods below run the shared Open and Accept loops on the connection's
// executor, where the counters and queues are touched, and resume the caller on its own.
Task<Result<StreamPtr>> ConnectionImpl::OpenStream() { return OnExecutor(*this, Open(true)); }

Task<Result<StreamPtr>> ConnectionImpl::OpenUniStream() { return OnExecutor(*this, Open(false)); }

Task<Result<StreamPtr>> ConnectionImpl::AcceptStream() { return OnExecutor(*this, Accept(true)); }

Task<Result<StreamPtr>> ConnectionImpl::AcceptUniStream() { return OnExecutor(*this, Accept(false)); }

// Returns what is ready, up to the buffer's size, and waits only when nothing is. The order of the
// checks is the contract: a local close or a peer's reset hides buffered data, while a connection
// error or a passed deadline shows only after ready_ is empty.
Task<Result<size_t>> ConnectionImpl::StreamRead(std::shared_ptr<StreamImpl> s, net::MutableBytes buf) {
  if (!s->can_recv_) co_return Fail(Error(ErrNotSupported).Wrap("quic: read on a send-only stream"));
  while (true) {
    if (s->app_closed_) co_return Fail(ErrClosed);
    if (s->reset_received_) co_return Fail(Error(ErrStreamReset).Wrap(fmt::format("code {:#x}", *s->reset_received_)));
    if (!s->ready_.Empty()) {
      size_t n = std::min(buf.size(), s->ready_.Size());
      std::memcpy(buf.data(), s->ready_.Data(), n);
      s->ready_.Drop(n);
      s->read_off_ += n;
      ConsumeConnection(n);
      // No new limit once the final size is known: the peer has nothing further to send. Otherwise
      // the stream's window moves and grows by the same rule as the connection's in
      // ConsumeConnection.
      if (!s->final_size_ && s->max_adv_ - s->read_off_ < s->window_ / 2) {
        TimePoint now = Now();
        const RttStats& rtt = recovery_.Rtt();
        if (s->window_at_ != TimePoint{} && rtt.has_sample() && now - s->window_at_ < 2 * rtt.smoothed_rtt)
          s->window_ = std::min<uint64_t>(s->window_ * 2, tc_.max_stream_window);
        s->window_at_ = now;
        s->max_adv_ = s->read_off_ + s->window_;
        uint64_t id = s->id_, v = s->max_adv_;
        QueueControl(Encoded([&](Writer& w) { WriteMaxStreamData(w, id, v); }));
      }
      // The last byte was handed out, so the stream can go now, without waiting for the read that
      // returns ErrEOF.
      if (s->final_size_ && s->read_off_ == *s->final_size_) {
        s->fin_read_ = true;
        MaybeRemove(*s);
      }
      co_return n;
    }
    // Reached when the FIN came with no data left to read, and by each read after the end.
    if (s->final_size_ && s->read_off_ == *s->final_size_) {
      s->fin_read_ = true;
      MaybeRemove(*s);
      co_return Fail(ErrEOF);
    }
    if (terminated_ || closing_) co_return Fail(err_);
    auto deadline = net::TimePoint(net::TimePoint::duration(s->read_deadline_.load()));
    if (deadline != net::kNoDeadline && net::Clock::now() >= deadline) co_return Fail(ErrTimeout);
    // The wait may end by data, a close, the deadline or a new deadline; the loop tells which by
    // checking everything again.
    co_await s->read_wait_.Wait(deadline);
  }
}

// Queues all of buf before it returns, waiting whenever the stream's send queue is full. Success
// means the bytes are queued, not that the peer has them. They are copied piece by piece, so buf
// must stay valid until the task ends.
Task<Result<size_t>> ConnectionImpl::StreamWrite(std::shared_ptr<StreamImpl> s, net::ConstBytes buf) {
  if (!s->can_send_) co_return Fail(Error(ErrNotSupported).Wrap("quic: write on a receive-only stream"));
  size_t done = 0;
  while (done < buf.size()) {
    if (s->app_closed_ || s->fin_queued_) co_return Fail(ErrClosed);
    if (s->stop_received_) co_return Fail(Error(ErrStreamStopped).Wrap(fmt::format("code {:#x}", *s->stop_received_)));
    if (s->reset_sent_) co_return Fail(ErrClosed);
    if (terminated_ || closing_) co_return Fail(err_);
    // Bytes leave out_ when acknowledged, not when sent. With 1,000,000 queued of the 1,048,576
    // allowed, 48,576 more go in and the rest waits for acknowledgements.
    size_t room = kMaxStreamSendBuffer > s->out_.Size() ? kMaxStreamSendBuffer - s->out_.Size() : 0;
    if (room) {
      size_t n = std::min(room, buf.size() - done);
      s->out_.Append(reinterpret_cast<const uint8_t*>(buf.data()) + done, n);
      done += n;
      // queued_ mirrors the id's presence in sendable_, so a stream is listed there once however
      // often it is written.
      if (!s->queued_) {
        s->queued_ = true;
        sendable_.push_back(s->id_);
      }
      ScheduleFlush();
      continue;
    }
    auto deadline = net::TimePoint(net::TimePoint::duration(s->write_deadline_.load()));
    if (deadline != net::kNoDeadline && net::Clock::now() >= deadline) co_return Fail(ErrTimeout);
    co_await s->write_wait_.Wait(deadline);
  }
  co_return done;
}

// Marks the end after the bytes already queued, which are still sent: WriteStreamFrames sets FIN
// only on the frame that reaches the end of the queue. Repeating it, or calling it after a reset,
// does nothing.
void ConnectionImpl::StreamCloseWrite(StreamImpl& s) {
  if (!s.can_send_ || s.fin_queued_ || s.reset_sent_) return;
  s.fin_queued_ = true;
  if (!s.queued_) {
    s.queued_ = true;
    sendable_.push_back(s.id_);
  }
  ScheduleFlush();
}

// Drops what is queued and resets the stream. Also used to answer the peer's STOP_SENDING.
void ConnectionImpl::StreamCancelWrite(StreamImpl& s, uint64_t code) {
  if (!s.can_send_ || s.reset_sent_ || s.fin_acked_) return;
  s.reset_sent_ = true;
  s.out_.Clear();
  s.retx_.Clear();
  // The final size is the end of what was sent, not of what was queued: the peer counts it against
  // its windows, where unsent bytes were never charged.
  uint64_t id = s.id_, size = s.sent_end_;
  QueueControl(Encoded([&](Writer& w) { WriteResetStream(w, id, code, size); }));
  s.write_wait_.Notify();
  MaybeRemove(s);
}

// Asks the peer to stop and drops what is buffered. stop_sent_ makes OnStream give back later data
// at once, as frames already under way will still arrive.
void ConnectionImpl::StreamCancelRead(StreamImpl& s, uint64_t code) {
  if (!s.can_recv_ || s.RecvDone()) return;
  s.stop_sent_ = true;
  uint64_t id = s.id_;
  QueueControl(Encoded([&](Writer& w) { WriteStopSending(w, id, code); }));
  // Buffered bytes nobody reads go back to the connection's window.
  if (s.highest_ > s.read_off_) {
    // highest_ includes gaps that were charged but never filled, so those go back as well.
    ConsumeConnection(s.highest_ - s.read_off_);
    s.read_off_ = s.highest_;
  }
  s.ready_.Clear();
  s.in_.Clear();
  s.read_wait_.Notify();
  MaybeRemove(s);
}

// Queued writes still go out, followed by FIN; only the reading side is cut off. app_closed_ is
// set before the wake-ups so that waiting readers and writers find it and return ErrClosed.
void ConnectionImpl::StreamClose(StreamImpl& s) {
  s.app_closed_ = true;
  StreamCloseWrite(s);
  if (s.can_recv_ && !s.RecvDone()) StreamCancelRead(s, 0);
  s.read_wait_.Notify();
  s.write_wait_.Notify();
  MaybeRemove(s);
}

// The largest datagram that fits both the peer's frame limit and our packets; 0 when datagrams are
// off on either side, or the peer's parameters are not known yet. A peer limit of 1203 leaves
// 1200, as 3 bytes go to the frame's type and length.
size_t ConnectionImpl::MaxDatagramSize() const {
  if (!tc_.enable_datagrams || !peer_params_ || peer_params_->max_datagram_frame_size == 0) return 0;
  size_t by_peer = peer_params_->max_datagram_frame_size > 3 ? peer_params_->max_datagram_frame_size - 3 : 0;
  // The worst case of a short header (first byte, longest connection ID, 4-byte packet number),
  // then the tag and the frame's 3 bytes, so the answer holds whatever lengths a packet really
  // uses.
  size_t overhead = 1 + kMaxCidLen + 4 + kTagLen + 3;
  // Asked from the user's thread: the packet size as last published.
  size_t packet = current_packet_.load();
  size_t by_packet = packet > overhead ? packet - overhead : 0;
  return std::min(by_peer, by_packet);
}

// A coroutine of its own, because the group below is only a view: the array must live until the
// inner task ends.
Task<Result<>> ConnectionImpl::SendDatagram(net::ConstBytes data) {
  std::array<net::ConstBytes, 1> one{data};
  co_return co_await SendDatagrams(one);
}

// The payloads are copied before the switch of executors, as queueing may wait for the whole
// handshake.
Task<Result<>> ConnectionImpl::SendDatagrams(std::span<const net::ConstBytes> group) {
  std::vector<Bytes> copies;
  copies.reserve(group.size());
  for (net::ConstBytes d : group) {
    const auto* p = reinterpret_cast<const uint8_t*>(d.data());
    copies.emplace_back(p, p + d.size());
  }
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  co_return co_await OnExecutor(*this, QueueDatagrams(self, std::move(copies)));
}

// Waits for the handshake, then queues the group whole or not at all. Ok does not mean sent: a
// group dropped for a full queue returns it too. The pointer c keeps the connection alive while
// the task waits.
Task<Result<>> ConnectionImpl::QueueDatagrams(std::shared_ptr<ConnectionImpl> c, std::vector<Bytes> group) {
  if (c->terminated_ || c->closing_) co_return Fail(c->err_);
  if (!c->complete_) {
    while (!c->complete_ && !c->terminated_) co_await c->state_wait_.Wait();
    if (c->terminated_) co_return Fail(c->err_);
  }
  if (!c->tc_.enable_datagrams || !c->peer_params_ || c->peer_params_->max_datagram_frame_size == 0)
    co_return Fail(ErrDatagramsDisabled);
  // Every size is checked before the first is queued, so one datagram too large refuses the whole
  // group.
  for (const Bytes& b : group)
    if (b.size() > c->MaxDatagramSize()) co_return Fail(ErrDatagramTooLarge);
  // A full queue loses the group as the network would lose a datagram, and
  // before any of it left: a part of a group would only be dropped later by
  // the receiver, after costing the path its bytes.
  if (!c->dgram_out_.PushGroup(std::span(group))) {
    c->dgram_groups_dropped_++;
    co_return Ok();
  }
  c->ScheduleFlush();
  co_return Ok();
}

Task<Result<pool::Buffer>> ConnectionImpl::ReceiveDatagram() {
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  co_return co_await OnExecutor(*this, NextDatagram(self));
}

// Like Accept, empties the queue before it reports that the connection has closed.
Task<Result<pool::Buffer>> ConnectionImpl::NextDatagram(std::shared_ptr<ConnectionImpl> c) {
  while (true) {
    if (!c->dgram_in_.empty()) {
      pool::Buffer b = std::move(c->dgram_in_.front());
      c->dgram_in_.pop_front();
      co_return b;
    }
    if (c->terminated_ || c->closing_) co_return Fail(c->err_);
    co_await c->dgram_wait_.Wait();
  }
}

// Both waits run on the connection's executor. Out-of-order data is bounded by a range count for
// the stream and by ranges_, the budget it shares with the connection.
StreamImpl::StreamImpl(ConnectionImpl& c, uint64_t id)
    : conn_(&c), id_(id), read_wait_(c.GetExecutor()), write_wait_(c.GetExecutor()), in_(kMaxStreamRanges, c.ranges_) {}

// The frame holds self and conn until the read ends, so a handle dropped meanwhile does not take
// the stream away. Write does the same.
Task<Result<size_t>> StreamImpl::Read(net::MutableBytes buf) {
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  auto conn = conn_->Self();
  co_return co_await OnExecutor(*conn, conn->StreamRead(self, buf));
}

Task<Result<size_t>> StreamImpl::Write(net::ConstBytes buf) {
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  auto conn = conn_->Self();
  co_return co_await OnExecutor(*conn, conn->StreamWrite(self, buf));
}

Result<> StreamImpl::Close() {
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  // Runs at once when called on the connection's executor, otherwise later. Ok says only that the
  // request was passed on; the lambda keeps the stream alive until it has run.
  asio::dispatch(conn_->GetExecutor(), [self, conn = conn_->Self()] { conn->StreamClose(*self); });
  return Ok();
}

Result<> StreamImpl::CloseWrite() {
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  asio::dispatch(conn_->GetExecutor(), [self, conn = conn_->Self()] { conn->StreamCloseWrite(*self); });
  return Ok();
}

void StreamImpl::CancelWrite(uint64_t code) {
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  asio::dispatch(conn_->GetExecutor(), [self, code, conn = conn_->Self()] { conn->StreamCancelWrite(*self, code); });
}

void StreamImpl::CancelRead(uint64_t code) {
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  asio::dispatch(conn_->GetExecutor(), [self, code, conn = conn_->Self()] { conn->StreamCancelRead(*self, code); });
}

// The deadline is stored first, then the reader is woken: StreamRead loads it anew on each turn,
// so a wait already begun takes the new deadline, whether earlier or later.
Result<> StreamImpl::SetReadDeadline(net::TimePoint t) {
  read_deadline_ = t.time_since_epoch().count();
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  asio::post(conn_->GetExecutor(), [self] { self->read_wait_.Notify(); });
  return Ok();
}

Result<> StreamImpl::SetWriteDeadline(net::TimePoint t) {
  write_deadline_ = t.time_since_epoch().count();
  auto self = std::static_pointer_cast<StreamImpl>(shared_from_this());
  asio::post(conn_->GetExecutor(), [self] { self->write_wait_.Notify(); });
  return Ok();
}

// Handles the frames that name a stream. True lets the packet go on, also when the frame is for a
// closed stream and is ignored; false stops it, after a violation or a STREAM frame that could not
// be taken. Direction is checked before the lookup, so a frame for the wrong side opens nothing.
bool ConnectionImpl::OnStreamFrame(const Frame& f) {
  auto violation = [&](uint64_t code, const char* why) {
    CloseWith(code, false, f.type, why, Error::Format("quic: {}", why));
    return false;
  };
  uint64_t id = f.stream_id;
  bool uni = id & 2;
  bool local = LocalStream(id, server_);
  if (f.IsStream()) {
    if (uni && local) return violation(error::kStreamState, "STREAM on our unidirectional stream");
    // A frame refused for now ends the packet unacknowledged: the peer
    // sends it again.
    return OnStream(f) && !terminated_ && !closing_;
  }
  bool err = false;
  switch (f.type) {
    case frame::kResetStream: {
      if (uni && local) return violation(error::kStreamState, "RESET_STREAM on our unidirectional stream");
      auto s = GetOrOpenPeerStream(id, err);
      if (err) return false;
      if (!s || s->reset_received_) return true;
      // The reset may not contradict a FIN seen earlier, nor end below data that already arrived.
      if ((s->final_size_ && *s->final_size_ != f.final_size) || f.final_size < s->highest_)
        return violation(error::kFinalSize, "RESET_STREAM changes the final size");
      if (f.final_size > s->max_adv_) return violation(error::kFlowControl, "RESET_STREAM beyond the stream window");
      // Bytes that were never received still count. With highest_ at 300, read_off_ at 200 and a
      // final size of 500, the connection is charged 200 more and then credited 300, so both ends
      // agree on the window.
      conn_recv_highest_ += f.final_size - s->highest_;
      if (conn_recv_highest_ > conn_recv_max_) return violation(error::kFlowControl, "connection window exceeded");
      s->highest_ = f.final_size;
      s->final_size_ = f.final_size;
      s->reset_received_ = f.error_code;
      // What the reader will never read is given back to the connection.
      ConsumeConnection(f.final_size - s->read_off_);
      s->read_off_ = f.final_size;
      s->in_.Clear();
      s->ready_.Clear();
      s->read_wait_.Notify();
      MaybeRemove(*s);
      return true;
    }
    case frame::kStopSending: {
      if (uni && !local) return violation(error::kStreamState, "STOP_SENDING on a receive-only stream");
      auto s = GetOrOpenPeerStream(id, err);
      if (err) return false;
      if (!s || s->stop_received_) return true;
      s->stop_received_ = f.error_code;
      // The reset repeats the peer's code. It is not needed when the peer has already acknowledged
      // our FIN or we have already reset.
      if (!s->reset_sent_ && !s->fin_acked_) StreamCancelWrite(*s, f.error_code);
      s->write_wait_.Notify();
      return true;
    }
    case frame::kMaxStreamData: {
      if (uni && !local) return violation(error::kStreamState, "MAX_STREAM_DATA on a receive-only stream");
      auto s = GetOrOpenPeerStream(id, err);
      if (err) return false;
      // Limits only grow: a smaller value, come late or out of order, is ignored.
      if (s && f.maximum > s->peer_max_) {
        s->peer_max_ = f.maximum;
        // WriteStreamFrames takes a blocked stream out of sendable_; this puts it back.
        if (s->HasData() && !s->queued_) {
          s->queued_ = true;
          sendable_.push_back(id);
        }
        ScheduleFlush();
      }
      return true;
    }
    default:
      break;
  }
  return true;
}

// Puts the lost range back for sending, unless the stream is gone or was reset.
void ConnectionImpl::OnStreamDataLost(const Retx& r) {
  auto it = streams_.find(r.id);
  if (it == streams_.end()) return;
  StreamImpl& s = *it->second;
  if (s.reset_sent_) return;
  // Bytes below out_base_ were acknowledged through another copy and are freed. A lost range of
  // 100 to 200 with out_base_ at 150 queues only 150 to 200.
  uint64_t lo = std::max(r.offset, s.out_base_);
  if (lo < r.offset + r.len) s.retx_.Add(lo, r.offset + r.len);
  // With fin_sent_ cleared, WriteStreamFrames sends FIN again, in an empty frame if no new data is
  // left.
  if (r.fin && !s.fin_acked_) s.fin_sent_ = false;
  if (!s.queued_) {
    s.queued_ = true;
    sendable_.push_back(r.id);
  }
}

// Records an acknowledged range, which may come in any order, and wakes writers that wait for
// room.
void ConnectionImpl::OnStreamDataAcked(const Retx& r) {
  auto it = streams_.find(r.id);
  if (it == streams_.end()) return;
  auto s = it->second;
  s->acked_.Add(r.offset, r.offset + r.len);
  // The range may have been declared lost before; it need not be sent again.
  s->retx_.Remove(r.offset, r.offset + r.len);
  if (r.fin) s->fin_acked_ = true;
  // The send queue is freed as far as its acknowledged prefix goes.
  while (!s->acked_.Empty() && s->acked_.Front().first <= s->out_base_) {
    // Only a prefix can be freed. With out_base_ at 0, an acknowledgement of 100 to 200 frees
    // nothing; one of 0 to 100 then frees all 200.
    auto [lo, hi] = s->acked_.Front();
    s->acked_.PopFront();
    if (hi > s->out_base_) {
      s->out_.Drop(hi - s->out_base_);
      s->out_base_ = hi;
    }
  }
  s->write_wait_.Notify();
  MaybeRemove(*s);
}

// Fills the packet with stream data, lost ranges before new bytes, and records each frame in retx
// so that its loss or acknowledgement finds the stream again. The visit count is fixed at the
// start, so a stream put back in the queue is not visited twice for one packet.
void ConnectionImpl::WriteStreamFrames(Writer& w, std::vector<Retx>& retx, bool& eliciting) {
  // Streams in turn; one that still has data after its frame goes to the back.
  size_t visits = sendable_.size();
  while (visits-- > 0 && !sendable_.empty() && w.Left() > 24) {
    uint64_t id = sendable_.front();
    sendable_.pop_front();
    auto it = streams_.find(id);
    // sendable_ holds ids, not pointers: a stream removed since it was queued is skipped here.
    if (it == streams_.end()) continue;
    StreamImpl& s = *it->second;
    s.queued_ = false;
    if (s.reset_sent_) continue;
    uint64_t write_end = s.out_base_ + s.out_.Size();
    while (w.Left() > 24) {
      uint64_t off, len;
      bool fin = false;
      if (!s.retx_.Empty()) {
        auto [lo, hi] = s.retx_.Front();
        off = std::max(lo, s.out_base_);
        if (off >= hi) {
          s.retx_.PopFront();
          continue;
        }
        // Resent bytes take no credit from either window, as they were charged when first sent.
        len = std::min<uint64_t>(hi - off, w.Left() - StreamHeaderLen(id, off, hi - off));
        s.retx_.Remove(off, off + len);
        fin = s.fin_queued_ && s.fin_sent_ && off + len == write_end;
      } else {
        off = s.sent_end_;
        uint64_t avail = write_end - off;
        // New bytes need credit from both windows. With 2000 bytes unsent, 1000 left on the stream
        // and 600 on the connection, at most 600 go.
        uint64_t credit = std::min(s.peer_max_ > off ? s.peer_max_ - off : 0,
                                   conn_send_max_ > conn_sent_ ? conn_send_max_ - conn_sent_ : 0);
        len = std::min({avail, credit, static_cast<uint64_t>(w.Left() - StreamHeaderLen(id, off, avail))});
        fin = s.fin_queued_ && !s.fin_sent_ && off + len == write_end;
        // A FIN alone needs no credit, so a stream can end with its window used up.
        if (len == 0 && !fin) break;
        s.sent_end_ += len;
        conn_sent_ += len;
        if (fin) s.fin_sent_ = true;
      }
      WriteStreamHeader(w, id, off, static_cast<size_t>(len), fin);
      // The queue holds bytes from out_base_ on.
      w.Put(ByteView(s.out_.Data() + (off - s.out_base_), len));
      retx.push_back({Retx::kStream, fin, id, off, len, {}});
      eliciting = true;
      if (s.sent_end_ == write_end && s.retx_.Empty()) break;
    }
    if (s.HasData() && !s.queued_) {
      // Blocked by flow control: wait for MAX_STREAM_DATA / MAX_DATA.
      bool blocked = s.retx_.Empty() && !(s.fin_queued_ && !s.fin_sent_ && s.sent_end_ == write_end) &&
                     (s.sent_end_ >= s.peer_max_ || conn_sent_ >= conn_send_max_);
      // A blocked id left in sendable_ would make HasSomethingToSend report work that no packet
      // can carry.
      if (!blocked) {
        s.queued_ = true;
        sendable_.push_back(id);
      }
    }
    if (s.out_.Size() < kMaxStreamSendBuffer) s.write_wait_.Notify();
  }
}

}  // namespace nimbra::quic::detail

// Closing (RFC 9000 section 10.2): the close sent at every level the peer
// may read, closing and draining periods, what a closed connection keeps,
// the end at process exit, and termination.
#include "transport/quic/conn_internal.h"

namespace nimbra::quic::detail {

using namespace std::chrono_literals;

Result<> ConnectionImpl::CloseWithError(uint64_t code, std::string_view reason) {
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  asio::dispatch(ex_, [self, code, r = std::string(reason)] {
    self->CloseWith(code, true, 0, r, Error(ErrLocallyClosed));
  });
  return Ok();
}

void ConnectionImpl::Abort(Error e) {
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  asio::dispatch(ex_, [self, e = std::move(e)] { self->CloseWith(error::kNoError, true, 0, "", e); });
}

void ConnectionImpl::CloseWith(uint64_t code, bool app, uint64_t frame_type, std::string reason, Error err) {
  if (closing_ || terminated_) return;
  closing_ = true;
  err_ = std::move(err);
  close_frame_ = std::make_tuple(code, app, frame_type, std::move(reason));
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  WakeAll();
  task::Spawn(ex_, SendCloseAndEnd(self), "quic close");
}

void ConnectionImpl::WakeAll() {
  // The connection is done for its users.
  for (auto& [id, s] : streams_) {
    s->read_wait_.Notify();
    s->write_wait_.Notify();
  }
  accept_bidi_wait_.Notify();
  accept_uni_wait_.Notify();
  open_wait_.Notify();
  dgram_wait_.Notify();
  state_wait_.Notify();
}

Duration ConnectionImpl::ClosePeriod() const {
  int level = complete_ ? 2 : spaces_[1].tx && !spaces_[1].discarded ? 1 : 0;
  return 3 * Pto(level);
}

void ConnectionImpl::Drain(Error err) {
  if (terminated_) return;
  if (closing_) {
    // Our close crossed the peer's: nothing more to answer.
    draining_ = true;
    return;
  }
  closing_ = true;
  draining_ = true;
  close_done_ = true;
  err_ = std::move(err);
  close_deadline_ = Now() + ClosePeriod();
  WakeAll();
  ReleaseForClose();
  Rearm();
}

ConnectionImpl::Held ConnectionImpl::HeldState() const {
  Held h;
  h.streams = streams_.size() + accept_bidi_.size() + accept_uni_.size();
  for (int i = 0; i < 3; ++i) {
    const Space& s = spaces_[i];
    h.sent += recovery_[i].sent.size();
    h.crypto += s.crypto_out.size() + s.crypto_in.Held();
    h.keys += s.tx.has_value() + s.rx.has_value();
  }
  h.keys += next_rx_.has_value() + early_tx_.has_value() + early_rx_.has_value();
  h.tls = tls_ != nullptr;
  h.cc = cc_ != nullptr;
  return h;
}

void ConnectionImpl::ReleaseForClose() {
  // A stream a user still holds keeps what arrived in order for its reader;
  // everything else about it is over.
  for (auto& [id, st] : streams_) {
    st->out_.Clear();
    st->retx_.Clear();
    st->acked_.Clear();
    st->in_.Share(nullptr);  // off the connection's range budget (MaybeRemove)
  }
  streams_.clear();
  accept_bidi_.clear();
  accept_uni_.clear();
  decltype(sendable_)().swap(sendable_);
  decltype(control_)().swap(control_);
  dgram_out_.clear();
  for (int i = 0; i < 3; ++i) {
    DiscardSpace(i);
    spaces_[i].received.Clear();
    spaces_[i].probes = 0;
  }
  recovery_.Release();
  next_rx_.reset();
  early_tx_.reset();
  early_rx_.reset();
  server_tls_ = nullptr;
  tls_.reset();
  cc_.reset();
  // A send in progress still writes from the batch; the next release (at
  // the end) takes it.
  if (batch_ && !flushing_) {
    batch_->Close();
    batch_.reset();
  }
  Bytes().swap(token_);
  path_.Release();
  path_response_.reset();
  mtu_.Release();
}

void ConnectionImpl::OnDatagramWhileClosed(size_t len, const net::AddrPort& from) {
  closed_received_++;
  if (!(from == peer_)) return;
  bytes_received_ += len;
  if (draining_ || close_datagram_.empty()) return;
  // The same close again, to the 1st, 2nd, 4th, 8th ... datagram: a peer
  // that keeps sending cannot make us send at its rate.
  if (++closed_from_peer_ < next_close_answer_) return;
  next_close_answer_ *= 2;
  // An address not yet proven gets no more than three times what it sent.
  if (server_ && !address_validated_ && AmplificationRoom() < close_datagram_.size()) return;
  close_answers_++;
  bytes_sent_ += close_datagram_.size();
  task::Spawn(ex_, SendTo(pc_, close_datagram_, peer_), "quic close again");
}

// Registered from the first packet on, so that a dial still in its handshake
// and a server's connection are told as well as an established client.
void ConnectionImpl::CloseAtExit() {
  std::weak_ptr<ConnectionImpl> weak = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  exit_ = task::CloseBeforeExit(ex_, [weak] { return CloseForExit(weak); });
}

Task<void> ConnectionImpl::CloseForExit(std::weak_ptr<ConnectionImpl> weak) {
  auto c = weak.lock();
  if (!c) co_return;
  if (!c->closing_ && !c->terminated_) c->CloseWith(0, true, 0, "", Error(ErrLocallyClosed));
  // Until the close went out; the owner's own close may have sent it already.
  while (!c->close_done_ && !c->terminated_) co_await c->state_wait_.Wait();
}

Task<void> ConnectionImpl::SendCloseAndEnd(std::shared_ptr<ConnectionImpl> c) {
  // One CONNECTION_CLOSE at every level the peer may be reading.
  for (int i = 0; i < 3; ++i) {
    if (!c->spaces_[i].tx || c->spaces_[i].discarded) continue;
    c->spaces_[i].ack_needed = false;
  }
  while (c->flushing_) {
    asio::steady_timer t(c->ex_);
    t.expires_after(1ms);
    auto [ec] = co_await t.async_wait(use_nothrow);
    (void)ec;
  }
  c->closing_ = false;
  c->control_.clear();
  c->sendable_.clear();
  c->dgram_out_.clear();
  // The Finished kept below goes at Handshake level, so the Initial keys go
  // now (RFC 9001 section 4.9.1) and the close rides in the same datagram.
  if (!c->server_ && c->complete_ && !c->spaces_[0].discarded) c->DiscardSpace(0);
  for (int i = 0; i < 3; ++i) {
    Space& s = c->spaces_[i];
    s.probes = 1;
    // A client that completed its handshake but closes before its Finished
    // left (or was acknowledged) sends it along: without it the server never
    // completes the handshake, and 0-RTT it took is never confirmed.
    if (i == 1 && !c->server_ && c->complete_) continue;
    s.crypto_retx.Clear();
    s.crypto_sent = s.crypto_out.size();
  }
  size_t n = c->BuildDatagram(c->Now());
  c->closing_ = true;
  if (!n || c->draining_) {
    c->close_done_ = true;
    c->Terminate(c->err_);
    co_return;
  }
  c->close_datagram_.assign(c->out_, c->out_ + n);
  c->bytes_sent_ += n;
  c->path_.Sent(n);
  c->close_deadline_ = c->Now() + c->ClosePeriod();
  c->ReleaseForClose();
  c->Rearm();
  auto r = co_await c->pc_->WriteTo(std::as_bytes(std::span(c->close_datagram_.data(), n)), c->peer_);
  (void)r;
  c->close_done_ = true;
  c->state_wait_.Notify();
}

void ConnectionImpl::Terminate(Error err) {
  if (terminated_) return;
  terminated_ = true;
  exit_.Reset();
  if (!closing_) err_ = std::move(err);
  closing_ = true;
  timer_.cancel();
  if (batch_) batch_->Close();
  if (reader_) reader_->Close();
  for (auto& [id, s] : streams_) {
    s->read_wait_.Notify();
    s->write_wait_.Notify();
  }
  // Users may hold the connection a while yet: nothing of it is of use.
  ReleaseForClose();
  accept_bidi_wait_.Notify();
  accept_uni_wait_.Notify();
  open_wait_.Notify();
  dgram_wait_.Notify();
  state_wait_.Notify();
  if (hooks_.on_closed) hooks_.on_closed();
  if (owns_pc_) (void)pc_->Close();
}

Task<Error> ConnectionImpl::Done() {
  auto self = std::static_pointer_cast<ConnectionImpl>(shared_from_this());
  co_return co_await OnExecutor(*this, WaitDone(self));
}

Task<Error> ConnectionImpl::WaitDone(std::shared_ptr<ConnectionImpl> c) {
  while (!c->terminated_ && !c->close_done_) co_await c->state_wait_.Wait();
  co_return c->err_;
}

}  // namespace nimbra::quic::detail

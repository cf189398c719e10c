/*
 * Carries the stop flag from one sender to the coroutines waiting on it, through a shared cell
 * whose fields are guarded by its mutex. Send changes the value and wakes the waiters; WaitForStop
 * then reads the cell again and returns or goes back to waiting. A receiver must exist before
 * Send, or the value is dropped.
 */
#include "helper/src/service/stop_signal.h"

namespace nimbra::helper {

void StopSender::Cell::WakeLocked() {
  for (auto& w : waiters) w.Set();
  waiters.clear();
}

StopSender::StopSender() : cell_(std::make_shared<Cell>()) {}

StopSender::~StopSender() {
  // A moved-from sender holds no cell.
  if (!cell_) return;
  std::lock_guard lock(cell_->mu);
  cell_->closed = true;
  cell_->WakeLocked();
}

void StopSender::Send(bool value) {
  std::lock_guard lock(cell_->mu);
  if (cell_->receivers == 0) return;
  cell_->value = value;
  cell_->version++;
  cell_->WakeLocked();
}

StopReceiver StopSender::Subscribe() const { return StopReceiver(cell_); }

StopReceiver::StopReceiver(std::shared_ptr<StopSender::Cell> cell) : cell_(std::move(cell)) {
  std::lock_guard lock(cell_->mu);
  cell_->receivers++;
  seen_ = cell_->version;
}

StopReceiver::StopReceiver(const StopReceiver& other) : cell_(other.cell_), seen_(other.seen_) {
  std::lock_guard lock(cell_->mu);
  cell_->receivers++;
}

StopReceiver::~StopReceiver() {
  std::lock_guard lock(cell_->mu);
  cell_->receivers--;
}

bool StopReceiver::Value() const {
  std::lock_guard lock(cell_->mu);
  return cell_->value;
}

Task<void> WaitForStop(StopReceiver rx) {
  for (;;) {
    task::Event wake;
    {
      // The check and the registration share one lock, so no Send can fall between them and be
      // missed.
      std::lock_guard lock(rx.cell_->mu);
      if (rx.cell_->value) co_return;
      if (rx.cell_->version != rx.seen_) {
        rx.seen_ = rx.cell_->version;
        continue;
      }
      // A closed cell never changes again: the event is never set.
      if (!rx.cell_->closed) rx.cell_->waiters.push_back(wake);
    }
    co_await wake.Wait();
    // Waits end without an error when cancelled; so does this one.
    auto cs = co_await asio::this_coro::cancellation_state;
    // A return therefore does not prove that the value is true.
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

}  // namespace nimbra::helper

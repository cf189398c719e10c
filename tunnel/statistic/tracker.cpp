/*
 * Counts the bytes that pass through a wrapped connection and builds the trackers that do so. Each
 * I/O method awaits the wrapped connection first, then reports the size of a successful result to
 * TrafficCount, which adds it to the tracker's record and, when pushing, to the manager. The
 * factories fill the record, account for bytes moved earlier, construct the tracker and join it to
 * the manager, in that order.
 */
#include "tunnel/statistic/tracker.h"

#include <cstring>

#include "common/utils/hex.h"

namespace nimbra::statistic {

// The chain is looked up on each call, so the direct or proxied choice follows the connection's
// chain as it stands at that moment.
void TrafficCount::Download(int64_t n) {
  if (push_) manager_->PushDownloaded(n, conn_.Chains());
  info_->DownloadTotal.fetch_add(n, std::memory_order_relaxed);
}

void TrafficCount::Upload(int64_t n) {
  if (push_) manager_->PushUploaded(n, conn_.Chains());
  info_->UploadTotal.fetch_add(n, std::memory_order_relaxed);
}

Task<Result<size_t>> TCPTracker::Read(net::MutableBytes buf) {
  auto r = co_await conn_->Read(buf);
  // Counts what was actually read, not the buffer's size; a failed read adds nothing.
  if (r) count_.Download(static_cast<int64_t>(*r));
  co_return r;
}

Task<Result<size_t>> TCPTracker::Write(net::ConstBytes buf) {
  auto r = co_await conn_->Write(buf);
  if (r) count_.Upload(static_cast<int64_t>(*r));
  co_return r;
}

Task<Result<net::ReadFromResult>> UDPTracker::ReadFrom(net::MutableBytes buf) {
  auto r = co_await conn_->ReadFrom(buf);
  if (r) count_.Download(static_cast<int64_t>(r->n));
  co_return r;
}

Task<Result<size_t>> UDPTracker::WriteTo(net::ConstBytes buf, const net::AddrPort& to) {
  auto r = co_await conn_->WriteTo(buf, to);
  if (r) count_.Upload(static_cast<int64_t>(*r));
  co_return r;
}

Task<Result<net::LentPacket>> UDPTracker::WaitReadFrom() {
  auto r = co_await conn_->WaitReadFrom();
  // The size must be taken before the packet, and its buffer with it, goes to the caller.
  if (r) count_.Download(static_cast<int64_t>(r->buffer.Len()));
  co_return r;
}

namespace {

TrackerInfoPtr NewInfo(const constant::Connection& conn, constant::MetadataPtr metadata, const constant::Rule* rule,
                       int64_t up, int64_t down) {
  // Needs non-null metadata, and must come before the pointer is moved into the record below.
  metadata->RemoteDst = conn.RemoteDestination();
  auto info = std::make_shared<TrackerInfo>();
  // A getrandom per connection showed in the set-up profile; the ids name
  // connections to the controller, which is authenticated.
  info->UUID = utils::NewConnectionUUID();
  info->Start = std::chrono::system_clock::now();
  info->Metadata = std::move(metadata);
  info->Chain = conn.Chains();
  info->ProviderChain = conn.ProviderChains();
  info->UploadTotal.store(up, std::memory_order_relaxed);
  info->DownloadTotal.store(down, std::memory_order_relaxed);
  // Without a rule both strings stay empty. With one, its type and payload are copied as text, so
  // the record keeps no pointer to the rule.
  if (rule) {
    info->Rule = std::string(constant::ToString(rule->RuleType()));
    info->RulePayload = rule->Payload();
  }
  return info;
}

// The early bytes: on the manager only (the record already holds them).
void PushInitial(Manager& m, const constant::Connection& conn, int64_t up, int64_t down, bool push) {
  if (!push) return;
  // For example, 512 early upload bytes and 0 download bytes give a single push of 512.
  if (up > 0) m.PushUploaded(up, conn.Chains());
  if (down > 0) m.PushDownloaded(down, conn.Chains());
}
}  // namespace

std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr conn, Manager& m, constant::MetadataPtr metadata,
                                          const constant::Rule* rule, int64_t upload_total,
                                          int64_t download_total, bool push_to_manager) {
  // The record and the initial push both read *conn, so they must precede the move of conn into
  // the tracker.
  auto info = NewInfo(*conn, std::move(metadata), rule, upload_total, download_total);
  PushInitial(m, *conn, upload_total, download_total, push_to_manager);
  auto t = std::make_shared<TCPTracker>(std::move(conn), m, std::move(info), push_to_manager);
  m.Join(t);
  return t;
}

std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& m,
                                          constant::MetadataPtr metadata, const constant::Rule* rule,
                                          int64_t upload_total, int64_t download_total, bool push_to_manager) {
  auto info = NewInfo(*conn, std::move(metadata), rule, upload_total, download_total);
  PushInitial(m, *conn, upload_total, download_total, push_to_manager);
  auto t = std::make_shared<UDPTracker>(std::move(conn), m, std::move(info), push_to_manager);
  // Joining comes last because it hands the tracker to the notify hook and the table, where others
  // can use it at once.
  m.Join(t);
  return t;
}

}  // namespace nimbra::statistic

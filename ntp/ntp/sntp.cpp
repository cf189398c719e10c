/*
 * Converts between system time and 64-bit NTP time stamps and performs one SNTP exchange over an
 * already opened association. Query sends a client packet carrying its send time, then reads until
 * an answer from the peer echoes that value, checks the header and derives the offset from four
 * time stamps. A cancelled context closes the socket, which ends the pending read or write, and
 * the context's error is then returned in place of the socket's.
 */
#include "ntp/ntp/sntp.h"

#include <cstring>

namespace nimbra::ntp {

namespace {

constexpr uint64_t kUnixToNtp = 2208988800ULL;  // seconds from 1900 to 1970
constexpr uint8_t kModeClient = 3, kModeServer = 4;

uint64_t Get64(const std::byte* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | std::to_integer<uint64_t>(p[i]);
  return v;
}
void Put64(std::byte* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<std::byte>(v & 0xff);
}

}  // namespace

uint64_t ToNtpTime(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t frac_ns = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -0.5 s gives sec 0 and
  // -500000000 ns, which becomes sec -1 and 500000000 ns.
  if (frac_ns < 0) {
    frac_ns += 1000000000;
    --sec;
  }
  uint64_t ntp_sec = static_cast<uint64_t>(sec + static_cast<int64_t>(kUnixToNtp)) & 0xffffffffULL;
  // Below 10^9 the value needs 30 bits, so the shift by 32 fits in 64. Half a second becomes 2^31.
  uint64_t frac = (static_cast<uint64_t>(frac_ns) << 32) / 1000000000ULL;
  return ntp_sec << 32 | frac;
}

SysTime FromNtpTime(uint64_t ntp) {
  uint64_t sec = ntp >> 32;
  uint64_t frac = ntp & 0xffffffffULL;
  // Seconds with the top bit clear belong to era 1 (from 2036 on).
  if ((sec & 0x80000000ULL) == 0) sec += 1ULL << 32;
  int64_t unix_sec = static_cast<int64_t>(sec) - static_cast<int64_t>(kUnixToNtp);
  int64_t ns = static_cast<int64_t>((frac * 1000000000ULL) >> 32);
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(unix_sec) +
                                                               std::chrono::nanoseconds(ns)));
}

Task<Result<QueryResult>> Query(const task::Context& ctx, const UdpAssociation& assoc,
                                std::chrono::nanoseconds timeout) {
  auto conn = assoc.conn;
  auto deadline = net::Clock::now() + timeout;
  (void)conn->SetDeadline(deadline);
  // The context breaks off the exchange by closing the socket under it.
  auto reg = ctx.AfterFunc([conn] { (void)conn->Close(); });

  std::array<std::byte, kPacketSize> req{};
  req[0] = static_cast<std::byte>(0 << 6 | 4 << 3 | kModeClient);  // no leap warning, version 4
  auto t1 = std::chrono::system_clock::now();
  uint64_t t1_ntp = ToNtpTime(t1);
  Put64(req.data() + 40, t1_ntp);
  auto w = co_await conn->WriteTo(req, assoc.peer);
  if (!w) {
    if (auto e = ctx.Err()) co_return Fail(*e);
    co_return Fail(w.error().Wrap("sntp write"));
  }

  std::array<std::byte, 512> buf{};
  // The deadline is set once for the whole exchange, so skipped datagrams do not prolong the wait.
  for (;;) {
    auto r = co_await conn->ReadFrom(buf);
    if (!r) {
      if (auto e = ctx.Err()) co_return Fail(*e);
      co_return Fail(r.error().Wrap("sntp read"));
    }
    auto t4 = std::chrono::system_clock::now();
    // Datagrams from elsewhere, or answering another request, are not ours.
    if (r->from.Unmapped() != assoc.peer.Unmapped()) continue;
    if (r->n < kPacketSize) co_return Failf("sntp: short answer of {} bytes", r->n);
    const std::byte* p = buf.data();
    // Compared before the header is judged, so a late answer to an earlier request is skipped and
    // its contents cannot fail this one.
    if (Get64(p + 24) != t1_ntp) continue;
    uint8_t b0 = std::to_integer<uint8_t>(p[0]);
    uint8_t leap = b0 >> 6, mode = b0 & 7;
    uint8_t stratum = std::to_integer<uint8_t>(p[1]);
    if (mode != kModeServer) co_return Failf("sntp: answer has mode {}", mode);
    if (stratum == 0) {
      std::string code;
      for (int i = 12; i < 16; ++i) code += static_cast<char>(p[i]);
      co_return Failf("sntp: kiss of death \"{}\"", code);
    }
    if (stratum > 15) co_return Failf("sntp: invalid stratum {}", stratum);
    if (leap == 3) co_return Failf("sntp: server clock not synchronized");
    uint64_t t2_ntp = Get64(p + 32), t3_ntp = Get64(p + 40);
    if (t3_ntp == 0) co_return Failf("sntp: answer without transmit time");
    auto t2 = FromNtpTime(t2_ntp), t3 = FromNtpTime(t3_ntp);
    // Equal path delays cancel out. With t1 = 10, t2 = t3 = 13 and t4 = 12 the sum is 3 + 1, so
    // the local clock is 2 behind and each way took 1.
    auto offset = std::chrono::duration_cast<std::chrono::nanoseconds>((t2 - t1) + (t3 - t4)) / 2;
    co_return QueryResult{t3, offset};
  }
}

}  // namespace nimbra::ntp

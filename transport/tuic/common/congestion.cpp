/*
 * Turns a configured controller name into a sender sized in bytes and moves it into a connection.
 * The connection's initial packet size is read at install time, so windows given in packets are
 * scaled by it here. A null result leaves the connection's present controller in place.
 */
#include "transport/tuic/common/congestion.h"

#include "transport/quic/connection.h"
#include "transport/tuic/congestion/bbr.h"
#include "transport/tuic/congestion/cubic.h"
#include "transport/tuic/congestion_v2/bbr2.h"

namespace nimbra::tuic {

std::unique_ptr<quic::SendAlgorithm> NewCongestionController(std::string_view name, int64_t window_packets,
                                                             std::string_view bbr_profile,
                                                             quic::ByteCount initial_packet_size) {
  const int64_t w = window_packets == 0 ? 32 : window_packets;
  const quic::ByteCount p = initial_packet_size;
  if (name == "cubic" || name == "new_reno") {
    // The window argument plays no part here: with P = 1252 both names start at 32 * 1252 = 40,064
    // bytes, whatever w is.
    return std::make_unique<congestion::CubicSender>(name == "new_reno", p, 32 * p, 20000 * p);
  }
  if (name == "bbr_vantor_v1") {
    return std::make_unique<congestion::BbrSender>(p, w * 1280, 12'800'000);
  }
  if (name == "bbr" || name == "bbr_vantor_v2") {
    // The cap scales with P too: 20000 * 1280 = 25,600,000 bytes.
    return std::make_unique<congestion::bbr2::BbrSender>(p, w * p, 20000 * p, bbr_profile, congestion::Random64);
  }
  return nullptr;
}

void SetCongestionController(quic::Connection& conn, std::string_view name, int64_t window_packets,
                             std::string_view bbr_profile) {
  auto sender = NewCongestionController(name, window_packets, bbr_profile,
                                        static_cast<quic::ByteCount>(conn.InitialPacketSize()));
  if (sender != nullptr) conn.SetCongestionController(std::move(sender));
}

}  // namespace nimbra::tuic

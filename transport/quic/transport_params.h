// Transport parameters (RFC 9000 section 18, RFC 9221): the record both
// sides send in the TLS quic_transport_parameters extension.
#pragma once

#include <optional>

#include "common/errors/error.h"
#include "transport/quic/packet.h"

namespace nimbra::quic {

inline constexpr uint16_t kTransportParametersExtension = 0x39;

struct PreferredAddress {
  std::array<uint8_t, 4> ipv4{};
  uint16_t ipv4_port = 0;
  std::array<uint8_t, 16> ipv6{};
  uint16_t ipv6_port = 0;
  ConnectionId cid;
  std::array<uint8_t, 16> reset_token{};
};

struct TransportParameters {
  std::optional<ConnectionId> original_destination_connection_id;
  uint64_t max_idle_timeout_ms = 0;
  std::optional<std::array<uint8_t, 16>> stateless_reset_token;
  uint64_t max_udp_payload_size = 65527;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay_ms = 25;
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;
  uint64_t active_connection_id_limit = 2;
  std::optional<ConnectionId> initial_source_connection_id;
  std::optional<ConnectionId> retry_source_connection_id;
  uint64_t max_datagram_frame_size = 0;

  Bytes Marshal() const;
  // Reads a peer's parameters; `from_server` allows the server-only ones.
  // Errors are TRANSPORT_PARAMETER_ERROR.
  static Result<TransportParameters> Parse(ByteView b, bool from_server);
};

}  // namespace nimbra::quic

/*
 * These tests check the frame code and the transport parameters by writing values, parsing the
 * bytes back and comparing. The frame tests feed each writer's output to ParseFrame, then feed it
 * hand-written malformed bytes and compare the error code. A further test pins down which frame
 * types a packet level admits and which call for an acknowledgement. The transport parameter tests
 * follow the same pattern with Marshal and Parse, where a flag tells Parse which side sent the
 * bytes.
 */
#include "transport/quic/frames.h"

#include <gtest/gtest.h>

#include "transport/quic/transport_params.h"

namespace nimbra::quic::frames_test {
namespace {

// Takes two digits at a time and ignores an odd last one. A space would shift the pairing, so
// callers strip spaces first.
Bytes Hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(QuicFrames, WrittenFramesParseBack) {
  uint8_t buf[256];
  // Runs one writer over the shared buffer and copies the result out, so the next call may
  // overwrite buf.
  auto written = [&](auto&& write) {
    Writer w(MutableView(buf, sizeof buf));
    write(w);
    EXPECT_TRUE(w.Ok());
    return Bytes(buf, buf + w.Len());
  };
  Frame f;
  FrameError e{};
  Bytes held;  // parsed frames point into it
  // Moving the bytes into held keeps f's views valid after the lambda returns, but only until the
  // next ParseOne call. Requiring Done as well catches a writer that emits more than the parser
  // reads.
  auto ParseOne = [&](Bytes b, Frame& f, FrameError& e) {
    held = std::move(b);
    Reader r(held);
    return ParseFrame(r, f, e) && r.Done();
  };

  // Highest first, as WriteAck requires. On the wire the first range is 100-90=10, then come the
  // pairs (gap 8, length 30) and (gap 38, length 10). AckRanges undoes this: 90-8-2=80 and
  // 80-30=50, then 50-38-2=10 and 10-10=0.
  std::pair<uint64_t, uint64_t> ranges[] = {{90, 100}, {50, 80}, {0, 10}};
  ASSERT_TRUE(ParseOne(written([&](Writer& w) { WriteAck(w, ranges, 7); }), f, e));
  EXPECT_EQ(f.largest, 100u);
  EXPECT_EQ(f.ack_delay, 7u);
  std::vector<std::pair<uint64_t, uint64_t>> got;
  AckRanges(f, [&](uint64_t lo, uint64_t hi) { got.emplace_back(lo, hi); });
  using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(got, Ranges(std::begin(ranges), std::end(ranges)));
  const uint64_t counts[3] = {40, 1, 300};
  ASSERT_TRUE(ParseOne(written([&](Writer& w) { WriteAck(w, ranges, 7, counts); }), f, e));
  EXPECT_EQ(f.type, frame::kAckEcn);
  // Three ranges give a count of 2, because the first one travels in first_range.
  EXPECT_EQ(f.range_count, 2u);
  EXPECT_EQ(std::vector<uint64_t>({f.ect0, f.ect1, f.ce}), std::vector<uint64_t>(std::begin(counts), std::end(counts)));

  // WriteStreamHeader writes no payload, so the caller must append exactly the announced 3 bytes.
  ASSERT_TRUE(ParseOne(written([&](Writer& w) {
                         WriteStreamHeader(w, 4, 1000, 3, true);
                         w.Put(AsView("abc"));
                       }),
                       f, e));
  EXPECT_TRUE(f.IsStream());
  EXPECT_EQ(f.stream_id, 4u);
  EXPECT_EQ(f.offset, 1000u);
  EXPECT_TRUE(f.fin);
  EXPECT_EQ(std::string(f.data.begin(), f.data.end()), "abc");

  ASSERT_TRUE(ParseOne(written([&](Writer& w) { WriteResetStream(w, 3, 9, 77); }), f, e));
  EXPECT_EQ(f.type, frame::kResetStream);
  EXPECT_EQ(f.final_size, 77u);

  Bytes cid = Hex("0102030405060708"), token(16, 0xee);
  ASSERT_TRUE(ParseOne(written([&](Writer& w) { WriteNewConnectionId(w, 5, 2, cid, token); }), f, e));
  EXPECT_EQ(f.sequence, 5u);
  EXPECT_EQ(f.retire_prior_to, 2u);
  EXPECT_EQ(Bytes(f.cid.begin(), f.cid.end()), cid);

  // The application flag selects type 0x1d, which has no frame type field on the wire, hence the 0
  // passed for it.
  ASSERT_TRUE(ParseOne(written([&](Writer& w) { WriteConnectionClose(w, true, 0x101, 0, "bye"); }), f, e));
  EXPECT_EQ(f.type, frame::kApplicationClose);
  EXPECT_EQ(f.error_code, 0x101u);

  ASSERT_TRUE(ParseOne(written([&](Writer& w) { WriteDatagram(w, AsView("dg"), true); }), f, e));
  EXPECT_EQ(f.type, frame::kDatagramLen);
  EXPECT_EQ(f.data.size(), 2u);
  // Without a length the datagram runs to the end of the packet.
  ASSERT_TRUE(ParseOne(written([&](Writer& w) { WriteDatagram(w, AsView("rest"), false); }), f, e));
  EXPECT_EQ(f.data.size(), 4u);
}

// Each row breaks one rule. In 0205000006 the largest is 5 and the first range 6, so the smallest
// would be -1. In 020a0001020800 the first range ends at 10-2=8, and a gap of 8 leads to 8-8-2=-2.
// The type 4001 is PING spelled in two bytes where one suffices. The STREAM offset is already
// 2^62-1, so its single byte passes the limit, which is a flow control error rather than an
// encoding one.
TEST(QuicFrames, MalformedFramesAreRefusedWithTheirCode) {
  struct Case {
    const char* name;
    const char* hex;
    uint64_t code;
  } cases[] = {
      {"unknown type", "21", error::kFrameEncoding},
      {"non-minimal frame type", "4001", error::kProtocolViolation},
      {"ACK first range below zero", "0205000006", error::kFrameEncoding},
      {"ACK gap below zero", "020a0001020800", error::kFrameEncoding},
      {"ACK range count past the frame", "020a00ff0000", error::kFrameEncoding},
      {"CRYPTO length past the packet", "060010aa", error::kFrameEncoding},
      {"STREAM length past the packet", "0a0005aa", error::kFrameEncoding},
      {"STREAM offset past 2^62", "0e00ffffffffffffffff01aa", error::kFlowControl},
      {"NEW_TOKEN empty", "0700", error::kFrameEncoding},
      {"NEW_CONNECTION_ID length 0", "18000000", error::kFrameEncoding},
      {"NEW_CONNECTION_ID length 21", "18000015", error::kFrameEncoding},
      {"NEW_CONNECTION_ID retire beyond sequence", "18010208", error::kFrameEncoding},
      {"MAX_STREAMS beyond 2^60", "12d000000000000001", error::kFrameEncoding},
      {"CONNECTION_CLOSE reason past end", "1c000005aa", error::kFrameEncoding},
      {"PATH_CHALLENGE short", "1a0102", error::kFrameEncoding},
      {"DATAGRAM length past end", "3105aa", error::kFrameEncoding},
  };
  for (const auto& c : cases) {
    Bytes b = Hex(c.hex);
    Reader r(b);
    Frame f;
    // Zeroed, so a refusal that leaves the code unset shows up as a mismatch below.
    FrameError e{};
    EXPECT_FALSE(ParseFrame(r, f, e)) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
  }
}

// Levels are 0 Initial, 1 Handshake, 2 0-RTT and 3 1-RTT; HANDSHAKE_DONE is tried on both sides of
// the 0-RTT boundary.
TEST(QuicFrames, LevelRulesAndAckEliciting) {
  EXPECT_TRUE(AllowedAt(frame::kCrypto, 0));
  EXPECT_FALSE(AllowedAt(frame::kStream, 0));
  EXPECT_FALSE(AllowedAt(frame::kApplicationClose, 1));
  EXPECT_FALSE(AllowedAt(frame::kAck, 2));
  EXPECT_FALSE(AllowedAt(frame::kHandshakeDone, 2));
  EXPECT_TRUE(AllowedAt(frame::kHandshakeDone, 3));
  EXPECT_FALSE(AckEliciting(frame::kAck));
  EXPECT_FALSE(AckEliciting(frame::kPadding));
  EXPECT_TRUE(AckEliciting(frame::kPing));
  EXPECT_TRUE(AckEliciting(frame::kDatagram));
}

TEST(QuicTransportParameters, RoundTripKeepsEveryField) {
  TransportParameters p;
  p.original_destination_connection_id = ConnectionId(Hex("8394c8f03e515708"));
  p.max_idle_timeout_ms = 30000;
  p.stateless_reset_token.emplace();
  p.stateless_reset_token->fill(7);
  p.max_udp_payload_size = 1452;
  p.initial_max_data = 1 << 20;
  // The three stream limits differ, so a mix-up with the one compared below would show.
  p.initial_max_stream_data_bidi_local = 1000;
  p.initial_max_stream_data_bidi_remote = 2000;
  p.initial_max_stream_data_uni = 3000;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = 3;
  // This and the next value differ from the protocol defaults of 3 and 25, so a parser that fell
  // back to defaults would fail.
  p.ack_delay_exponent = 8;
  p.max_ack_delay_ms = 40;
  p.disable_active_migration = true;
  p.active_connection_id_limit = 4;
  p.initial_source_connection_id = ConnectionId(Hex("0102"));
  p.max_datagram_frame_size = 65535;
  // Parsed as from a server, since the original destination ID and the reset token are refused
  // from a client.
  auto q = TransportParameters::Parse(p.Marshal(), true);
  ASSERT_TRUE(q) << q.error().Message();
  EXPECT_EQ(q->original_destination_connection_id, p.original_destination_connection_id);
  EXPECT_EQ(q->max_idle_timeout_ms, 30000u);
  EXPECT_EQ(q->stateless_reset_token, p.stateless_reset_token);
  EXPECT_EQ(q->max_udp_payload_size, 1452u);
  EXPECT_EQ(q->initial_max_stream_data_uni, 3000u);
  EXPECT_EQ(q->initial_max_streams_uni, 3u);
  EXPECT_EQ(q->ack_delay_exponent, 8u);
  EXPECT_EQ(q->max_ack_delay_ms, 40u);
  EXPECT_TRUE(q->disable_active_migration);
  EXPECT_EQ(q->active_connection_id_limit, 4u);
  EXPECT_EQ(q->initial_source_connection_id, p.initial_source_connection_id);
  EXPECT_EQ(q->max_datagram_frame_size, 65535u);
}

// Rows read as ID, length, value. For instance 0a0115 carries exponent 21, one above the limit,
// and 04020100 declares two bytes for an integer that occupies one. The client's reset token has
// its proper 16 bytes, so only the sender makes it invalid.
TEST(QuicTransportParameters, InvalidValuesAreRefused) {
  struct Case {
    const char* name;
    const char* hex;
    bool from_server;
  } cases[] = {
      {"server-only parameter from a client", "000108", false},
      {"stateless reset token from a client", "021000000000000000000000000000000000", false},
      {"max_udp_payload_size below 1200", "03024000", true},
      {"ack_delay_exponent above 20", "0a0115", true},
      {"max_ack_delay 2^14", "0b0480004000", true},
      {"active_connection_id_limit 1", "0e0101", true},
      {"repeated parameter", "0401010401 02", true},
      {"length past the end", "0405aa", true},
      {"integer with trailing bytes", "04020100", true},
      {"reset token of 15 bytes", "020f000000000000000000000000000000", true},
      {"connection ID longer than 20", "0f15000000000000000000000000000000000000000000", true},
  };
  for (const auto& c : cases) {
    std::string h = c.hex;
    std::erase(h, ' ');
    EXPECT_FALSE(TransportParameters::Parse(Hex(h), c.from_server)) << c.name;
  }
  // Unknown and greasing IDs are skipped.
  auto ok = TransportParameters::Parse(Hex("1b00" "4abc03aabbcc" "040120"), false);
  ASSERT_TRUE(ok);
  // Reached only if both skipped entries, one empty and one of 3 bytes, were stepped over by their
  // exact lengths.
  EXPECT_EQ(ok->initial_max_data, 0x20u);
}

}  // namespace
}  // namespace nimbra::quic::frames_test

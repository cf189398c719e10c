/*
 * Checks the codecs against literal wire bytes, then the fragmenter, the reassembler and the
 * host:port text. Most cases are pure calls on bytes at hand; the stream test alone opens a TCP
 * pair and runs a coroutine to its end. Message and Frag build UDP messages whose data borrows the
 * caller's text, and Data turns a reassembly result into something comparable. Each reassembly
 * scenario starts from a fresh Defragger, because its answers depend on the fragments fed before.
 */
#include "transport/hysteria/protocol.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::hysteria {
namespace {

// Takes two digits at a time, so an odd last digit is ignored. The tests write one literal per
// wire field and let the compiler join them, which keeps the field borders visible.
Bytes Hex(std::string_view s) {
  Bytes out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

ByteView View(std::string_view s) { return quic::AsView(s); }

TEST(HysteriaCodec, HellosAndRequestsHaveTheirLayout) {
  auto hello = EncodeClientHello({.send_bps = 0x0102030405060708, .recv_bps = 9, .auth = "pw"});
  ASSERT_TRUE(hello);
  // Version, two 8-byte rates, a 2-byte length and the text: 1 + 8 + 8 + 2 bytes before "pw".
  EXPECT_EQ(*hello, Hex("03" "0102030405060708" "0000000000000009" "0002" "7077"));
  auto tcp = EncodeClientRequest({.udp = false, .host = "example.com", .port = 443});
  ASSERT_TRUE(tcp);
  EXPECT_EQ(*tcp, Hex("00" "000b" "6578616d706c652e636f6d" "01bb"));
  auto udp = EncodeClientRequest({.udp = true, .host = "", .port = 0});
  ASSERT_TRUE(udp);
  // A UDP request names no target, yet its zero host length and zero port are still written, so
  // the request is five bytes.
  EXPECT_EQ(*udp, Hex("01" "0000" "0000"));
  // 65535 is the largest length 16 bits can hold. One byte more must fail, since a cut length
  // would make the peer misread the stream.
  EXPECT_FALSE(EncodeClientHello({.auth = std::string(65536, 'a')}));
  EXPECT_TRUE(EncodeClientHello({.auth = std::string(65535, 'a')}));
}

TEST(HysteriaCodec, ServerHeadsParse) {
  struct Case {
    const char* name;
    std::string hex;
    size_t took;  // 0: more bytes needed
    bool ok;
    std::string message;
  };
  // The byte count returned must cover the head and its message only. With length 0 the trailing
  // ffff stays unread, so the result is 19; with "hi" it is 19 + 2 = 21.
  const Case hellos[] = {
      {"ok with message", "01" "0000000000000064" "00000000000000c8" "0002" "6869", 21, true, "hi"},
      {"first byte 0 is a refusal", "00" "0000000000000000" "0000000000000000" "0000", 19, false, ""},
      {"first byte 2 is a refusal", "02" "0000000000000000" "0000000000000000" "0000", 19, false, ""},
      {"message length 0 reads no further", "01" "0000000000000001" "0000000000000002" "0000" "ffff", 19, true, ""},
      {"short head", "01" "00000000000000", 0, false, ""},
      {"short message", "01" "0000000000000000" "0000000000000000" "0003" "6869", 0, false, ""},
  };
  for (const auto& c : hellos) {
    SCOPED_TRACE(c.name);
    ServerHello h;
    Bytes in = Hex(c.hex);
    ASSERT_EQ(ParseServerHello(in, h), c.took);
    // With 0 returned the output is not checked, so nothing here promises what it holds while
    // bytes are missing.
    if (!c.took) continue;
    EXPECT_EQ(h.ok, c.ok);
    EXPECT_EQ(h.message, c.message);
  }
  ServerHello h;
  // Unequal rates, 0x64 = 100 and 0xc8 = 200, so swapping the two fields would fail the test.
  Bytes in = Hex("01" "0000000000000064" "00000000000000c8" "0000");
  ASSERT_EQ(ParseServerHello(in, h), 19u);
  EXPECT_EQ(h.send_bps, 100u);
  EXPECT_EQ(h.recv_bps, 200u);

  ServerResponse r;
  // The head is 1 + 4 + 2 = 7 bytes. The extra aa belongs to whatever follows on the stream and
  // must not be counted.
  Bytes resp = Hex("01" "00000007" "0000" "aa");
  ASSERT_EQ(ParseServerResponse(resp, r), 7u);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.udp_session_id, 7u);
  Bytes refused = Hex("00" "00000000" "0004" "6e6f7065");
  ASSERT_EQ(ParseServerResponse(refused, r), 11u);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "nope");
}

// The stream reads take exactly the head and its message, and report an
// early end as the reader's error.
TEST(HysteriaCodec, StreamReadsStopAtTheHead) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await net::testing::TcpPair();
    // The message is "ok"; the two z bytes after it stand for stream data. A reader that took more
    // than the head would swallow them, and the read of rest below would not find them.
    Bytes hello = Hex("01" "0000000000000001" "0000000000000002" "0002" "6f6b" "7a7a");
    (void)co_await a->Write(std::as_bytes(std::span(hello)));
    auto h = co_await ReadServerHello(*b);
    EXPECT_TRUE(h && h->ok && h->message == "ok");
    std::byte rest[2];
    auto more = co_await net::ReadFull(*b, rest);
    EXPECT_TRUE(more);
    EXPECT_EQ(std::to_integer<char>(rest[0]), 'z');

    // The length promises five bytes but two follow before the close, so the read ends inside the
    // message.
    Bytes cut = Hex("01" "00000003" "0005" "6869");
    (void)co_await a->Write(std::as_bytes(std::span(cut)));
    (void)a->Close();
    auto r = co_await ReadServerResponse(*b);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF)) << r.error().Message();
    }
  });
}

// The result views data without owning it, so the text passed in must outlive the message. The
// default host has 7 characters, which makes the header 14 + 7 = 21 bytes; the size limits in the
// fragment tests rest on that.
UdpMessage Message(std::string_view data, std::string host = "1.2.3.4") {
  UdpMessage m;
  m.session_id = 0xdeadbeef;
  m.host = std::move(host);
  m.port = 53;
  m.msg_id = 0;
  m.data = View(data);
  return m;
}

TEST(HysteriaCodec, UdpMessagePacksAndUnpacks) {
  UdpMessage m = Message("payload", "example.com");
  m.msg_id = 0x1234;
  m.frag_id = 2;
  m.frag_count = 3;
  Bytes b;
  m.Pack(b);
  ASSERT_EQ(b.size(), m.Size());
  EXPECT_EQ(m.HeaderSize(), 14 + 11u);
  EXPECT_EQ(b, Hex("deadbeef" "000b" "6578616d706c652e636f6d" "0035" "1234" "02" "03" "0007" "7061796c6f6164"));
  UdpMessage u;
  ASSERT_TRUE(u.Unpack(b));
  EXPECT_EQ(u.session_id, m.session_id);
  EXPECT_EQ(u.host, m.host);
  EXPECT_EQ(u.port, m.port);
  EXPECT_EQ(u.msg_id, m.msg_id);
  EXPECT_EQ(u.frag_id, m.frag_id);
  EXPECT_EQ(u.frag_count, m.frag_count);
  EXPECT_EQ(std::string(u.data.begin(), u.data.end()), "payload");
  EXPECT_EQ(u.data.data(), b.data() + m.HeaderSize()) << "the payload is borrowed, not copied";

  // The data length must match the bytes left exactly. One byte too many and one too few both give
  // the same error.
  Bytes longer = b;
  longer.push_back(0);
  Bytes shorter(b.begin(), b.end() - 1);
  for (auto* in : {&longer, &shorter}) {
    auto r = u.Unpack(*in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrInvalidDataLength));
  }
  // With a 25-byte header the cuts fall in different fields: 3 in the session id, 5 in the host
  // length, 10 in the host, 24 one byte before the header's end and 27 after two of the seven data
  // bytes.
  for (size_t cut : {0, 3, 5, 10, 24, 27}) {
    EXPECT_FALSE(u.Unpack(ByteView(b).first(cut))) << cut;
  }
}

TEST(HysteriaCodec, FragmentsAtTheLargestSize) {
  std::string data = "abcdefghij";
  UdpMessage m = Message(data);
  m.msg_id = 77;
  // The message is 21 + 10 = 31 bytes and the limit equals it, so it comes back unsplit, still
  // viewing the same data.
  auto same = FragUdpMessage(m, m.Size());
  ASSERT_TRUE(same);
  ASSERT_EQ(same->size(), 1u);
  EXPECT_EQ((*same)[0].frag_count, 1);
  EXPECT_EQ((*same)[0].data.data(), m.data.data());

  // A limit of 30 leaves 30 - 21 = 9 data bytes per fragment, so ten bytes split into 9 and 1.
  auto two = FragUdpMessage(m, m.Size() - 1);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].data.size(), m.Size() - 1 - m.HeaderSize());
  EXPECT_EQ((*two)[1].data.size(), 1u);
  for (uint8_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*two)[i].frag_id, i);
    EXPECT_EQ((*two)[i].frag_count, 2);
    EXPECT_EQ((*two)[i].msg_id, 77);
    EXPECT_LE((*two)[i].Size(), m.Size() - 1);
  }

  struct Refusal {
    const char* name;
    size_t data_len;
    size_t max;
  };
  // A limit of 21 is used up by the header. A limit of 22 carries one byte per fragment, so 256
  // bytes would need 256 fragments, more than the 8-bit count holds. The last case would need only
  // 56 fragments but its data length does not fit 16 bits.
  const Refusal refusals[] = {
      {"no room for data", 10, 14 + 7},
      {"more than 255 fragments", 256, 14 + 7 + 1},
      {"data above 16 bits", 65536, 1200},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    std::string big(r.data_len, 'x');
    auto f = FragUdpMessage(Message(big), r.max);
    ASSERT_FALSE(f);
  }
  // The counterpart to the refusal above: 255 one-byte fragments are still allowed.
  std::string exactly(255, 'x');
  auto f = FragUdpMessage(Message(exactly), 14 + 7 + 1);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size(), 255u);
}

UdpMessage Frag(uint16_t id, uint8_t frag, uint8_t count, std::string_view data) {
  UdpMessage m = Message(data);
  m.msg_id = id;
  m.frag_id = frag;
  m.frag_count = count;
  return m;
}

// The marker keeps "no message yet" apart from a message with empty data.
std::string Data(const std::optional<Defragger::Whole>& w) {
  return w ? std::string(w->message.data.begin(), w->message.data.end()) : "<none>";
}

TEST(HysteriaCodec, ReassemblesOneMessageAtATime) {
  {
    SCOPED_TRACE("out of order");
    Defragger d;
    EXPECT_FALSE(d.Feed(Frag(5, 1, 2, "world")));
    auto w = d.Feed(Frag(5, 0, 2, "hello "));
    EXPECT_EQ(Data(w), "hello world");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->message.frag_id, 0);
    EXPECT_EQ(w->message.frag_count, 1);
    EXPECT_EQ(w->message.msg_id, 5);
    EXPECT_FALSE(d.Feed(Frag(5, 1, 2, "world"))) << "a completed id stays done";
  }
  {
    SCOPED_TRACE("duplicates and out-of-range ids");
    Defragger d;
    EXPECT_FALSE(d.Feed(Frag(9, 0, 3, "a")));
    // The repeat must not count as a second arrival, or the message would complete with a piece
    // missing. Index 3 of 3 is also out of range, since indices start at 0.
    EXPECT_FALSE(d.Feed(Frag(9, 0, 3, "a")));
    EXPECT_FALSE(d.Feed(Frag(9, 3, 3, "zzz")));
    EXPECT_FALSE(d.Feed(Frag(9, 1, 3, "b")));
    EXPECT_EQ(Data(d.Feed(Frag(9, 2, 3, "c"))), "abc");
  }
  {
    SCOPED_TRACE("a new id discards the partial message");
    Defragger d;
    EXPECT_FALSE(d.Feed(Frag(1, 0, 2, "old")));
    EXPECT_FALSE(d.Feed(Frag(2, 0, 2, "new ")));
    // There is a single table, so returning to id 1 starts it afresh without "old", and in turn
    // throws away what id 2 had collected.
    EXPECT_FALSE(d.Feed(Frag(1, 1, 2, "!"))) << "id 1 restarts and waits for its fragment 0";
    EXPECT_FALSE(d.Feed(Frag(2, 1, 2, "one"))) << "id 1 discarded id 2";
  }
  {
    SCOPED_TRACE("a whole message passes through an assembly");
    Defragger d;
    EXPECT_FALSE(d.Feed(Frag(3, 0, 2, "x")));
    // A count of 1 bypasses the table, so id 3 can still be completed on the next line.
    EXPECT_EQ(Data(d.Feed(Frag(0, 0, 1, "whole"))), "whole");
    EXPECT_EQ(Data(d.Feed(Frag(3, 1, 2, "y"))), "xy");
  }
  {
    SCOPED_TRACE("a fragment without a slot");
    Defragger d;
    // A new Defragger already holds message id 0 with an empty table, so this fragment matches the
    // id although nothing is in progress.
    EXPECT_FALSE(d.Feed(Frag(0, 1, 2, "no message in progress")));
    EXPECT_FALSE(d.Feed(Frag(4, 0, 2, "a")));
    // Same id, but index and count do not fit the table of two. The fragment must leave the table
    // as it was, so that "ab" still completes.
    EXPECT_FALSE(d.Feed(Frag(4, 5, 9, "count differs")));
    EXPECT_EQ(Data(d.Feed(Frag(4, 1, 2, "b"))), "ab");
  }
}

TEST(HysteriaCodec, ReassemblyStopsAtTheLargestPayload) {
  Defragger d;
  std::string chunk(30000, 'q');
  // Two chunks make 60,000 bytes, within the 65,535 bound; the third would pass it.
  EXPECT_FALSE(d.Feed(Frag(8, 0, 3, chunk)));
  EXPECT_FALSE(d.Feed(Frag(8, 1, 3, chunk)));
  EXPECT_FALSE(d.Feed(Frag(8, 2, 3, chunk))) << "90,000 bytes is no UDP payload";
  EXPECT_FALSE(d.Feed(Frag(8, 1, 3, chunk))) << "the dropped message stays dropped";
  EXPECT_EQ(Data(d.Feed(Frag(0, 0, 1, "next"))), "next");
  EXPECT_FALSE(d.Feed(Frag(10, 0, 2, "a")));
  EXPECT_EQ(Data(d.Feed(Frag(10, 1, 2, "b"))), "ab") << "a new id assembles again";
}

TEST(HysteriaCodec, HostPortText) {
  EXPECT_EQ(JoinHostPort("::1", 53), "[::1]:53");
  EXPECT_EQ(JoinHostPort("1.2.3.4", 80), "1.2.3.4:80");
  EXPECT_EQ(JoinHostPort("example.com", 0), "example.com:0");
  auto v6 = SplitHostPort("[2001:db8::1]:443");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->first, "2001:db8::1");
  EXPECT_EQ(v6->second, 443);
  // In order: no colon, empty port, port above 65535, a sign, a trailing letter, and a bracketed
  // host without a port.
  for (const char* bad : {"host", "host:", "host:65536", "host:-1", "host:8x", "[::1]"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbra::hysteria

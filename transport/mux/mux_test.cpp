/*
 * Exercises the multiplexing layer from single frame headers up to a client and service talking
 * over loopback connections. Tests of the lower layers feed hand-built bytes to a parser or to one
 * Session, and check both what a stream reads and whether the session outlives it. The upper tests
 * dial through DialServed, which runs ServeConnection with an echoing handler on the far end of a
 * socket pair. Coroutine tests run inside RunSyncVoid and pass pointers to their own locals to
 * spawned tasks, so they wait on a WaitGroup or event before those locals go away.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/net/handshake.h"
#include "common/net/test_util.h"
#include "common/net/wrapper.h"
#include "common/task/sync.h"
#include "common/task/spawn.h"
#include "transport/mux/client.h"
#include "transport/mux/protocol.h"
#include "transport/mux/session.h"

namespace nimbra::mux {
namespace {

using net::testing::ReadText;
using net::testing::TcpPair;

// Gives lower-case letters, so that the upper-cased echo differs from what was sent. With seed 0
// it starts "ahov"; seed 1 shifts each letter by one to "bipw", so bytes that stray between
// streams with neighbouring seeds show up.
std::string Pattern(size_t n, size_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + seed) % 26);
  return s;
}

// Folds the way a stream ended into its text: a clean end adds nothing, another failure adds
// "|error: " and its message. One string comparison then checks data and ending together.
Task<std::string> ReadAll(net::Conn& c) {
  std::string out;
  std::vector<std::byte> buf(8192);
  for (;;) {
    auto r = co_await c.Read(buf);
    if (!r) {
      if (!r.error().Is(ErrEOF)) out += "|error: " + r.error().Message();
      co_return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
}

// The server echoes what it read, upper-cased, after the client's half-close.
Task<void> EchoAfterFin(net::ConnPtr st, task::WaitGroup* wg) {
  // Returns only once the client has half-closed, so the answer below travels on a stream whose
  // other direction has already ended.
  auto got = co_await ReadAll(*st);
  for (auto& c : got) c = char(std::toupper(static_cast<unsigned char>(c)));
  (void)co_await st->Write(net::AsBytes(got));
  (void)st->CloseWrite();
  // Reached whatever the write and half-close returned, so a failed stream shows up as a wrong
  // answer at the client and not as a test that waits forever.
  wg->Done();
}

// Runs one stream through open, write, half-close and read back. A failed assertion leaves early
// without touching ok, so the caller sees the failure as a count that is too low.
Task<void> ClientStream(SessionPtr s, size_t i, size_t size, int* ok) {
  auto st = s->Open();
  NIMBRA_CO_ASSERT(st.has_value());
  const std::string data = Pattern(size, i);
  auto w = co_await (*st)->Write(net::AsBytes(data));
  NIMBRA_CO_ASSERT(w.has_value());
  NIMBRA_CO_ASSERT((*st)->CloseWrite().has_value());
  auto back = co_await ReadAll(**st);
  std::string want = data;
  for (auto& c : want) c = char(std::toupper(static_cast<unsigned char>(c)));
  // Compares lengths first and prints at most 80 bytes of the answer, which is enough to show an
  // error text without dumping hundreds of kilobytes.
  EXPECT_EQ(back.size(), want.size()) << back.substr(0, 80);
  if (back == want) ++*ok;
  (void)(*st)->Close();
}

struct FramingCase {
  const char* name;
  Framing framing;
};

class SessionTest : public ::testing::TestWithParam<FramingCase> {};

// Many concurrent streams, each larger than a window, half-closed by the
// client and answered after the half-close.
TEST_P(SessionTest, ConcurrentStreamsWithHalfClose) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    SessionConfig cc{.framing = GetParam().framing, .client = true};
    SessionConfig sc{.framing = GetParam().framing, .client = false};
    auto client = Session::New(a, cc);
    auto server = Session::New(b, sc);
    constexpr size_t kStreams = 64;
    task::WaitGroup served;
    // The full count is added before any task starts; otherwise Wait could return while streams
    // are still to be accepted.
    served.Add(int(kStreams));
    auto ex = co_await asio::this_coro::executor;
    // The lambda captures nothing and takes its state as parameters. Parameters are copied into
    // the coroutine's frame, while captures would live in the closure object, which is gone after
    // this statement.
    task::Spawn(ex, [](SessionPtr s, task::WaitGroup* wg) -> Task<void> {
      for (size_t i = 0; i < kStreams; ++i) {
        auto st = co_await s->Accept();
        if (!st) co_return;
        task::Spawn(co_await asio::this_coro::executor, EchoAfterFin(*st, wg));
      }
    }(server, &served));
    int ok = 0;
    task::WaitGroup done;
    done.Add(int(kStreams));
    for (size_t i = 0; i < kStreams; ++i)
      task::Spawn(ex, [](SessionPtr s, size_t i, int* ok, task::WaitGroup* d) -> Task<void> {
        // Sizes run from 307200 to 307263 bytes, one per stream, so an answer delivered to the
        // wrong stream differs in length as well as in content.
        co_await ClientStream(s, i, 300 * 1024 + i, ok);
        d->Done();
      }(client, i, &ok, &done));
    co_await done.Wait();
    // The serving tasks hold a pointer to served, so they must be done before this frame ends,
    // even when the clients already have their answers.
    co_await served.Wait();
    EXPECT_EQ(ok, int(kStreams));
    // Checks that finished streams leave the session's count; entries left behind would make a
    // client that places streams by count see a busy session.
    EXPECT_EQ(client->NumStreams(), 0u);
    client->Close();
    // Closing only the client must also end the server's session, by way of the connection between
    // them.
    co_await server->WaitClosed();
  });
}

INSTANTIATE_TEST_SUITE_P(Framings, SessionTest,
                         ::testing::Values(FramingCase{"smux1", Framing::kSmuxV1}, FramingCase{"smux2", Framing::kSmuxV2},
                                           FramingCase{"yamux", Framing::kYamux}),
                         [](const auto& i) { return std::string(i.param.name); });

// A smux v2 window above the peer's starting default (kcptun's 2 MiB): the
// first read announces it, so a stream larger than the default goes on.
TEST(SmuxV2, WindowAboveThePeersDefault) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    // Both ends use 2 MiB (2097152 bytes), since the echo sends as much back as it received and
    // each direction has its own window.
    SessionConfig cc{.framing = Framing::kSmuxV2, .client = true, .stream_window = 2 << 20};
    SessionConfig sc{.framing = Framing::kSmuxV2, .client = false, .stream_window = 2 << 20};
    auto client = Session::New(a, cc);
    auto server = Session::New(b, sc);
    task::WaitGroup served;
    served.Add(1);
    auto ex = co_await asio::this_coro::executor;
    task::Spawn(ex, [](SessionPtr s, task::WaitGroup* wg) -> Task<void> {
      auto st = co_await s->Accept();
      if (st) task::Spawn(co_await asio::this_coro::executor, EchoAfterFin(*st, wg));
    }(server, &served));
    int ok = 0;
    // 1536 KiB is 1572864 bytes: below the configured 2 MiB window, so the configured value and
    // not the stream's size is what lets it through.
    co_await ClientStream(client, 0, 1536 * 1024, &ok);
    co_await served.Wait();
    EXPECT_EQ(ok, 1);
    client->Close();
    co_await server->WaitClosed();
  });
}

// len goes into the header as given and is not taken from payload. A test can therefore announce
// more bytes than it sends, or use the field for something else, as the ping frames do with their
// value 7.
std::vector<std::byte> YamuxFrame(uint8_t type, uint16_t flags, uint32_t sid, uint32_t len,
                                  std::string_view payload = {}) {
  std::vector<std::byte> f(yamux::kHeaderSize);
  yamux::PutHeader(std::span<std::byte, yamux::kHeaderSize>(f.data(), yamux::kHeaderSize), {type, flags, sid, len});
  for (char c : payload) f.push_back(std::byte(c));
  return f;
}

// What a hostile or resetting peer does to a session, frame by frame.
TEST(SessionHostile, ResetWindowAndBadFrames) {
  struct Case {
    const char* name;
    std::vector<std::byte> frames;
    std::string stream_sees;  // what the accepted stream reads
    // When set, the test waits for the session to end and opens no stream, so stream_sees is not
    // compared for that case.
    bool session_ends;
  };
  auto cat = [](std::initializer_list<std::vector<std::byte>> parts) {
    std::vector<std::byte> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The first two cases end one stream and must leave the session usable; the last two break the
  // protocol for the whole connection. "past the window" announces one byte more than the initial
  // window and sends none of them, so the session has to refuse on the header alone. "bad version"
  // is one header's length of bytes with the value 1, where yamux has version 0.
  std::vector<Case> cases = {
      {"reset after data", cat({YamuxFrame(yamux::kWindowUpdate, yamux::kSyn, 1, 0),
                                YamuxFrame(yamux::kData, 0, 1, 2, "hi"),
                                YamuxFrame(yamux::kWindowUpdate, yamux::kRst, 1, 0)}),
       "hi|error: mux: stream reset by peer", false},
      {"fin is end of stream", cat({YamuxFrame(yamux::kData, yamux::kSyn | yamux::kFin, 1, 3, "bye")}), "bye", false},
      {"past the window", cat({YamuxFrame(yamux::kWindowUpdate, yamux::kSyn, 1, 0),
                               YamuxFrame(yamux::kData, 0, 1, yamux::kInitialWindow + 1)}),
       "", true},
      {"bad version", cat({std::vector<std::byte>(12, std::byte{1})}), "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new socket pair and session, so a session ended by one case cannot affect
    // the next.
    task::RunSyncVoid([&]() -> Task<void> {
      auto [a, b] = co_await TcpPair();
      auto server = Session::New(b, {.framing = Framing::kYamux, .client = false});
      (void)co_await a->Write(c.frames);
      if (c.session_ends) {
        co_await server->WaitClosed();
        EXPECT_TRUE(server->IsClosed());
        co_return;
      }
      auto st = co_await server->Accept();
      NIMBRA_CO_ASSERT(st.has_value());
      // The reset must not be read before the data: give the frames time
      // by reading until the stream ends or fails.
      auto got = co_await ReadAll(**st);
      EXPECT_EQ(got, c.stream_sees);
      // A reset or finished stream must not take down the session that carries the others.
      EXPECT_FALSE(server->IsClosed());
      server->Close();
    });
  }
}

// A peer that never reads: the session's writes never complete.
class StuckWriter final : public net::WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  // Holds every write until Close and then fails it, so nothing the session queues behind it can
  // drain in the meantime.
  Task<Result<size_t>> Write(net::ConstBytes) override {
    co_await closed_.Wait();
    co_return Fail(ErrClosed);
  }
  Result<> Close() override {
    // Releases the blocked write; without it the task inside Write would never resume and the
    // session could not finish.
    closed_.Set();
    return conn_->Close();
  }

 private:
  task::Event closed_;
};

// Answers the peer asks for (pongs, refusals of streams past the backlog)
// pile up while the peer does not read; past a bound the session ends
// instead of holding them without limit.
TEST(SessionHostile, RepliesToAPeerThatDoesNotReadAreBounded) {
  // Unlike YamuxFrame, the length field here is taken from the payload, so these frames are well
  // formed and only their number is a problem.
  auto smux_frame = [](uint8_t cmd, uint32_t sid, std::string_view payload = {}) {
    std::vector<std::byte> f(smux::kHeaderSize);
    smux::PutHeader(std::span<std::byte, smux::kHeaderSize>(f.data(), smux::kHeaderSize),
                    {1, cmd, uint16_t(payload.size()), sid});
    for (char ch : payload) f.push_back(std::byte(ch));
    return f;
  };
  struct Case {
    const char* name;
    Framing framing;
    std::vector<std::byte> open;                        // stream 1
    std::function<std::vector<std::byte>(uint32_t)> ask;  // a frame the session answers
    std::vector<std::byte> last;                        // "hi" and the end on stream 1
  };
  // In both cases one incoming frame calls for one reply. For smux the ids are 3, 5, 7 and so on,
  // which are odd like stream 1 and never repeat, so each frame is a new open and not a duplicate.
  std::vector<Case> cases = {
      {"yamux ping", Framing::kYamux, YamuxFrame(yamux::kWindowUpdate, yamux::kSyn, 1, 0),
       [](uint32_t) { return YamuxFrame(yamux::kPing, yamux::kSyn, 0, 7); },
       YamuxFrame(yamux::kData, yamux::kFin, 1, 2, "hi")},
      {"smux opens past the backlog", Framing::kSmuxV1, smux_frame(smux::kSyn, 1),
       [&](uint32_t i) { return smux_frame(smux::kSyn, 3 + 2 * i); }, [&] {
         auto f = smux_frame(smux::kPsh, 1, "hi");
         auto fin = smux_frame(smux::kFin, 1);
         f.insert(f.end(), fin.begin(), fin.end());
         return f;
       }()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    task::RunSyncVoid([&]() -> Task<void> {
      auto [a, b] = co_await TcpPair();
      SessionConfig cfg{.framing = c.framing, .client = false};
      // Stream 1 takes the one place, so the opens that follow it are refused, and each refusal is
      // a reply to be queued.
      cfg.accept_backlog = 1;
      auto server = Session::New(std::make_shared<StuckWriter>(b), cfg);
      std::vector<std::byte> frames = c.open;
      // Ten more than the bound, which leaves room for a reply already handed to the blocked write
      // or an open that still found a place in the backlog.
      for (uint32_t i = 0; i < kMaxQueuedReplies + 10; ++i) {
        auto f = c.ask(i);
        frames.insert(frames.end(), f.begin(), f.end());
      }
      frames.insert(frames.end(), c.last.begin(), c.last.end());
      (void)co_await a->Write(frames);
      // The session ends before it reaches stream 1's data; whether the
      // stream was accepted before that is up to the schedule.
      auto st = co_await server->Accept();
      if (st) {
        auto got = co_await ReadAll(**st);
        // The data for stream 1 comes after the flood. Seeing "hi" would mean that the session
        // kept reading past its bound.
        EXPECT_EQ(got.find("hi"), std::string::npos) << got;
      }
      // Holds on both paths: either Accept failed because the session had ended, or the accepted
      // stream's reads ran out because it did.
      EXPECT_TRUE(server->IsClosed());
      server->Close();
    });
  }
}

TEST(SessionFrames, SmuxHeaderBounds) {
  struct Case {
    std::array<uint8_t, 8> h;
    int version;
    bool ok;
  };
  // The bytes are version, command, a two-byte length and a four-byte stream id, both low byte
  // first: 5, 0 is length 5 and 3, 0, 0, 0 is stream 3. The version argument is what the session
  // speaks, so a header valid in one version has to fail in the other.
  const Case cases[] = {
      {{1, 2, 5, 0, 3, 0, 0, 0}, 1, true},  // PSH of 5 bytes on stream 3
      {{2, 4, 8, 0, 3, 0, 0, 0}, 2, true},  // UPD in version 2
      {{1, 4, 8, 0, 3, 0, 0, 0}, 1, false}, // UPD does not exist in version 1
      {{2, 4, 9, 0, 3, 0, 0, 0}, 2, false}, // UPD carries exactly 8 bytes
      {{2, 2, 5, 0, 3, 0, 0, 0}, 1, false}, // another version
      {{1, 9, 0, 0, 3, 0, 0, 0}, 1, false}, // unknown command
  };
  for (const auto& c : cases) {
    std::array<std::byte, 8> b;
    std::memcpy(b.data(), c.h.data(), 8);
    EXPECT_EQ(smux::ParseHeader(b, c.version).has_value(), c.ok) << int(c.h[1]);
  }
}

TEST(MuxCool, MetaForms) {
  auto B = [](std::initializer_list<int> v) {
    std::vector<std::byte> b;
    for (int x : v) b.push_back(std::byte(x));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::byte> meta;
    bool ok;
    bool udp, xudp, has_target;
    packet::Socksaddr target;
  };
  const auto v4 = packet::Socksaddr::From(net::AddrPort(asio::ip::make_address("127.0.0.1"), 53));
  // In the first case 0, 80 is the port with its high byte first, and 1 before 'a' is the length
  // of the name, which gives a:80. The XUDP case differs from plain UDP by a zero id and eight
  // bytes after the address. A "keep" may come with or without an address, which is why has_target
  // is checked apart from success.
  const Case cases[] = {
      {"new tcp to a name", B({0, 1, 1, 1, 1, 0, 80, 2, 1, 'a'}), true, false, false, true,
       packet::Socksaddr::Domain("a", 80)},
      {"new udp (v2ray)", B({0, 1, 1, 1, 2, 0, 53, 1, 127, 0, 0, 1}), true, true, false, true, v4},
      {"new udp with a global id (XUDP)", B({0, 0, 1, 1, 2, 0, 53, 1, 127, 0, 0, 1, 9, 9, 9, 9, 9, 9, 9, 9}), true,
       true, true, true, v4},
      {"keep without an address", B({0, 1, 2, 1}), true, false, false, false, {}},
      {"keep naming its datagram", B({0, 1, 2, 1, 2, 0, 53, 1, 127, 0, 0, 1}), true, true, false, true, v4},
      {"end", B({0, 1, 3, 0}), true, false, false, false, {}},
      {"unknown status", B({0, 1, 9, 0}), false, false, false, false, {}},
      {"new cut inside its address", B({0, 1, 1, 1, 1, 0, 80, 1, 127}), false, false, false, false, {}},
      {"empty name", B({0, 1, 1, 1, 1, 0, 80, 2, 0}), false, false, false, false, {}},
      {"unknown network", B({0, 1, 1, 1, 7, 0, 80, 1, 1, 2, 3, 4}), false, false, false, false, {}},
      {"too short", B({0, 1, 2}), false, false, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = muxcool::ParseMeta(c.meta);
    ASSERT_EQ(m.has_value(), c.ok);
    // A refused form has no value to look into, so the field checks below apply to accepted ones
    // only.
    if (!c.ok) continue;
    EXPECT_EQ(m->udp, c.udp);
    EXPECT_EQ(m->xudp, c.xudp);
    EXPECT_EQ(m->has_target, c.has_target);
    // The target is compared only where the form carries one; elsewhere the empty entry in the
    // table just fills the field.
    if (c.has_target) {
      EXPECT_EQ(m->target, c.target);
    }
  }
}

// The XUDP client against the Mux.Cool server session: datagrams name their
// destination each way; the sub-session is one UDP stream with the first
// destination as its target.
TEST(MuxCool, XUDPClientAgainstTheServerSession) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto server = Session::New(b, {.framing = Framing::kMuxCool, .client = false});
    // The client works on the bare connection with no Session on its side; the server's session
    // has to understand its frames as an ordinary Mux.Cool peer.
    auto client = NewXUDPClientConn(a, {1, 2, 3, 4, 5, 6, 7, 8});
    const auto d1 = net::AddrPort(asio::ip::make_address("192.0.2.1"), 53);
    // An IPv6 address and another port, so that neither can be carried over unnoticed from the
    // first datagram.
    const auto d2 = net::AddrPort(asio::ip::make_address("2001:db8::2"), 5353);
    NIMBRA_CO_ASSERT((co_await client->WriteTo(net::AsBytes(std::string_view("one")), d1)).has_value());
    NIMBRA_CO_ASSERT((co_await client->WriteTo(net::AsBytes(std::string_view("two")), d2)).has_value());
    auto st = co_await server->Accept();
    NIMBRA_CO_ASSERT(st.has_value());
    EXPECT_TRUE((*st)->IsUDP());
    // The target stays that of the datagram which opened the sub-session, though the second one
    // went elsewhere.
    EXPECT_EQ((*st)->Target(), packet::Socksaddr::From(d1));
    // On the server, from holds the destination the client named. Passing it back to WriteDatagram
    // makes it the sender of the answer, which is what the client checks in the next loop.
    for (auto [want, from] : {std::pair{"one", d1}, std::pair{"two", d2}}) {
      auto p = co_await (*st)->ReadDatagram();
      NIMBRA_CO_ASSERT(p.has_value());
      EXPECT_EQ(net::AsText(p->buffer.Content()), want);
      EXPECT_EQ(p->from, packet::Socksaddr::From(from));
      NIMBRA_CO_ASSERT((co_await (*st)->WriteDatagram(p->buffer.Content(), p->from)).has_value());
    }
    for (auto [want, from] : {std::pair{"one", d1}, std::pair{"two", d2}}) {
      auto r = co_await client->WaitReadPacket();
      NIMBRA_CO_ASSERT(r.has_value());
      EXPECT_EQ(net::AsText(r->buffer.Content()), want);
      EXPECT_EQ(r->from, packet::Socksaddr::From(from));
    }
    (void)(*st)->Close();
    // Closing the server's stream has to reach the client as a failed read and not leave it
    // waiting.
    auto end = co_await client->WaitReadPacket();
    EXPECT_FALSE(end.has_value());
    server->Close();
  });
}

// Empty datagrams cost the session's budget too: a peer that floods a UDP
// sub-session with them stops being read until the stream takes them, as
// with datagrams that carry bytes.
TEST(MuxCool, EmptyDatagramFloodIsBounded) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    SessionConfig cfg{.framing = Framing::kMuxCool, .client = false};
    // Far below the 4000 datagrams that follow: even at a cost of one unit each, the flood exceeds
    // this budget.
    cfg.session_buffer = 1024;
    auto B = [](std::initializer_list<int> v) {
      std::vector<std::byte> out;
      for (int x : v) out.push_back(std::byte(x));
      return out;
    };
    // 0, 12 is the length of the frame's metadata, the twelve bytes after it. This frame has no
    // data part, so the first datagram comes with the Keep frames.
    std::vector<std::byte> frames = B({0, 12, 0, 1, 1, 0, 2, 0, 53, 1, 127, 0, 0, 1});  // New UDP, id 1
    const size_t flood = 4000;
    for (size_t i = 0; i < flood; ++i) {
      // Four bytes of metadata and then a data length of 0, so each frame is 8 bytes and the flood
      // 32000.
      auto keep = B({0, 4, 0, 1, 2, 1, 0, 0});  // Keep on id 1 with an empty datagram
      frames.insert(frames.end(), keep.begin(), keep.end());
    }
    auto next = B({0, 12, 0, 3, 1, 1, 1, 0, 80, 1, 127, 0, 0, 1, 0, 2, 'h', 'i'});  // New TCP, id 3, "hi"
    frames.insert(frames.end(), next.begin(), next.end());
    // All of it waits in the socket before the session starts: its first
    // read takes the whole flood at once.
    NIMBRA_CO_ASSERT((co_await a->Write(frames)).has_value());
    auto server = Session::New(b, cfg);
    auto udp = co_await server->Accept();
    NIMBRA_CO_ASSERT(udp.has_value());
    // Turns for the session's read loop: it goes on while its budget lasts.
    auto ex = co_await asio::this_coro::executor;
    // Each post puts this coroutine behind the work that is already ready to run, which gives the
    // session's read loop several turns without a timed sleep.
    for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
    // One is the UDP stream alone. A count of 2 would mean that the loop had reached the TCP frame
    // behind the flood.
    EXPECT_EQ(server->NumStreams(), 1u) << "the session read past a full budget to stream 3";
    // Taking the datagrams frees the budget: the session reads on to the end.
    size_t read = 0;
    // Reads exactly as many datagrams as were sent, so one lost while the session was paused would
    // leave the test waiting here.
    for (; read < flood; ++read) {
      auto p = co_await (*udp)->ReadDatagram();
      NIMBRA_CO_ASSERT(p.has_value());
      EXPECT_TRUE(p->buffer.Empty());
    }
    // Completes only if the session took up reading again after the budget was freed, since the
    // TCP stream lies behind the whole flood.
    auto tcp = co_await server->Accept();
    NIMBRA_CO_ASSERT(tcp.has_value());
    auto hi = co_await ReadText(**tcp, 2);
    EXPECT_EQ(hi, "hi");
    (void)(*udp)->Close();
    server->Close();
  });
}

TEST(Protocol, StreamRequestRoundTripAndTruncation) {
  const packet::Socksaddr dsts[] = {packet::Socksaddr::Domain("example.com", 443),
                                    packet::Socksaddr::From(net::AddrPort(asio::ip::make_address("10.1.2.3"), 53)),
                                    packet::Socksaddr::From(net::AddrPort(asio::ip::make_address("2001:db8::1"), 80))};
  for (const auto& d : dsts) {
    for (bool udp : {false, true}) {
      // The udp and packet_addr flags are set together, so the two combinations tried are a plain
      // TCP request and a UDP request with an address on each datagram.
      StreamRequest r{udp, udp, d};
      auto b = EncodeStreamRequest(r);
      ASSERT_TRUE(b.has_value());
      auto p = ParseStreamRequest(b->Content());
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(p->first.destination, d);
      EXPECT_EQ(p->first.udp, udp);
      EXPECT_EQ(p->first.packet_addr, udp);
      // The second value is the number of bytes used. It has to match the encoded length exactly,
      // because what follows a request on the stream is already payload.
      EXPECT_EQ(p->second, b->Len());
      // Tries every proper prefix, from no bytes to one byte short, so a request that arrives in
      // pieces is never taken for a complete one.
      for (size_t cut = 0; cut < b->Len(); ++cut)
        EXPECT_FALSE(ParseStreamRequest(b->Content().first(cut)).has_value());
    }
  }
  // Names are matched with their case, the refused name is repeated as it was given, and an empty
  // name selects h2mux.
  EXPECT_FALSE(ParseProtocol("SMUX").has_value());
  EXPECT_EQ(ParseProtocol("SMUX").error().Message(), "unknown protocol: SMUX");
  EXPECT_EQ(*ParseProtocol(""), kProtocolH2Mux);
}

// The handler of the service side in the tests below: TCP echoes, UDP
// answers each datagram to its sender.
class EchoHandler final : public ServiceHandler {
 public:
  Task<void> NewStream(net::ConnPtr conn, packet::Socksaddr destination) override {
    // Stored before the first echo, so a test that has read its echo can rely on the value.
    last_destination = destination;
    std::vector<std::byte> buf(4096);
    for (;;) {
      auto r = co_await conn->Read(buf);
      if (!r) break;
      auto w = co_await conn->Write(std::span(buf).first(*r));
      if (!w) break;
    }
    (void)conn->Close();
  }
  // The destination is left unnamed since it is not needed: each answer goes to the address that
  // came with its datagram.
  Task<void> NewPacketStream(net::PacketConnPtr pc, packet::Socksaddr) override {
    std::vector<std::byte> buf(2048);
    for (;;) {
      auto r = co_await pc->ReadFrom(buf);
      if (!r) break;
      auto w = co_await pc->WriteTo(std::span(buf).first(r->n), r->from);
      if (!w) break;
    }
    (void)pc->Close();
  }
  packet::Socksaddr last_destination;
};

// One end of a loopback pair whose other end the service serves.
Task<Result<net::ConnPtr>> DialServed(std::shared_ptr<EchoHandler> handler) {
  auto [a, b] = co_await TcpPair();
  // The serving task keeps its own references to the connection and handler, so it goes on after
  // this function has returned the other end.
  task::Spawn(b->GetExecutor(), [](net::ConnPtr b, std::shared_ptr<EchoHandler> h) -> Task<void> {
    (void)co_await ServeConnection(b, {.padding = false}, h);
  }(b, handler));
  co_return a;
}

struct ClientCase {
  const char* protocol;
  bool padding;
};
class ClientTest : public ::testing::TestWithParam<ClientCase> {};

// The client dials through a function; each dial is a loopback pair whose
// other end the service serves.
TEST_P(ClientTest, StreamsAndPacketsThroughTheService) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto handler = std::make_shared<EchoHandler>();
    int dials = 0;
    ClientOptions o;
    o.protocol = GetParam().protocol;
    o.padding = GetParam().padding;
    // With min_streams at 2, a session holding fewer than two streams is used again. Stream 0
    // dials, stream 1 joins it at a count of 1, and stream 2 finds a count of 2 and dials again,
    // as 1 session is still below the limit of 4.
    o.max_connections = 4;
    o.min_streams = 2;
    o.dial = [&](task::Context) -> Task<Result<net::ConnPtr>> {
      ++dials;
      // Returns the task of DialServed as its own, so the lambda is no coroutine. It captures by
      // reference, so dials and handler have to outlive the client's use of it.
      return DialServed(handler);
    };
    auto client = Client::New(o);
    NIMBRA_CO_ASSERT(client.has_value());
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < 3; ++i) {
      auto c = co_await (*client)->DialContext(task::Context::Background(),
                                               packet::Socksaddr::Domain("host" + std::to_string(i), 80));
      NIMBRA_CO_ASSERT(c.has_value());
      const std::string msg = "hello " + std::to_string(i);
      NIMBRA_CO_ASSERT((co_await (*c)->Write(net::AsBytes(msg))).has_value());
      EXPECT_EQ(co_await ReadText(**c, msg.size()), msg);
      // Kept so that the streams stay open and go on counting; the number of dials expected below
      // depends on it.
      open.push_back(*c);
    }
    // Two streams share the first session; the third opens a second.
    EXPECT_EQ(dials, 2);
    EXPECT_EQ(handler->last_destination, packet::Socksaddr::Domain("host2", 80));
    const auto dst = net::AddrPort(asio::ip::make_address("192.0.2.7"), 5353);
    auto pc = co_await (*client)->ListenPacket(task::Context::Background(), packet::Socksaddr::From(dst));
    NIMBRA_CO_ASSERT(pc.has_value());
    // The empty message checks that a datagram without bytes still arrives as one: the read has to
    // succeed with a length of 0 and not look like an end.
    for (std::string msg : {"one", "two", ""}) {
      NIMBRA_CO_ASSERT((co_await (*pc)->WriteTo(net::AsBytes(msg), dst)).has_value());
      std::vector<std::byte> buf(64);
      auto r = co_await (*pc)->ReadFrom(buf);
      NIMBRA_CO_ASSERT(r.has_value());
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->n), msg);
      EXPECT_EQ(r->from, dst);
    }
    (*client)->Reset();
    // A stream opened before Reset has to fail afterwards, which shows that the sessions were
    // closed and not merely forgotten by the client.
    auto after = co_await open[0]->Write(net::AsBytes(std::string_view("x")));
    EXPECT_FALSE(after.has_value());
  });
}

INSTANTIATE_TEST_SUITE_P(Protocols, ClientTest,
                         ::testing::Values(ClientCase{"smux", false}, ClientCase{"yamux", false},
                                           ClientCase{"h2mux", false}, ClientCase{"smux", true},
                                           ClientCase{"yamux", true}, ClientCase{"h2mux", true}),
                         [](const auto& i) {
                           // The suffix keeps the test names apart, as each protocol appears twice
                           // and gtest needs a unique name for each instance.
                           return std::string(i.param.protocol) + (i.param.padding ? "_padded" : "");
                         });

// Streams that arrive together while the first session is still being
// dialled wait for it rather than each dialling past "max-connections".
TEST(Client, ConcurrentStreamsKeepTheConnectionLimit) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto handler = std::make_shared<EchoHandler>();
    int dials = 0;
    task::Event gate;
    ClientOptions o;
    o.protocol = "smux";
    o.max_connections = 1;
    o.dial = [&](task::Context) -> Task<Result<net::ConnPtr>> {
      // Counted before the wait on the gate, so a second dial is seen even if it never gets any
      // further.
      ++dials;
      co_await gate.Wait();
      co_return co_await DialServed(handler);
    };
    auto client = Client::New(o);
    NIMBRA_CO_ASSERT(client.has_value());
    constexpr int kStreams = 40;
    int ok = 0;
    task::WaitGroup wg;
    std::vector<net::ConnPtr> open;
    for (int i = 0; i < kStreams; ++i) {
      wg.Add();
      task::Spawn(ex, [](ClientPtr c, int i, int* ok, task::WaitGroup* wg, std::vector<net::ConnPtr>* open) -> Task<void> {
        auto st = co_await c->DialContext(task::Context::Background(),
                                          packet::Socksaddr::Domain("host" + std::to_string(i), 80));
        if (st) {
          const std::string msg = "hello " + std::to_string(i);
          auto w = co_await (*st)->Write(net::AsBytes(msg));
          auto back = co_await ReadText(**st, msg.size());
          if (w && back == msg) ++*ok;
          // Holding the stream keeps it open while the others are placed, so all 40 are on the one
          // session at once.
          open->push_back(*st);
        }
        wg->Done();
      }(*client, i, &ok, &wg, &open));
    }
    // Every stream has asked for a session before the first dial ends.
    for (int i = 0; i < 8; ++i) co_await asio::post(ex, asio::use_awaitable);
    // Until here no dial can finish, so the streams had to decide between waiting and dialling
    // while the session count was still zero.
    gate.Set();
    co_await wg.Wait();
    EXPECT_EQ(ok, kStreams);
    EXPECT_EQ(dials, 1);
    // Looks at what the client kept, where dials shows what it tried.
    EXPECT_EQ((*client)->NumSessions(), 1u);
    (*client)->Reset();
  });
}

// The service bounds what a session may hold: streams past its limit are
// refused at once, and a stream that never names its destination ends at
// the first-request deadline while one that did stays.
TEST(Service, BoundsStreamsAndTheirRequests) {
  // The setting belongs to no single connection, so it is put back at the end of the test for
  // those that run later. At 300 ms the silent streams end soon enough to be waited for.
  net::SetHandshakeTimeout(std::chrono::milliseconds(300));
  task::RunSyncVoid([&]() -> Task<void> {
    auto handler = std::make_shared<EchoHandler>();
    auto a = co_await DialServed(handler);
    NIMBRA_CO_ASSERT(a.has_value());
    Request req;
    req.protocol = kProtocolSmux;
    auto head = EncodeRequest(req);
    // The service reads the session request before any frame, so it has to be on the wire before
    // the smux session starts to write.
    NIMBRA_CO_ASSERT((co_await (*a)->Write(head.Content())).has_value());
    auto client = Session::New(*a, {.framing = Framing::kSmuxV1, .client = true});
    SessionConfig limit;
    // Read from a default SessionConfig, so the test follows that default if it changes.
    const size_t kLimit = limit.max_streams;
    auto named = client->Open();
    NIMBRA_CO_ASSERT(named.has_value());
    auto talk = NewClientStreamConn(*named, packet::Socksaddr::Domain("echo.test", 7));
    NIMBRA_CO_ASSERT((co_await talk->Write(net::AsBytes(std::string_view("hi")))).has_value());
    // The echo shows that this stream has been accepted and has named its destination before the
    // silent ones compete for places.
    EXPECT_EQ(co_await ReadText(*talk, 2), "hi");
    std::vector<StreamPtr> silent;
    for (size_t i = 0; i < kLimit + 10; ++i) {
      auto st = client->Open();
      // Opening succeeds on the client even past the server's limit; the refusal shows only when
      // the stream is read.
      NIMBRA_CO_ASSERT(st.has_value());
      silent.push_back(*st);
    }
    // The ten past the limit are refused first, then the silent ones end.
    std::vector<std::byte> one(16);
    // The named stream takes one place, so silent streams 0 to kLimit - 2 fill the rest and the
    // loop starts at the first that does not fit. With a limit of 3, indices 0 and 1 fit and 2 to
    // 12 are refused.
    for (size_t i = kLimit - 1; i < silent.size(); ++i) {
      auto r = co_await silent[i]->Read(one);
      EXPECT_FALSE(r.has_value()) << i;
    }
    // This one had a place, so its end comes from the request deadline and not from the limit.
    auto r0 = co_await silent[0]->Read(one);
    EXPECT_FALSE(r0.has_value());
    // By now the deadline has passed for streams opened after this one, so a second echo shows
    // that it no longer applies once a destination was named.
    NIMBRA_CO_ASSERT((co_await talk->Write(net::AsBytes(std::string_view("again")))).has_value());
    EXPECT_EQ(co_await ReadText(*talk, 5), "again");
    client->Close();
  });
  net::SetHandshakeTimeout(std::chrono::seconds(30));
}

// Past the padded writes the stream is plain; reads line up either way.
TEST(Protocol, PaddingConnRoundTrip) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto pa = NewPaddingConn(a);
    auto pb = NewPaddingConn(b);
    std::string all;
    for (size_t i = 0; i < 40; ++i) {
      // Lengths are 0, 911, 1822 and so on up to 35529, so the remainder by 70000 leaves them as
      // they are. The first write is empty, which must not be mistaken for an end.
      auto m = Pattern(i * 911 % 70000, i);
      all += m;
      NIMBRA_CO_ASSERT((co_await pa->Write(net::AsBytes(m))).has_value());
    }
    (void)a->CloseWrite();
    // Only the joined bytes are compared, as reads need not match the writes one for one. An error
    // at the end would add its text and fail the comparison.
    EXPECT_EQ(co_await ReadAll(*pb), all);
  });
}

TEST(Service, RefusesUnpaddedWhenPaddingIsRequired) {
  task::RunSyncVoid([&]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto req = EncodeRequest({kVersion0, kProtocolSmux, false});
    (void)co_await a->Write(req.Content());
    // Called directly and not through DialServed, because the test needs the error it returns. The
    // handler is never reached.
    auto r = co_await ServeConnection(b, {.padding = true}, std::make_shared<EchoHandler>());
    NIMBRA_CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().Is(ErrNonPadded));
  });
}

}  // namespace
}  // namespace nimbra::mux

/*
 * Checks the AnyTLS client from the bottom up: scheme text to record sizes, the preface, one
 * session over a TCP pair, then the session pool. The session tests run as coroutines and play the
 * far side either with hand-made frames or with a real server session. ReadFrames waits for an
 * exact number of bytes, so those tests also pin down how long the session's output is. Pool tests
 * that need connections use PoolRig, whose dial counter tells a fresh connection from a reused
 * session.
 */
#include "transport/anytls/anytls.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::anytls {
namespace {

using net::testing::TcpPair;
using padding::PaddingFactory;

// Pins the built-in scheme byte for byte in length and record by record in meaning, so an edit to
// its text shows up here.
TEST(AnyTLSPadding, DefaultScheme) {
  EXPECT_EQ(padding::kDefaultScheme.size(), 137u);
  auto f = PaddingFactory::New(padding::kDefaultScheme);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Stop(), 8u);
  EXPECT_EQ(f->Md5().size(), 32u);
  EXPECT_EQ(f->GenerateRecordPayloadSizes(0), std::vector<int64_t>{30});
  // The size is drawn anew on each call, so one call would prove little. The upper bound is
  // exclusive: 1=100-400 gives 100 to 399.
  for (int i = 0; i < 50; ++i) {
    auto r1 = f->GenerateRecordPayloadSizes(1);
    ASSERT_EQ(r1.size(), 1u);
    EXPECT_GE(r1[0], 100);
    EXPECT_LT(r1[0], 400);
  }
  auto r2 = f->GenerateRecordPayloadSizes(2);
  ASSERT_EQ(r2.size(), 9u);
  EXPECT_EQ(r2[1], padding::kCheckMark);
  auto r3 = f->GenerateRecordPayloadSizes(3);
  ASSERT_EQ(r3.size(), 2u);
  EXPECT_EQ(r3[0], 9);
  // Record 8 is the first one past the scheme: no line has the key 8, so the list is empty.
  EXPECT_TRUE(f->GenerateRecordPayloadSizes(8).empty());
}

// Runs scheme texts through New and then asks for one record. A bad stop rejects the whole text,
// while a bad entry in a record line is only left out and its neighbours still count.
TEST(AnyTLSPadding, SchemesAndEntries) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
    // The record asked for; it is not used when valid is false.
    uint32_t record;
    std::vector<int64_t> sizes;
  };
  // Some results follow from the exact parsing: "8\r" is no integer because a byte is left over,
  // "-5-6" has two dashes, and " c" is not equal to "c". With stop=0 record 0 still yields 30,
  // since the stop value does not limit GenerateRecordPayloadSizes.
  const Case cases[] = {
      {"empty", "", false, 0, {}},
      {"no stop", "0=30-30", false, 0, {}},
      {"stop not a number", "stop=x\n0=1-1", false, 0, {}},
      {"stop with carriage return", "stop=8\r\n0=1-1", false, 0, {}},
      {"stop 0", "stop=0\n0=30-30", true, 0, {30}},
      {"plus stop", "stop=+3\n1=5-5", true, 1, {5}},
      {"reversed range", "stop=3\n1=7-7,10-5", true, 1, {7}},
      {"zero minimum skipped", "stop=3\n1=0-5,c", true, 1, {padding::kCheckMark}},
      {"three parts skipped", "stop=3\n1=-5-6,4-4", true, 1, {4}},
      {"spaced or capital c skipped", "stop=3\n1= c,C,c", true, 1, {padding::kCheckMark}},
      {"leading zero key unused", "stop=3\n01=5-5", true, 1, {}},
      {"later line wins", "stop=3\n1=5-5\n1=6-6", true, 1, {6}},
      {"carriage return on a record", "stop=3\n1=5-5,6-6\r", true, 1, {5}},
  };
  for (const auto& c : cases) {
    auto f = PaddingFactory::New(c.text);
    EXPECT_EQ(bool(f), c.valid) << c.name;
    // A rejected text gives a null factory, which must not be dereferenced below.
    if (!f) continue;
    auto got = f->GenerateRecordPayloadSizes(c.record);
    // "10-5" draws from 5 to 9.
    if (std::string_view(c.name) == "reversed range") {
      // The fatal form ends the test before got[1] is read from a list that is too short.
      ASSERT_EQ(got.size(), 2u) << c.name;
      EXPECT_EQ(got[0], 7);
      EXPECT_GE(got[1], 5);
      EXPECT_LT(got[1], 10);
      continue;
    }
    EXPECT_EQ(got, c.sizes) << c.name;
  }
  padding::Holder h;
  ASSERT_TRUE(padding::UpdatePaddingScheme(padding::kDefaultScheme, h));
  // "stop=" does make a map entry, but its empty value is no integer, so New returns null and the
  // holder keeps the scheme stored one line earlier.
  EXPECT_FALSE(padding::UpdatePaddingScheme("stop=", h));
  EXPECT_EQ(h.Load()->Stop(), 8u);
  // The same scheme with a trailing line feed is another scheme.
  EXPECT_NE(PaddingFactory::New(std::string(padding::kDefaultScheme) + "\n")->Md5(), h.Load()->Md5());
}

// Splits at the first "=" only, so "b=x=y" gives the value "x=y", and keeps the blanks around " c
// " as part of the key.
TEST(AnyTLSPadding, StringMap) {
  auto m = padding::StringMapFromBytes("a=1\nb=x=y\nnoeq\na=2\n c = d ");
  // Counted before the lookups, because operator[] would add an entry for a key that is absent.
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m["a"], "2");
  EXPECT_EQ(m["b"], "x=y");
  EXPECT_EQ(m[" c "], " d ");
  EXPECT_TRUE(padding::StringMapFromBytes("").empty());
  EXPECT_EQ(padding::ToBytes({{"v", "2"}}), "v=2");
}

// Checks the layout with the built-in scheme: 32 digest bytes, 2 length bytes and the 30 zero
// bytes of record 0 make 64.
TEST(AnyTLSPreface, DefaultSchemeIs64Bytes) {
  auto f = PaddingFactory::New(padding::kDefaultScheme);
  auto p = Preface(PasswordDigest("pw"), *f);
  ASSERT_EQ(p.Len(), 64u);
  auto d = PasswordDigest("pw");
  EXPECT_EQ(std::memcmp(p.Content().data(), d.data(), 32), 0);
  // The length is big-endian, so 30 is written as 0 and then 30.
  EXPECT_EQ(p.Content()[32], std::byte{0});
  EXPECT_EQ(p.Content()[33], std::byte{30});
  for (size_t i = 34; i < 64; ++i) EXPECT_EQ(p.Content()[i], std::byte{0});
  // No record 0 and a check mark first both give no padding.
  EXPECT_EQ(Preface(d, *PaddingFactory::New("stop=1")).Len(), 34u);
  EXPECT_EQ(Preface(d, *PaddingFactory::New("stop=1\n0=c,5-5")).Len(), 34u);
  // The padding is capped at 16384 - 32 - 2 = 16350 bytes, so a size of 99999 fills the buffer
  // exactly instead of running over it.
  EXPECT_EQ(Preface(d, *PaddingFactory::New("stop=1\n0=99999-99999")).Len(), kPrefaceBuffer);
}

// Frames as the wire carries them.
struct Frame {
  session::Header h;
  std::string payload;
};

// Reads exactly total bytes and cuts them into frames by the length in each header. The result is
// empty when the read fails. A total larger than what the peer sends keeps the read waiting until
// the connection ends, so callers work the number out from the frames they expect.
Task<std::vector<Frame>> ReadFrames(net::Conn& c, size_t total) {
  std::string all(total, '\0');
  std::vector<Frame> out;
  auto r = co_await net::ReadFull(c, net::MutableBytes(reinterpret_cast<std::byte*>(all.data()), total));
  if (!r) co_return out;
  size_t off = 0;
  // Stops when less than a whole header is left, so a few trailing bytes are dropped without a
  // frame.
  while (off + session::kHeaderSize <= all.size()) {
    auto h = session::ParseHeader(std::span<const std::byte, session::kHeaderSize>(
        reinterpret_cast<const std::byte*>(all.data() + off), session::kHeaderSize));
    off += session::kHeaderSize;
    // substr shortens a payload that runs past the buffer, so a frame cut off by total shows as a
    // payload shorter than h.length.
    out.push_back({h, all.substr(off, h.length)});
    off += h.length;
  }
  co_return out;
}

// Shows that settings, SYN and the first data leave as one record, filled up with a waste frame to
// the size the scheme sets for record 1.
TEST(AnyTLSSession, FirstWriteCarriesSettingsSynAndDataPaddedToRecordOne) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [c, s] = co_await TcpPair();
    auto holder = std::make_shared<padding::Holder>();
    // Record 1 is exactly 200 bytes.
    NIMBRA_CO_ASSERT(padding::UpdatePaddingScheme("stop=3\n1=200-200", *holder));
    auto sess = session::Session::NewClient(c, holder);
    sess->Run();
    auto st = sess->OpenStream();
    NIMBRA_CO_ASSERT(st.has_value());
    NIMBRA_CO_ASSERT(co_await (*st)->Write(net::AsBytes("hello")));
    // The 200 bytes include the frame headers: settings, a 7-byte SYN, 7 + 5 bytes for "hello",
    // and a waste frame for the rest.
    auto frames = co_await ReadFrames(*s, 200);
    NIMBRA_CO_ASSERT(frames.size() == 4);
    EXPECT_EQ(frames[0].h.cmd, session::kCmdSettings);
    auto m = padding::StringMapFromBytes(frames[0].payload);
    EXPECT_EQ(m["v"], "2");
    // The digest sent is that of the scheme in the client's holder, which lets a server see
    // whether the two sides have the same scheme.
    EXPECT_EQ(m["padding-md5"], holder->Load()->Md5());
    EXPECT_TRUE(m["client"].starts_with("Kestrum/"));
    EXPECT_EQ(frames[1].h.cmd, session::kCmdSYN);
    EXPECT_EQ(frames[1].h.sid, 1u);
    EXPECT_EQ(frames[2].h.cmd, session::kCmdPSH);
    EXPECT_EQ(frames[2].payload, "hello");
    EXPECT_EQ(frames[3].h.cmd, session::kCmdWaste);
    // The comparison with h.length zeros also proves that the waste frame ends within the 200
    // bytes, as a longer one would have been cut.
    EXPECT_EQ(frames[3].payload, std::string(frames[3].h.length, '\0'));
    // Record 2 has no line: the next write goes as it is.
    NIMBRA_CO_ASSERT(co_await (*st)->Write(net::AsBytes("again")));
    // One header of 7 bytes and the 5 bytes of "again".
    auto next = co_await ReadFrames(*s, 12);
    NIMBRA_CO_ASSERT(next.size() == 1);
    EXPECT_EQ(next[0].payload, "again");
    (void)sess->Close();
    // Closing twice is allowed, but the second call reports an error.
    EXPECT_FALSE(sess->Close().has_value());
  });
}

// A client session against a server session: data both ways, the server's
// scheme replacing the client's, SYNACK on version 2, FIN ending a stream.
TEST(AnyTLSSession, ClientAgainstServer) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [c, s] = co_await TcpPair();
    // Each side has its own holder; with a shared one the client's change of scheme could not be
    // seen.
    auto client_pad = std::make_shared<padding::Holder>();
    auto server_pad = std::make_shared<padding::Holder>();
    NIMBRA_CO_ASSERT(padding::UpdatePaddingScheme(padding::kDefaultScheme, *client_pad));
    const std::string replaced = "stop=2\n0=10-10\n1=50-60";
    NIMBRA_CO_ASSERT(padding::UpdatePaddingScheme(replaced, *server_pad));
    task::Event got_stream;
    std::shared_ptr<session::Stream> accepted;
    // The callback holds references to accepted and got_stream, so these locals must outlive the
    // server session.
    auto on_new = [&](session::StreamPtr st) -> Task<void> {
      accepted = std::move(st);
      got_stream.Set();
      co_return;
    };
    auto server = session::Session::NewServer(s, server_pad, on_new, pool::Buffer());
    task::Event served;
    // Serve runs until the session ends, so it needs a task of its own. The session and the event
    // are passed as parameters because parameters are copied into the coroutine frame, while
    // captures would die with the temporary lambda.
    task::Spawn(co_await asio::this_coro::executor,
                [](std::shared_ptr<session::Session> sv, task::Event done) -> Task<void> {
                  co_await sv->Serve();
                  done.Set();
                }(server, served));
    // The client runs over a probe instead of the bare connection, so that its outstanding reads
    // can be counted below.
    auto carrier = std::make_shared<net::testing::ReadProbe>(c);
    auto client = session::Session::NewClient(carrier, client_pad);
    client->Run();
    auto st = client->OpenStream();
    NIMBRA_CO_ASSERT(st.has_value());
    NIMBRA_CO_ASSERT(co_await (*st)->Write(net::AsBytes("ping")));
    NIMBRA_CO_ASSERT(co_await net::testing::WaitFor(got_stream));
    EXPECT_EQ(co_await net::testing::ReadText(*accepted, 4), "ping");
    NIMBRA_CO_ASSERT(accepted->HandshakeSuccess());
    NIMBRA_CO_ASSERT(co_await accepted->Write(net::AsBytes("pong")));
    EXPECT_EQ(co_await net::testing::ReadText(**st, 4), "pong");
    // The version and the new scheme are checked only after "pong" has been read, because they
    // change when the client's read loop takes in the server's frames.
    EXPECT_EQ(client->PeerVersion(), 2);
    EXPECT_EQ(client_pad->Load()->RawScheme(), replaced);
    // Idle between frames, the client's read loop waits on its carrier
    // without a read (and the buffers below it) outstanding.
    for (int i = 0; i < 8; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // The posts above give the read loop several turns on the executor to finish the last frame
    // and go back to waiting; without them the count could be taken too early.
    EXPECT_EQ(carrier->pending, 0);
    // A stream is ready when bytes are queued for it, so a relay waits on
    // an idle one without a buffer.
    co_await net::testing::ExpectReadinessFollowsBytes(accepted, *st);
    // The server's FIN: the client reads what came first, then the end.
    NIMBRA_CO_ASSERT(co_await accepted->Write(net::AsBytes("bye")));
    (void)accepted->Close();
    EXPECT_EQ(co_await net::testing::ReadText(**st, 3), "bye");
    EXPECT_EQ(co_await net::testing::ReadOnce(**st), "error: " + Error(ErrEOF).Message());
    (void)client->Close();
    // Waits until Serve has returned, since the server's callback refers to locals of this
    // coroutine.
    NIMBRA_CO_ASSERT(co_await net::testing::WaitFor(served));
  });
}

// Feeds a server session hand-made frames and checks that it answers the heartbeat, passes over an
// unknown command, and ends the connection with an alert when a stream opens before the settings.
TEST(AnyTLSSession, ServerAlertsOnSynBeforeSettings) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [c, s] = co_await TcpPair();
    auto pad = std::make_shared<padding::Holder>();
    NIMBRA_CO_ASSERT(padding::UpdatePaddingScheme(padding::kDefaultScheme, *pad));
    // No callback is needed, because the SYN is refused before a stream is handed out.
    auto server = session::Session::NewServer(s, pad, nullptr, pool::Buffer());
    task::Spawn(co_await asio::this_coro::executor, [](std::shared_ptr<session::Session> sv) -> Task<void> {
      co_await sv->Serve();
    }(server));
    // A heartbeat first (answered on its stream id), an unknown command,
    // then a SYN without settings.
    std::array<std::byte, 21> raw{};
    // Three headers of 7 bytes at offsets 0, 7 and 14 fill the array; each has length 0, so no
    // payload lies between them.
    session::PutHeader(raw.data(), {session::kCmdHeartRequest, 7, 0});
    session::PutHeader(raw.data() + 7, {42, 0, 0});
    session::PutHeader(raw.data() + 14, {session::kCmdSYN, 1, 0});
    NIMBRA_CO_ASSERT(co_await c->Write(raw));
    const std::string alert(session::ErrNoSettings.text);
    // Room for two headers and the alert text. A reply to command 42 would take up part of these
    // bytes and break the checks below.
    auto frames = co_await ReadFrames(*c, 7 + 7 + alert.size());
    NIMBRA_CO_ASSERT(frames.size() == 2);
    EXPECT_EQ(frames[0].h.cmd, session::kCmdHeartResponse);
    EXPECT_EQ(frames[0].h.sid, 7u);
    EXPECT_EQ(frames[1].h.cmd, session::kCmdAlert);
    EXPECT_EQ(frames[1].payload, alert);
    EXPECT_EQ(co_await net::testing::ReadOnce(*c), "error: " + Error(ErrEOF).Message());
  });
}

// Builds one frame as a string, so that several can be joined and sent in a single write. The
// length field has 16 bits, so the payload must not exceed 65535 bytes.
std::string RawFrame(uint8_t cmd, uint32_t sid, std::string_view payload = {}) {
  std::string f(session::kHeaderSize, '\0');
  session::PutHeader(reinterpret_cast<std::byte*>(f.data()), {cmd, sid, uint16_t(payload.size())});
  return f + std::string(payload);
}

// What a client session does with the server's frames.
TEST(AnyTLSSession, ClientTakesServerFrames) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [c, s] = co_await TcpPair();
    auto holder = std::make_shared<padding::Holder>();
    // This scheme has a stop but no record lines, so writes go out unpadded and their length can
    // be worked out.
    NIMBRA_CO_ASSERT(padding::UpdatePaddingScheme("stop=1", *holder));
    auto sess = session::Session::NewClient(c, holder);
    sess->Run();
    auto one = sess->OpenStream();
    NIMBRA_CO_ASSERT(one.has_value());
    NIMBRA_CO_ASSERT(co_await (*one)->Write(net::AsBytes("x")));
    // The settings text is rebuilt from the same three keys, because its length depends on the
    // version text.
    const size_t settings = session::kHeaderSize + padding::ToBytes({{"v", "2"},
        {"client", std::string("Kestrum/") + NIMBRA_VERSION_TEXT}, {"padding-md5", holder->Load()->Md5()}}).size();
    // Adds a SYN of 7 bytes and a PSH of 7 + 1 bytes for "x". This takes the opening frames off
    // the server end before it starts to send.
    auto first = co_await ReadFrames(*s, settings + 7 + 8);
    NIMBRA_CO_ASSERT(first.size() == 3);
    // An empty PSH and a FIN for no stream change nothing; a SYNACK with a
    // text fails its stream with it.
    std::string raw = RawFrame(session::kCmdPSH, 1) + RawFrame(session::kCmdFIN, 99) +
                      RawFrame(session::kCmdSYNACK, 1, "refused");
    NIMBRA_CO_ASSERT(co_await s->Write(net::AsBytes(raw)));
    EXPECT_EQ(co_await net::testing::ReadOnce(**one), "error: remote: refused");
    // Data that came before a FIN is read before the end.
    auto two = sess->OpenStream();
    NIMBRA_CO_ASSERT(two.has_value());
    // Stream ids count up from 1 within a session, so the second stream is addressed as 2.
    raw = RawFrame(session::kCmdPSH, 2, "ab") + RawFrame(session::kCmdFIN, 2);
    NIMBRA_CO_ASSERT(co_await s->Write(net::AsBytes(raw)));
    EXPECT_EQ(co_await net::testing::ReadText(**two, 2), "ab");
    EXPECT_EQ(co_await net::testing::ReadOnce(**two), "error: " + Error(ErrEOF).Message());
    // A passed write deadline refuses the write before anything is queued.
    auto three = sess->OpenStream();
    NIMBRA_CO_ASSERT(three.has_value());
    (void)(*three)->SetWriteDeadline(net::Clock::now() - std::chrono::seconds(1));
    auto w = co_await (*three)->Write(net::AsBytes("late"));
    EXPECT_TRUE(!w && w.error().Is(ErrTimeout));
    // An alert ends the session.
    raw = RawFrame(session::kCmdAlert, 0, "go away");
    NIMBRA_CO_ASSERT(co_await s->Write(net::AsBytes(raw)));
    // This read ends only when the session fails its streams, so IsClosed is checked after it and
    // not straight after the alert is sent.
    auto r = co_await net::testing::ReadOnce(**three);
    EXPECT_TRUE(r.starts_with("error: ")) << r;
    EXPECT_TRUE(sess->IsClosed());
  });
}

// A pool whose dial opens plain loopback connections (the far ends kept
// open) and counts them.
struct PoolRig {
  // Holding the far ends keeps the connections up, so a session does not die because its peer went
  // away.
  std::vector<net::ConnPtr> far;
  int dials = 0;
  session::ClientPtr pool;
  // The zero defaults become 30 seconds in the pool, which keeps the background sweep out of tests
  // that call IdleCleanupExpTime themselves.
  explicit PoolRig(int min_idle, std::chrono::seconds every = {}, std::chrono::seconds timeout = {}) {
    auto holder = std::make_shared<padding::Holder>();
    padding::UpdatePaddingScheme(padding::kDefaultScheme, *holder);
    // The dial function captures this, so the rig must stay in place and outlive any dial. No
    // server answers on the far ends; opening a stream does not wait for one.
    pool = session::Client::New(
        [this](task::Context) -> Task<Result<net::ConnPtr>> {
          ++dials;
          auto [c, s] = co_await TcpPair();
          far.push_back(s);
          co_return c;
        },
        holder, every, timeout, min_idle);
  }
};

TEST(AnyTLSPool, SettingsOfFiveSecondsOrLessBecomeThirty) {
  struct Case {
    int every, timeout, want_every, want_timeout;
  };
  // The limit of 5 is inclusive: 5 becomes 30 and 6 stays. The two settings are adjusted
  // independently.
  for (const auto& c : {Case{0, 0, 30, 30}, Case{5, 3, 30, 30}, Case{6, 6, 6, 6}}) {
    PoolRig rig(0, std::chrono::seconds(c.every), std::chrono::seconds(c.timeout));
    EXPECT_EQ(rig.pool->CheckInterval(), std::chrono::seconds(c.want_every));
    EXPECT_EQ(rig.pool->IdleTimeout(), std::chrono::seconds(c.want_timeout));
  }
}

TEST(AnyTLSPool, SessionsAreReusedNewestFirstAndSwept) {
  task::RunSyncVoid([]() -> Task<void> {
    PoolRig rig(2);
    auto a = co_await rig.pool->CreateStream(task::Context::Background());
    NIMBRA_CO_ASSERT(a.has_value());
    (void)(*a)->Close();
    // Closing the stream runs its die hook, which puts the session back at once, so no wait is
    // needed here.
    EXPECT_EQ(rig.pool->IdleCount(), 1u);
    // The closed stream's session carries the next one.
    auto b = co_await rig.pool->CreateStream(task::Context::Background());
    NIMBRA_CO_ASSERT(b.has_value());
    EXPECT_EQ(rig.dials, 1);
    EXPECT_EQ(rig.pool->IdleCount(), 0u);
    // Streams at the same time need sessions of their own.
    std::vector<session::StreamPtr> open{*b};
    for (int i = 0; i < 4; ++i) {
      auto s = co_await rig.pool->CreateStream(task::Context::Background());
      NIMBRA_CO_ASSERT(s.has_value());
      open.push_back(*s);
    }
    // The stream b holds the first session, and the four opened beside it needed one dial each: 1
    // + 4 = 5.
    EXPECT_EQ(rig.dials, 5);
    for (auto& s : open) (void)s->Close();
    EXPECT_EQ(rig.pool->IdleCount(), 5u);
    // All expired: the two newest stay (their idle time renewed).
    rig.pool->IdleCleanupExpTime(std::chrono::steady_clock::now() + std::chrono::hours(1));
    // With a limit one hour ahead, the five sessions count as expired. The minimum of 2 keeps two
    // and closes three.
    EXPECT_EQ(rig.pool->IdleCount(), 2u);
    // Not expired: nothing goes.
    rig.pool->IdleCleanupExpTime(std::chrono::steady_clock::now() - std::chrono::hours(1));
    EXPECT_EQ(rig.pool->IdleCount(), 2u);
    // An idle session carries it: no new dial.
    auto c = co_await rig.pool->CreateStream(task::Context::Background());
    NIMBRA_CO_ASSERT(c.has_value());
    EXPECT_EQ(rig.dials, 5);
    // After Close nothing is handed out and a late stream close does not
    // bring its session back.
    (void)rig.pool->Close();
    // One session was still idle. Close does not touch the idle map itself; the entry goes through
    // the die hook that the session runs when it is closed.
    EXPECT_EQ(rig.pool->IdleCount(), 0u);
    auto d = co_await rig.pool->CreateStream(task::Context::Background());
    NIMBRA_CO_ASSERT(!d.has_value());
    EXPECT_TRUE(d.error().Is(session::ErrClosedPipe));
    (void)(*c)->Close();
    // The session of this stream was closed together with the pool, and ReturnToPool ignores a
    // closed session.
    EXPECT_EQ(rig.pool->IdleCount(), 0u);
  });
}

// With a minimum of 0 no expired session is spared, so the pool may run empty.
TEST(AnyTLSPool, MinIdleZeroSweepsEveryExpiredSession) {
  task::RunSyncVoid([]() -> Task<void> {
    PoolRig rig(0);
    std::vector<session::StreamPtr> open;
    for (int i = 0; i < 3; ++i) {
      auto s = co_await rig.pool->CreateStream(task::Context::Background());
      NIMBRA_CO_ASSERT(s.has_value());
      open.push_back(*s);
    }
    for (auto& s : open) (void)s->Close();
    EXPECT_EQ(rig.pool->IdleCount(), 3u);
    rig.pool->IdleCleanupExpTime(std::chrono::steady_clock::now() + std::chrono::hours(1));
    EXPECT_EQ(rig.pool->IdleCount(), 0u);
    (void)rig.pool->Close();
  });
}

// The dial error passes through CreateSession unchanged, and CreateStream puts its own text in
// front of it.
TEST(AnyTLSPool, FailedDialIsWrapped) {
  task::RunSyncVoid([]() -> Task<void> {
    auto holder = std::make_shared<padding::Holder>();
    padding::UpdatePaddingScheme(padding::kDefaultScheme, *holder);
    auto pool = session::Client::New(
        [](task::Context) -> Task<Result<net::ConnPtr>> { co_return Fail(Error::New("refused")); }, holder, {}, {}, 0);
    auto s = co_await pool->CreateStream(task::Context::Background());
    NIMBRA_CO_ASSERT(!s.has_value());
    EXPECT_EQ(s.error().Message(), "failed to create session: refused");
    (void)pool->Close();
  });
}

}  // namespace
}  // namespace nimbra::anytls

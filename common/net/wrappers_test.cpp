/*
 * Checks the buffering, caching, early-response, owner-keeping and packet-binding layers against
 * real loopback sockets, and a custom address by itself. In the stream tests `a` is the far end
 * that feeds or drains the socket, while `b` is the end that gets wrapped. Each of those bodies
 * runs as a coroutine, so a check that must stop the test uses NIMBRA_CO_ASSERT, which leaves
 * through co_return. Besides the bytes, the tests pin down when a layer reports that its reader
 * may be replaced, since doing so too early would lose held data or a kept error.
 */
#include "common/net/wrappers.h"

#include <gtest/gtest.h>

#include "common/net/bufconn.h"
#include "common/net/test_util.h"
#include "common/task/spawn.h"

namespace nimbra::net {
namespace {

using testing::ReadOnce;
using testing::ReadText;
using testing::TcpPair;

std::string Text(ConstBytes b) { return std::string(AsText(b)); }

TEST(BufferedConn, PeekThenReadAndPeekedFlag) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto bc = NewBufferedConn(b);
    EXPECT_FALSE(bc->Peeked());
    (void)co_await a->Write(AsBytes("hello world"));
    auto p = co_await bc->Peek(5);
    EXPECT_FALSE(p.err);
    EXPECT_EQ(Text(p.bytes), "hello");
    EXPECT_TRUE(bc->Peeked());
    EXPECT_FALSE(bc->ReaderReplaceable());
    // Wrapping again keeps the same object and its buffered bytes.
    EXPECT_EQ(NewBufferedConn(bc), bc);
    EXPECT_EQ(co_await ReadText(*bc, 5), "hello");
    auto c = co_await bc->ReadByte();
    EXPECT_EQ(static_cast<char>(*c), ' ');
    EXPECT_TRUE(bc->UnreadByte().has_value());
    EXPECT_FALSE(bc->UnreadByte().has_value());  // only the last byte goes back
    // The space put back by UnreadByte comes first, so these 6 bytes are the returned one plus the
    // 5 of "world".
    EXPECT_EQ(co_await ReadText(*bc, 6), " world");
    // Draining the buffer does not clear the flag; it stays set until ResetPeeked.
    EXPECT_TRUE(bc->Peeked());
    bc->ResetPeeked();
    EXPECT_FALSE(bc->Peeked());
    EXPECT_TRUE(bc->ReaderReplaceable());
  });
}

TEST(BufferedConn, PeekBeyondBufferFailsWithWhatFits) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto bc = NewBufferedConn(b);
    std::string big(5000, 'z');
    (void)co_await a->Write(AsBytes(big));
    // Asks for more than the buffer can hold, so the peek reports ErrBufferFull along with a full
    // buffer of kSize bytes.
    auto p = co_await bc->Peek(5000);
    NIMBRA_CO_ASSERT(p.err.has_value());
    EXPECT_TRUE(p.err->Is(ErrBufferFull));
    EXPECT_EQ(p.bytes.size(), BufferedConn::kSize);
    // A peek cut short by end of stream returns what came, with the error.
    (void)a->CloseWrite();
    // The failed peek consumed nothing: all 5000 bytes still arrive in order, first those buffered
    // and then those left in the socket.
    std::string rest = co_await ReadText(*bc, 5000);
    EXPECT_EQ(rest, big);
    // The stream is drained and its write side closed, so nothing is left to return beside ErrEOF.
    auto q = co_await bc->Peek(3);
    EXPECT_TRUE(q.err && q.err->Is(ErrEOF));
    EXPECT_TRUE(q.bytes.empty());
  });
}

TEST(BufferedConn, ReadCachedHandsBytesOverOnce) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto bc = NewBufferedConn(b);
    (void)co_await a->Write(AsBytes("0123456789"));
    auto p = co_await bc->Peek(10);
    EXPECT_EQ(p.bytes.size(), 10u);
    auto cached = bc->ReadCached();
    NIMBRA_CO_ASSERT(cached.has_value());
    EXPECT_EQ(Text(cached->Content()), "0123456789");
    // The storage goes with the bytes, so a relay that never reads through
    // this layer again does not leave a pooled buffer behind on it.
    EXPECT_TRUE(cached->Managed());
    EXPECT_TRUE(bc->ReaderReplaceable());
    // A second call yields nothing, because the first one took the bytes away; returning them
    // twice would duplicate data in the stream.
    EXPECT_FALSE(bc->ReadCached().has_value());
    (void)co_await a->Write(AsBytes("next"));
    EXPECT_EQ(co_await ReadOnce(*bc), "next");
    bc.reset();  // the handed-over bytes outlive later reads and the layer
    EXPECT_EQ(Text(cached->Content()), "0123456789");
  });
}

TEST(BufferedConn, WarpWithReadAheadBytes) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    // With no read-ahead bytes there is nothing to replay, so the connection comes back without a
    // new layer.
    EXPECT_EQ(WarpConnWithBioReader(b, {}), b);
    auto w = WarpConnWithBioReader(b, AsBytes("abc"));
    auto* bc = dynamic_cast<BufferedConn*>(w.get());
    NIMBRA_CO_ASSERT(bc != nullptr);
    EXPECT_TRUE(bc->Peeked());
    EXPECT_FALSE(w->ReaderReplaceable());
    (void)co_await a->Write(AsBytes("def"));
    // This read spans both sources: "abc" from the read-ahead bytes, then "def" from the socket.
    // Only after that is the reader replaceable.
    EXPECT_EQ(co_await ReadText(*w, 6), "abcdef");
    EXPECT_TRUE(w->ReaderReplaceable());
    // Its own buffered bytes give back the same connection.
    auto own = NewBufferedConn(b);
    (void)co_await a->Write(AsBytes("xyz"));
    auto p = co_await own->Peek(3);
    // p.bytes is a view into own's buffer, still unread there; adding another layer for it would
    // deliver "xyz" twice.
    EXPECT_EQ(WarpConnWithBioReader(own, p.bytes), own);
  });
}

TEST(CachedConn, CachedBytesComeFirstAndOnce) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto cc = NewCachedConn(b, AsBytes("xyz"));
    EXPECT_FALSE(cc->ReaderReplaceable());
    EXPECT_EQ(co_await ReadOnce(*cc, 2), "xy");
    // One byte remains, so the read comes back short with "z" instead of waiting for the socket,
    // where nothing has been sent yet.
    EXPECT_EQ(co_await ReadOnce(*cc, 2), "z");
    EXPECT_TRUE(cc->ReaderReplaceable());
    (void)co_await a->Write(AsBytes("own"));
    EXPECT_EQ(co_await ReadOnce(*cc), "own");

    auto cc2 = NewCachedConn(b, AsBytes("abc"));
    auto cached = cc2->ReadCached();
    NIMBRA_CO_ASSERT(cached.has_value());
    EXPECT_EQ(Text(cached->Content()), "abc");
    // ReadCached moved the buffer out, which leaves the layer empty.
    EXPECT_FALSE(cc2->ReadCached().has_value());
  });
}

// Shared by pointer between the test body and the response step, so the count can be checked after
// the step's coroutine has ended.
struct StepLog {
  int runs = 0;
  size_t peer_had = 0;
};

// Stands in for reading a server's answer: it consumes exactly 2 bytes and leaves what follows for
// the caller. The connection and log are taken by value so that the coroutine frame owns them
// while it is suspended.
Task<Result<>> ReadAnswer(ConnPtr c, std::shared_ptr<StepLog> log, bool fail) {
  ++log->runs;
  std::byte hdr[2];
  auto r = co_await ReadFull(*c, hdr);
  if (!r) co_return r;
  if (fail) co_return Fail(Error::New("bad answer"));
  co_return Ok();
}

// Counts successful calls only. Both pointers are by value because a spawned call may outlive the
// expression that started it.
Task<void> CallResponse(std::shared_ptr<EarlyConn> e, std::shared_ptr<int> ok) {
  auto r = co_await e->Response();
  if (r) ++*ok;
}

TEST(EarlyConn, WritesGoFirstAndTheStepRunsOnce) {
  task::RunSyncVoid([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [a, b] = co_await TcpPair();
    auto log = std::make_shared<StepLog>();
    // The step reads from `b`, not from the early connection: a read there would call Response()
    // again and wait for the very run it is part of.
    auto e = NewEarlyConn(b, [b = b, log] { return ReadAnswer(b, log, false); });
    EXPECT_TRUE(e->ReaderPossiblyReplaceable());
    (void)co_await e->Write(AsBytes("req"));
    // Writing does not start the step; only Response(), called directly or by a read, does.
    EXPECT_EQ(log->runs, 0);
    EXPECT_EQ(co_await ReadText(*a, 3), "req");
    auto ok = std::make_shared<int>(0);
    // These two calls and the read below all need the step, so up to three callers meet on one
    // run.
    task::Spawn(ex, CallResponse(e, ok));
    task::Spawn(ex, CallResponse(e, ok));
    (void)co_await a->Write(AsBytes("OKpayload"));
    // Of the 9 bytes sent, the step takes "OK" and the remaining 7 reach the reader.
    EXPECT_EQ(co_await ReadText(*e, 7), "payload");
    EXPECT_EQ(log->runs, 1);
    EXPECT_EQ(*ok, 2);
    EXPECT_TRUE(e->ReaderReplaceable());
    EXPECT_FALSE(e->ReaderPossiblyReplaceable());
  });
}

TEST(EarlyConn, FailedStepFailsEveryRead) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto log = std::make_shared<StepLog>();
    auto e = NewEarlyConn(b, [b = b, log] { return ReadAnswer(b, log, true); });
    (void)co_await a->Write(AsBytes("NOmore"));
    EXPECT_EQ(co_await ReadOnce(*e), "error: bad answer");
    // The second read gets the kept error without running the step again, so "more" stays unread
    // in the socket.
    EXPECT_EQ(co_await ReadOnce(*e), "error: bad answer");
    EXPECT_EQ(log->runs, 1);
    // A failed step keeps the layer in place for reading; skipping it would expose the raw stream
    // and hide the error.
    EXPECT_FALSE(e->ReaderReplaceable());
    auto w = co_await e->Write(AsBytes("still"));
    EXPECT_TRUE(w.has_value());
  });
}

TEST(RefConn, KeepsItsOwnerAlive) {
  task::RunSyncVoid([]() -> Task<void> {
    auto [a, b] = co_await TcpPair();
    auto owner = std::make_shared<int>(7);
    std::weak_ptr<int> weak = owner;
    // Moving the owner in leaves the wrapper with the sole strong reference, so the weak pointer
    // tells exactly when it lets go.
    auto rc = NewRefConn(b, std::move(owner));
    (void)co_await a->Write(AsBytes("x"));
    EXPECT_EQ(co_await ReadOnce(*rc), "x");
    EXPECT_FALSE(weak.expired());
    // The finished read has already dropped its temporary reference, so destroying the wrapper
    // frees the owner.
    rc.reset();
    EXPECT_TRUE(weak.expired());
  });
}

// A packet connection that reports no local address.
class NoAddrPacketConn final : public PacketConn {
 public:
  explicit NoAddrPacketConn(PacketConnPtr pc) : pc_(std::move(pc)) {}
  Executor GetExecutor() const override { return pc_->GetExecutor(); }
  Task<Result<ReadFromResult>> ReadFrom(MutableBytes b) override { return pc_->ReadFrom(b); }
  Task<Result<size_t>> WriteTo(ConstBytes b, const AddrPort& to) override { return pc_->WriteTo(b, to); }
  Result<> Close() override { return pc_->Close(); }
  // The empty address is what sends BindPacketConn::LocalAddr to its fallback.
  Addr LocalAddr() const override { return {}; }
  Result<> SetReadDeadline(TimePoint t) override { return pc_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(TimePoint t) override { return pc_->SetWriteDeadline(t); }

 private:
  PacketConnPtr pc_;
};

TEST(BindPacketConn, StreamOverOnePeer) {
  task::RunSyncVoid([]() -> Task<void> {
    auto x = co_await testing::UdpLoopback();
    auto y = co_await testing::UdpLoopback();
    auto bound = NewBindPacketConn(x, y->LocalAddr().ip);
    EXPECT_EQ(bound->RemoteAddr().String(), y->LocalAddr().String());
    EXPECT_EQ(bound->LocalAddr().String(), x->LocalAddr().String());
    (void)co_await bound->Write(AsBytes("ping"));
    std::byte buf[16];
    auto got = co_await y->ReadFrom(buf);
    EXPECT_EQ(Text(ConstBytes(buf, got->n)), "ping");
    // Datagrams from any sender are read, cut to the area.
    (void)co_await y->WriteTo(AsBytes("pong-long"), x->LocalAddr().ip);
    // The area is 4 bytes, so the 9-byte datagram yields just "pong".
    EXPECT_EQ(co_await ReadOnce(*bound, 4), "pong");

    // Shares socket x with the first binding; only the reported local address differs.
    auto anon = NewBindPacketConn(std::make_shared<NoAddrPacketConn>(x), y->LocalAddr().ip);
    EXPECT_EQ(anon->LocalAddr().String(), "0.0.0.0:0");
    EXPECT_EQ(anon->LocalAddr().Network(), "udp");
  });
}

// The network name and text are the ones given, while ip still comes from the raw address, so the
// two may disagree.
TEST(CustomAddr, ReportsItsOwnNetworkAndText) {
  auto raw = Addr::Tcp(*AddrPort::Parse("127.0.0.1:80"));
  auto a = NewCustomAddr("ws", "example.test:443", raw);
  EXPECT_EQ(a.Network(), "ws");
  EXPECT_EQ(a.String(), "example.test:443");
  EXPECT_EQ(a.ip, raw.ip);
}

}  // namespace
}  // namespace nimbra::net

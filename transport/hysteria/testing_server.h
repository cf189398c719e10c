// A first-generation Hysteria server for the tests, written from the wire
// format on our QUIC listener: it checks the hello's auth, answers TCP
// requests by echoing (prefixed with the host:port asked for) or refusing
// ("refuse.test"), and echoes UDP messages from the address they were sent
// to, fragmenting replies as the client does. It records what it saw.
#pragma once

#include <sodium.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/hysteria/protocol.h"
#include "transport/quic/connection.h"
#include "transport/quic/testing_peer.h"

namespace nimbra::hysteria::testing {

// Shared between the test and the server's coroutines. The server takes mu for the counter and the
// vectors, in short scopes that end before any co_await; the event is set without it.
struct Seen {
  std::mutex mu;
  int connections = 0;
  // Recorded before the comparison, so refused passwords are listed too.
  std::vector<std::string> auths;
  std::vector<UdpMessage> fragments;  // the fragmented datagrams (data not kept)
  std::vector<std::string> messages;  // whole UDP payloads received
  task::Event hello;                  // a hello has been read
};

struct ServerOptions {
  std::string auth = "secret";
  uint64_t send_bps = 1'000'000;
  uint64_t recv_bps = 2'000'000;
  std::string refusal = "wrong password";
  bool silent = false;  // reads the hello and never answers
  // When set, the hello is answered only once it is.
  std::optional<task::Event> answer;
  // Options are copied for each connection, but the copies point to this one record.
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
};

// The reverse of EncodeClientRequest: flag and host length in three bytes, then the host, then the
// port. A first byte other than 1 counts as TCP.
inline Task<Result<ClientRequest>> ReadClientRequest(net::Conn& c) {
  uint8_t head[3];
  auto r = co_await net::ReadFull(c, std::as_writable_bytes(std::span(head)));
  if (!r) co_return Fail(r.error());
  ClientRequest q;
  q.udp = head[0] == 1;
  // Big-endian length: bytes 00 0b give an 11-character host.
  q.host.assign(size_t{head[1]} << 8 | head[2], '\0');
  if (!q.host.empty()) {
    auto h = co_await net::ReadFull(c, std::as_writable_bytes(std::span(q.host)));
    if (!h) co_return Fail(h.error());
  }
  uint8_t port[2];
  auto p = co_await net::ReadFull(c, std::as_writable_bytes(std::span(port)));
  if (!p) co_return Fail(p.error());
  q.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  co_return q;
}

// The message must not exceed 65535 bytes, as only the low 16 bits of its length are written.
inline Bytes EncodeServerResponse(bool ok, uint32_t id, std::string_view message) {
  Bytes b{static_cast<uint8_t>(ok ? 1 : 0), static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16),
          static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(message.size() >> 8),
          static_cast<uint8_t>(message.size())};
  for (char ch : message) b.push_back(static_cast<uint8_t>(ch));
  return b;
}

// The write's error is dropped. Both arguments are references held across the suspension, so
// callers pass a named buffer that lives in their own frame.
inline Task<void> Write(net::Conn& c, const Bytes& b) { (void)co_await c.Write(std::as_bytes(std::span(b))); }

// Only a UDP session is given the id; accepted TCP requests answer with 0.
inline Task<void> ServeStream(quic::StreamPtr s, uint32_t id) {
  auto q = co_await ReadClientRequest(*s);
  if (!q) co_return;
  if (q->udp) {
    Bytes ok = EncodeServerResponse(true, id, "");
    co_await Write(*s, ok);
    std::byte sink[256];
    // The payloads travel as datagrams, so this stream only marks the session's life: its bytes
    // are discarded until a read fails.
    while (co_await s->Read(sink)) {
    }
    co_return;
  }
  if (q->host == "refuse.test") {
    Bytes no = EncodeServerResponse(false, 0, "nope");
    co_await Write(*s, no);
    (void)s->Close();
    co_return;
  }
  Bytes ok = EncodeServerResponse(true, 0, "");
  co_await Write(*s, ok);
  std::string head = JoinHostPort(q->host, q->port) + "|";
  (void)co_await s->Write(net::AsBytes(head));
  std::vector<std::byte> buf(4096);
  // Echoes until either direction fails, the client's end of data included, then closes only the
  // sending side.
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    auto w = co_await s->Write(std::span(buf).first(*n));
    if (!w) break;
  }
  (void)s->CloseWrite();
}

// One Defragger serves the whole connection, so interleaved fragments of two sessions would push
// each other out.
inline Task<void> EchoDatagrams(quic::ConnectionPtr c, std::shared_ptr<Seen> seen) {
  Defragger d;
  for (;;) {
    auto dg = co_await c->ReceiveDatagram();
    if (!dg) break;
    auto content = dg->Content();
    UdpMessage m;
    if (!m.Unpack(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()))) continue;
    if (m.frag_count > 1) {
      std::lock_guard lock(seen->mu);
      UdpMessage copy = m;
      // The data views the received datagram, which is gone after this round of the loop.
      copy.data = {};
      seen->fragments.push_back(copy);
    }
    auto whole = d.Feed(m);
    if (!whole) continue;
    {
      std::lock_guard lock(seen->mu);
      seen->messages.emplace_back(whole->message.data.begin(), whole->message.data.end());
    }
    // Session id, host and port are kept, so the reply seems to come from the address asked for.
    // Its data still views whole or dg, which both live until the fragments are sent.
    UdpMessage reply = whole->message;
    // Gives 1 to 65535, never 0, and is drawn before the split because all fragments share it.
    reply.msg_id = static_cast<uint16_t>(1 + randombytes_uniform(65535));
    auto frags = FragUdpMessage(reply, c->MaxDatagramSize());
    if (!frags) continue;
    for (auto& f : *frags) {
      Bytes b;
      f.Pack(b);
      (void)co_await c->SendDatagram(std::as_bytes(std::span(b)));
    }
  }
}

// The first stream is the control stream: hello in, verdict out. Only an accepted client gets
// datagram echo and further streams; a wrong version or a cut hello ends the coroutine without an
// answer.
inline Task<void> ServeConnection(quic::ConnectionPtr c, ServerOptions opt) {
  auto ctl = co_await c->AcceptStream();
  if (!ctl) co_return;
  uint8_t head[19];
  auto r = co_await net::ReadFull(**ctl, std::as_writable_bytes(std::span(head)));
  if (!r || head[0] != kProtocolVersion) co_return;
  // Bytes 17 and 18 hold the length, after the version byte and two 8-byte rates.
  std::string auth(size_t{head[17]} << 8 | head[18], '\0');
  if (!auth.empty()) {
    auto a = co_await net::ReadFull(**ctl, std::as_writable_bytes(std::span(auth)));
    if (!a) co_return;
  }
  {
    std::lock_guard lock(opt.seen->mu);
    opt.seen->auths.push_back(auth);
  }
  // Set after the password is stored, so a test woken by it finds the entry.
  opt.seen->hello.Set();
  if (opt.silent) {
    (void)co_await c->Done();
    co_return;
  }
  if (opt.answer) co_await opt.answer->Wait();
  bool ok = auth == opt.auth;
  std::string message = ok ? "welcome" : opt.refusal;
  // Flag, two big-endian rates, length, message. A rate of 1,000,000 goes out as 00000000000f4240.
  Bytes hello{static_cast<uint8_t>(ok ? 1 : 0)};
  for (uint64_t v : {opt.send_bps, opt.recv_bps})
    for (int i = 7; i >= 0; --i) hello.push_back(static_cast<uint8_t>(v >> (8 * i)));
  hello.push_back(static_cast<uint8_t>(message.size() >> 8));
  hello.push_back(static_cast<uint8_t>(message.size()));
  hello.insert(hello.end(), message.begin(), message.end());
  co_await Write(**ctl, hello);
  // Waits for the connection's end instead of returning, so the refusal can be read while the
  // connection is still held here.
  if (!ok) {
    (void)co_await c->Done();
    co_return;
  }
  task::Spawn(c->GetExecutor(), EchoDatagrams(c, opt.seen), "hysteria test udp");
  // The id rises with every accepted stream, TCP ones too, so a UDP session opened first gets 100.
  for (uint32_t id = 100;; ++id) {
    auto s = co_await c->AcceptStream();
    if (!s) break;
    task::Spawn(c->GetExecutor(), ServeStream(*s, id), "hysteria test stream");
  }
}

inline Task<void> AcceptLoop(quic::ListenerPtr l, ServerOptions opt) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) break;
    {
      // Counted before the hello is read, so connections that never authenticate are included.
      std::lock_guard lock(opt.seen->mu);
      ++opt.seen->connections;
    }
    task::Spawn((*c)->GetExecutor(), ServeConnection(*c, opt), "hysteria test conn");
  }
}

}  // namespace nimbra::hysteria::testing

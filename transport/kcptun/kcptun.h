// kcptun: many streams between a client and a server over UDP. Each KCP
// session (session.h: reliable stream over datagrams, Reed-Solomon error
// correction, a packet cipher) carries, optionally through the Snappy
// framing (comp.h), one smux session (transport/mux, version 1 or 2) whose
// streams are the caller's connections.
//
// Both ends must agree on key, crypt, datashard, parityshard, nocomp and
// smuxver; everything else tunes one side. This package neither reads
// configuration nor routes: the Shadowsocks adapter and server drive it.
//
// Bounds: a server session takes at most kMaxStreams open streams (more are
// refused), smux bounds unaccepted streams and buffered bytes, KCP bounds
// reassembly by its receive window, the listener its sessions.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/net/conn.h"
#include "common/task/context.h"
#include "transport/kcptun/config.h"
#include "transport/kcptun/crypt.h"
#include "transport/kcptun/session.h"
#include "transport/mux/notify.h"
#include "transport/mux/session.h"

namespace nimbra::kcptun {

// A UDP socket towards the server and the server's address.
struct Dialed {
  net::PacketConnPtr conn;
  net::AddrPort remote;
};
using DialFunc = std::function<Task<Result<Dialed>>(task::Context)>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  static Result<std::shared_ptr<Client>> New(Config c);
  ~Client();

  // A new stream on the next session in turn; a slot whose session died or
  // expired is dialled again first (through dial).
  Task<Result<net::ConnPtr>> OpenStream(task::Context ctx, DialFunc dial);
  // Ends the scavenger; the sessions end by themselves.
  void Close();

  const Config& Settings() const { return config_; }

 private:
  struct Slot {
    mux::SessionPtr session;
    net::TimePoint expiry{};
  };
  explicit Client(Config c, Block b);
  Task<Result<mux::SessionPtr>> CreateConn(task::Context ctx, const DialFunc& dial);
  Task<void> Scavenger();
  Task<void> Lock();
  void Unlock();

  Config config_;
  Block block_;
  task::Context ctx_;
  task::CancelFunc cancel_;
  std::once_flag once_;
  uint16_t numconn_ = 0;
  std::vector<Slot> muxes_;
  uint16_t rr_ = 0;
  // connMu: held across the dial, so it is a lock tasks wait for.
  std::mutex lock_mu_;
  bool locked_ = false;
  std::deque<std::shared_ptr<mux::Notifier>> lock_waiters_;
  // The scavenger's queue.
  std::mutex sc_mu_;
  std::deque<Slot> sc_queue_;
  std::shared_ptr<mux::Notifier> sc_wake_ = mux::Notifier::New();
  std::shared_ptr<mux::Notifier> sc_space_ = mux::Notifier::New();
};
using ClientPtr = std::shared_ptr<Client>;

class Server {
 public:
  static constexpr size_t kMaxStreams = 4096;
  using Handler = std::function<Task<void>(net::ConnPtr)>;
  static Result<Server> New(Config c);

  // Serves kcptun on pc (which the caller opened and closes) until the
  // listener fails, normally because pc was closed; returns that error.
  Task<Result<>> Serve(net::PacketConnPtr pc, Handler handler) const;

  const Config& Settings() const { return config_; }

 private:
  Server(Config c, Block b) : config_(std::move(c)), block_(std::move(b)) {}
  Config config_;
  Block block_;
};

// DSCP and socket buffers on a UDP socket; failures are ignored.
void TuneSocket(const net::PacketConn& pc, int dscp, int sockbuf);

}  // namespace nimbra::kcptun

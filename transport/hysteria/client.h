// The first-generation Hysteria client: at most one QUIC connection to the
// server, made on first use, authenticated by the hello exchange on a
// control stream, then one stream per proxied TCP connection and one per UDP
// session, with UDP payloads in QUIC datagrams. When a stream cannot be
// opened the client reconnects once. Under QUIC lies a plain, obfuscated,
// WeChat-video or port-hopping packet connection.
//
// Threading: every member may be called from any executor; connecting,
// reconnecting, stream opening and Close are serialised per client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/net/conn.h"
#include "common/pool/pool.h"
#include "common/task/sync.h"
#include "transport/hysteria/hop.h"
#include "transport/hysteria/obfs.h"
#include "transport/hysteria/protocol.h"
#include "transport/quic/connection.h"

namespace nimbra::hysteria {

inline const ErrorKind ErrClientClosed{"closed"};
inline const ErrorKind ErrAuth{"auth error"};
inline const ErrorKind ErrRejected{"connection rejected"};
inline const ErrorKind ErrFakeTcp{"faketcp is not supported on this platform"};
inline const ErrorKind ErrUnsupportedProtocol{"unsupported protocol"};
// Brutal at a rate of 0 would never send: such a hello is refused.
inline const ErrorKind ErrZeroRate{"hysteria: the server accepts data at a rate of 0"};
inline const ErrorKind ErrNoDatagrams{"hysteria: the server did not enable QUIC datagrams"};

// What one UDP session holds for a reader that does not keep up: at most
// this many messages and this many payload bytes; a message past either is
// dropped (a few large reassembled messages must not pile up megabytes).
inline constexpr size_t kSessionQueue = 1024;
inline constexpr size_t kSessionQueueBytes = 2 << 20;

struct ClientConfig {
  std::string server;    // host:port, an IPv6 host in brackets
  std::string ports;     // hop targets; empty: the server's own port
  std::string protocol;  // "" or "udp", "wechat-video", "faketcp"
  std::string auth;      // raw bytes
  uint64_t send_bps = 0;
  uint64_t recv_bps = 0;
  // Makes the sender for the rate the server accepts; null keeps the
  // transport's own controller.
  std::function<std::unique_ptr<quic::SendAlgorithm>(uint64_t bps)> congestion;
  ObfuscatorPtr obfs;  // null: none
  quic::ClientConfig quic;
  std::chrono::nanoseconds hop_interval = std::chrono::seconds(10);
  bool fast_open = false;
  // How long the server may take to answer the hello: a silent server
  // costs this, not a dial that never returns.
  std::chrono::nanoseconds control_timeout = std::chrono::seconds(10);
  // The byte bound of each UDP session's queue.
  size_t udp_queue_bytes = kSessionQueueBytes;
};

class SessionTable;
class UdpQueue;

// One UDP session: datagrams to and from any address, as host:port text.
class UdpConn {
 public:
  struct Message {
    std::string address;  // the reply's source
    ByteView data;        // valid as long as the message
    pool::Buffer datagram;
    Bytes joined;
  };
  ~UdpConn();
  // The next message, or ErrClientClosed once the session ended.
  Task<Result<Message>> ReadFrom();
  // Whole when it fits one datagram, else fragments; a payload that cannot
  // be split within the limits is refused.
  Task<Result<>> WriteTo(ByteView payload, std::string_view address);
  Result<> Close();
  uint32_t Id() const { return id_; }
  net::AddrPort LocalAddr() const { return conn_->LocalAddr(); }
  Executor GetExecutor() const { return conn_->GetExecutor(); }

 private:
  friend class Client;
  UdpConn(quic::ConnectionPtr conn, quic::StreamPtr stream, std::shared_ptr<SessionTable> table, uint32_t id,
          std::shared_ptr<UdpQueue> queue)
      : conn_(std::move(conn)), stream_(std::move(stream)), table_(std::move(table)), id_(id), queue_(std::move(queue)) {}
  quic::ConnectionPtr conn_;
  quic::StreamPtr stream_;
  std::shared_ptr<SessionTable> table_;
  uint32_t id_;
  std::shared_ptr<UdpQueue> queue_;
};
using UdpConnPtr = std::shared_ptr<UdpConn>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fills the record only: nothing is opened, nothing fails.
  static std::shared_ptr<Client> New(ClientConfig cfg);
  ~Client();

  // A proxied stream to host:port. The host is a name or an IP literal
  // without brackets.
  Task<Result<net::ConnPtr>> DialTcp(std::string host, uint16_t port, PacketDialerPtr dialer);
  Task<Result<UdpConnPtr>> DialUdp(PacketDialerPtr dialer);
  // Closes the connection (code 0) and refuses every later dial.
  Result<> Close();

  // The connection in use, or null (for tests and statistics).
  quic::ConnectionPtr Current();

 private:
  struct Opened {
    quic::ConnectionPtr conn;
    quic::StreamPtr stream;
    std::shared_ptr<SessionTable> table;
  };
  explicit Client(ClientConfig cfg);
  Task<Result<Opened>> OpenStream(PacketDialerPtr dialer);
  Task<Result<>> Connect(PacketDialerPtr dialer);
  // The packet connection under QUIC, and in `dial` the address to dial.
  Task<Result<net::PacketConnPtr>> PacketConn(const net::AddrPort& server, PacketDialerPtr dialer, net::AddrPort& dial);
  static Task<void> ReadDatagrams(std::shared_ptr<Client> self, quic::ConnectionPtr conn,
                                  std::shared_ptr<SessionTable> table);

  ClientConfig cfg_;
  // The reconnect lock, awaited rather than blocking a worker.
  class Lock {
   public:
    Task<void> Acquire();
    void Release();

   private:
    std::mutex mu_;
    bool held_ = false;
    std::vector<task::Event> waiters_;
  };
  struct Held;
  Lock lock_;
  std::mutex mu_;  // guards the four below for Close and Current
  quic::ConnectionPtr conn_;
  quic::ConnectionPtr connecting_;  // dialled, its hello not yet done
  std::shared_ptr<SessionTable> table_;
  bool closed_ = false;
  std::mutex defrag_mu_;
  Defragger defrag_;
};
using ClientPtr = std::shared_ptr<Client>;

}  // namespace nimbra::hysteria

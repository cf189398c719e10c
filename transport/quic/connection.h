// The QUIC transport's public face (RFC 9000, 9001, 9002, 9221): a client
// dial over a packet connection the caller supplies, a listener that serves
// one UDP socket, connections with bidirectional and unidirectional streams
// and unreliable datagrams.
//
// Threading: a connection lives on the executor of its packet connection
// (the listener's for accepted ones) and all its state is touched there.
// Every member below may be awaited or called from any executor: work that
// must run on the connection's executor is moved there and the caller
// resumes on its own. Streams are net::Conn objects and follow the same rule.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/net/conn.h"
#include "common/pool/pool.h"
#include "common/task/context.h"
#include "transport/quic/congestion.h"

namespace nimbra::tls {
struct Config;
struct ServerConfig;
struct ConnectionState;
}  // namespace nimbra::tls

namespace nimbra::quic {

// The connection ended because the peer closed it (the error text carries
// the peer's code and reason), it idled out, or we closed it.
inline const ErrorKind ErrPeerClosed{"quic: closed by peer"};
inline const ErrorKind ErrIdleTimeout{"quic: idle timeout"};
inline const ErrorKind ErrHandshakeTimeout{"quic: handshake timeout"};
inline const ErrorKind ErrLocallyClosed{"quic: connection closed"};
inline const ErrorKind ErrStatelessReset{"quic: stateless reset"};
// A stream the peer reset (RESET_STREAM) or asked us to stop (STOP_SENDING).
inline const ErrorKind ErrStreamReset{"quic: stream reset by peer"};
inline const ErrorKind ErrStreamStopped{"quic: stream stopped by peer"};
// A datagram larger than the peer accepts, or datagrams not negotiated.
inline const ErrorKind ErrDatagramTooLarge{"quic: datagram too large"};
inline const ErrorKind ErrDatagramsDisabled{"quic: datagrams not negotiated"};

using StreamId = uint64_t;

// What both sides configure about the transport itself.
struct TransportConfig {
  // Our max_idle_timeout; 0: none from our side (the peer's still applies).
  std::chrono::milliseconds max_idle_timeout{30'000};
  // A PING after this much quiet keeps the path and the peer's idle timer
  // alive; 0: no keep-alive.
  std::chrono::milliseconds keep_alive_period{0};
  // The whole handshake must finish within this.
  std::chrono::milliseconds handshake_timeout{10'000};
  // Receive windows: the initial ones we announce and the ceilings that
  // auto-tuning may grow them to.
  uint64_t initial_stream_window = 512 * 1024;
  uint64_t max_stream_window = 6 * 1024 * 1024;
  uint64_t initial_connection_window = 768 * 1024;
  uint64_t max_connection_window = 15 * 1024 * 1024;
  // Streams the peer may open at once.
  uint64_t max_incoming_streams = 100;
  uint64_t max_incoming_uni_streams = 100;
  // RFC 9221 datagrams (max_datagram_frame_size 65535 when on).
  bool enable_datagrams = false;
  // The UDP payload of our first packets, 1200..1452 (1280 when 0).
  uint16_t initial_packet_size = 0;
  // On a kernel UDP socket, one flush leaves in one system call per run of
  // equal-sized datagrams (UDP_SEGMENT) and reads take runs of datagrams at
  // once (UDP_GRO) where the kernel has them; false: sendmmsg and recvmmsg.
  bool udp_offload = true;
  // ECN (RFC 9000 section 13.4) on kernel UDP sockets: packets leave
  // marked ECT(0) while the path proves it carries the marks intact, the
  // marks that arrive are counted back in ACK frames, and congestion marks
  // (CE) the peer reports slow the sender like a loss.
  bool ecn = true;
  // Probes for a larger packet size once the path is validated.
  bool path_mtu_discovery = true;
  // Connection IDs we issue: 4..20 bytes.
  uint8_t connection_id_length = 8;
  // 1-RTT packets sent under one key before we update the keys; 0: 2^22
  // (half of AES-GCM's confidentiality limit).
  uint64_t key_update_packets = 0;
  // The controller a new connection starts with; null: the transport's own
  // NewReno.
  std::function<std::unique_ptr<SendAlgorithm>()> congestion;
  // The clock the connection's timers and recovery read; null: the steady
  // clock. Tests inject their own.
  std::function<TimePoint()> clock;
};

struct ClientConfig {
  // Server name, verification, roots, ALPN (NextProtos) and fingerprint
  // inputs. Required.
  std::shared_ptr<const tls::Config> tls;
  TransportConfig transport;
  // Sends 0-RTT data when a ticket allows it: Dial returns once the
  // connection can carry data, before the handshake completes.
  bool early_data = false;
};

struct ServerConfig {
  // Certificate, ALPN (NextProtos) and client authentication. Required.
  std::shared_ptr<const tls::ServerConfig> tls;
  TransportConfig transport;
  // Accepts 0-RTT data from clients resuming a session.
  bool allow_early_data = false;
  // Answers every first Initial with a Retry (address validation before
  // any state is kept); otherwise Retry starts only under a flood.
  bool require_retry = false;
  // Half-open connections above which new clients must pass a Retry first.
  size_t retry_above_half_open = 256;
  // Stateless reset tokens are derived from this key and the connection
  // ID, so a restarted server with the same key can reset connections it no
  // longer knows. Empty: a random key per listener.
  std::vector<uint8_t> stateless_reset_key;
};

// Process-wide switches of the running profile. They only ever turn
// features off, and apply to connections and listeners made from then on.
struct Switches {
  bool disable_gso = false;  // batches leave by sendmmsg, never UDP_SEGMENT
  bool disable_ecn = false;  // no ECN marks sent and none read
};
void SetSwitches(Switches s);
Switches CurrentSwitches();

// One QUIC stream. Read and Write follow net::Conn; CloseWrite sends FIN;
// Close ends both directions (the receive side with STOP_SENDING 0 when the
// peer still sends). Reads after the peer's FIN give ErrEOF.
class Stream : public net::Conn {
 public:
  virtual StreamId Id() const = 0;
  bool Bidirectional() const { return (Id() & 2) == 0; }
  // Abrupt ends with an application error code: RESET_STREAM on our
  // sending side, STOP_SENDING on our receiving side.
  virtual void CancelWrite(uint64_t code) = 0;
  virtual void CancelRead(uint64_t code) = 0;
};
using StreamPtr = std::shared_ptr<Stream>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  virtual Executor GetExecutor() const = 0;

  // Opening waits while the peer's stream limit is reached.
  virtual Task<Result<StreamPtr>> OpenStream() = 0;
  virtual Task<Result<StreamPtr>> OpenUniStream() = 0;
  // Streams the peer opened, in order of their first frame.
  virtual Task<Result<StreamPtr>> AcceptStream() = 0;
  virtual Task<Result<StreamPtr>> AcceptUniStream() = 0;

  // One DATAGRAM frame; ErrDatagramTooLarge above MaxDatagramSize. Sent
  // once and never retransmitted; queued while the window is full, in a
  // queue bounded in bytes: one that finds it full is dropped.
  virtual Task<Result<>> SendDatagram(net::ConstBytes data) = 0;
  // DATAGRAM frames that are of use only together (the pieces of one
  // packet): queued all or none, and ErrDatagramTooLarge for the whole group
  // when one of them is above MaxDatagramSize.
  virtual Task<Result<>> SendDatagrams(std::span<const net::ConstBytes> group) = 0;
  // The next datagram the peer sent; a bounded queue drops the oldest.
  virtual Task<Result<pool::Buffer>> ReceiveDatagram() = 0;
  // The largest datagram payload that fits the peer's limit and the current
  // packet size; 0 when datagrams were not negotiated.
  virtual size_t MaxDatagramSize() const = 0;

  // Closes with an application error code and reason (CONNECTION_CLOSE
  // 0x1d); idempotent. Pending operations fail with ErrLocallyClosed.
  virtual Result<> CloseWithError(uint64_t code, std::string_view reason) = 0;
  // Resolves when the connection is gone, with the reason.
  virtual Task<Error> Done() = 0;

  // Client: HANDSHAKE_DONE received; server: handshake complete.
  virtual bool HandshakeConfirmed() const = 0;
  // 0-RTT data was sent and accepted on this connection (the client knows
  // once its handshake completed).
  virtual bool UsedEarlyData() const = 0;
  // Resolves when the handshake completed (a client that dialled with early
  // data gets its connection before that), or with the connection's error.
  virtual Task<Result<>> HandshakeComplete() = 0;
  virtual std::string Alpn() const = 0;
  virtual tls::ConnectionState TlsState() const = 0;

  virtual net::AddrPort LocalAddr() const = 0;
  virtual net::AddrPort RemoteAddr() const = 0;
  // The UDP payload size the connection started with (1200..1452).
  virtual size_t InitialPacketSize() const = 0;
  // The UDP payload size in use now: path MTU discovery raises it once a
  // larger probe is acknowledged.
  virtual size_t CurrentPacketSize() const { return InitialPacketSize(); }

  // Replaces the congestion controller of the live connection (any thread;
  // it is installed on the connection's executor before its next send).
  virtual void SetCongestionController(std::unique_ptr<SendAlgorithm> sender) = 0;
};
using ConnectionPtr = std::shared_ptr<Connection>;

// The client side: the connection owns `pc` from here on (it closes it when
// it ends) and talks to `remote` through it. Returns after the handshake
// completes, or with early data as soon as 0-RTT keys are ready. ctx bounds
// the handshake.
Task<Result<ConnectionPtr>> Dial(task::Context ctx, net::PacketConnPtr pc, net::AddrPort remote, ClientConfig cfg);

// The server side over one UDP socket: packets are demultiplexed by
// connection ID; every connection lives on the socket's executor.
class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection whose handshake completed (or whose 0-RTT data
  // was accepted).
  virtual Task<Result<ConnectionPtr>> Accept() = 0;
  // Stops accepting and closes every connection and the socket.
  virtual Result<> Close() = 0;
  virtual net::Addr Addr() const = 0;
};
using ListenerPtr = std::shared_ptr<Listener>;

Result<ListenerPtr> Listen(net::PacketConnPtr pc, ServerConfig cfg);

}  // namespace nimbra::quic

// A TLS connection that OpenSSL drives through a BIO of our own over any
// stream connection, so TLS runs on the connection's executor like every
// other layer. The client and the server entries configure the SSL object;
// this holds the record traffic both share. Ciphertext sits in pooled
// buffers only while bytes are in flight: an idle connection holds none.
#pragma once

#include <string>
#include <string_view>

#include "common/net/conn.h"
#include "common/net/record_layer.h"
#include "common/pool/pool.h"
#include "component/tls/client.h"

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace nimbra::tls {

// The OpenSSL error queue's first entry after `what`, the queue emptied.
std::string SslError(std::string_view what);

// Puts a certificate chain and its key on the SSL object; 1 on success, 0
// otherwise (the certificate callbacks' convention).
int UseKeyPair(ssl_st* ssl, const KeyPair& kp);

class BioConn : public Conn, public net::RecordLayer {
 public:
  explicit BioConn(net::ConnPtr conn);
  ~BioConn() override;

  // Takes the context (a reference of its own) and makes the SSL object on it.
  Result<> Attach(ssl_ctx_st* ctx);
  ssl_st* Ssl() const { return ssl_; }

  // Drives SSL_do_handshake to its end; on failure the library's error.
  Task<Result<>> RunHandshake();
  // Version, ALPN and the peer's chain into the connection state.
  void RecordPeer();

  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  // Ready at once while the library holds bytes or has seen the peer's
  // close, else when the connection below is.
  Task<Result<>> WaitReadable() override;
  Result<> Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return conn_.get(); }
  const ConnectionState& State() const override { return state_; }

  // Stepping past TLS: the decrypted rest of the current record, then the
  // ciphertext the library has not read yet.
  net::ConnPtr RecordCarrier() const override { return conn_; }
  std::optional<pool::Buffer> TakePlaintext() override;
  std::optional<pool::Buffer> TakeRaw() override;
  uint16_t TlsVersion() const override { return state_.HandshakeComplete ? state_.Version : 0; }
  bool IsTls() const override { return true; }

 protected:
  ConnectionState state_;

 private:
  friend struct BioMethods;
  Task<Result<>> Flush(bool wait = true);
  Task<Result<>> Fill();

  net::ConnPtr conn_;
  ssl_ctx_st* ctx_ = nullptr;
  ssl_st* ssl_ = nullptr;
  pool::Buffer in_;   // ciphertext read from conn_ that the library has not taken yet
  pool::Buffer out_;  // ciphertext the library wrote that is not sent yet
  bool flushing_ = false;
  asio::steady_timer flush_done_;  // wakes writers waiting for a running flush
};

// Runs `hs` on `c` bounded by ctx: ending the context closes the connection
// under the handshake; on failure the connection is closed.
Task<Result<ConnPtr>> Finish(task::Context ctx, net::ConnPtr conn, std::shared_ptr<BioConn> c, Task<Result<>> hs);

}  // namespace nimbra::tls

// A TLS client connection driven by our own engine (component/tlsengine):
// the ClientHello is built from a browser preset (or the engine's default),
// may be edited before the handshake, and its key shares are reachable, so
// fingerprints, REALITY and ECH can shape what is sent.
#pragma once

#include <optional>

#include "common/net/record_layer.h"
#include "component/tls/client.h"
#include "component/tls/fingerprint.h"
#include "component/tlsengine/client_handshake.h"

namespace nimbra::tls {

class EngineConn final : public Conn, public net::RecordLayer {
 public:
  EngineConn(net::ConnPtr conn, ConfigPtr cfg, HelloIdentity id);
  // The server side: the machine answers what the client sends.
  EngineConn(net::ConnPtr conn, std::unique_ptr<tlsengine::Machine> server);
  ~EngineConn() override;

  // Builds the ClientHello of the identity the first time (randoms, GREASE,
  // key shares) and marshals it again on every call, so edits of Hello()
  // reach the bytes that will be sent. Key shares whose group left the
  // key_share extension are dropped.
  Result<> BuildHandshakeState();
  tlsengine::ClientHello& Hello() { return hello_; }
  // The marshalled hello; a caller may rewrite bytes in place (same length)
  // after the last BuildHandshakeState, before the handshake.
  tlsengine::Bytes& RawHello() { return raw_; }
  std::vector<tlsengine::KeySharePtr>& KeyShares() { return shares_; }
  const HelloIdentity& Identity() const { return id_; }
  // The server's ECHConfigList after it refused ECH (te::ErrECHRejected).
  const tlsengine::Bytes& ECHRetryConfigs() const { return ech_retry_configs_; }

  // Server side, before the handshake: the payload lengths of the records
  // another server sent for its encrypted handshake flight. Ours is cut at
  // message boundaries into as many records (all in one when it sent one)
  // and each is padded to the same length.
  void MirrorHandshakeRecords(std::vector<size_t> lengths) { mirror_ = std::move(lengths); }

  // For carriers that hide inside a real handshake: `received` sees each
  // record read (header included) before it is opened, `sent` each record
  // written; `unmask` may rewrite the server's first protected record
  // (true when it did), and when what it made does not open, the untouched
  // record is opened.
  struct RecordHooks {
    std::function<void(tlsengine::ByteView rec)> received, sent;
    std::function<bool(uint8_t* rec, size_t len)> unmask;
  };
  void SetRecordHooks(RecordHooks h) { hooks_ = std::move(h); }
  // The TLS 1.2 ECDHE key for the server's curve (null: a fresh one).
  void SetTls12KeyShare(std::function<tlsengine::KeySharePtr(uint16_t group)> f) { tls12_share_ = std::move(f); }
  // TLS 1.2 resumption by ticket: the session the hello's session_ticket
  // extension carries, and where each new ticket goes.
  void SetTls12Session(std::shared_ptr<const tlsengine::ClientSession12> s,
                       std::function<void(tlsengine::ClientSession12)> on_ticket) {
    resume12_ = std::move(s);
    on_session12_ = std::move(on_ticket);
  }
  // The server's first protected record opened as `unmask` rewrote it.
  bool Unmasked() const { return unmasked_; }

  // Runs the handshake, bounded by ctx; on failure the connection is closed.
  Task<Result<>> Handshake(task::Context ctx);
  // The machine after the handshake (the server's, to read its hello).
  const tlsengine::Machine* Machine() const { return hs_.get(); }

  const ConnectionState& State() const override { return state_; }
  Executor GetExecutor() const override { return conn_->GetExecutor(); }
  Task<Result<size_t>> Read(net::MutableBytes buf) override;
  Task<Result<size_t>> Write(net::ConstBytes buf) override;
  // Ready at once while plaintext or ciphertext is held (or the stream has
  // ended), else when the connection below is.
  Task<Result<>> WaitReadable() override;
  Result<> Close() override { return conn_->Close(); }
  net::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return conn_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return conn_->SetWriteDeadline(t); }
  net::Conn* Upstream() const override { return conn_.get(); }

  // Stepping past TLS: the rest of the record last opened, then the
  // ciphertext read ahead behind it.
  net::ConnPtr RecordCarrier() const override { return conn_; }
  std::optional<pool::Buffer> TakePlaintext() override;
  std::optional<pool::Buffer> TakeRaw() override;
  uint16_t TlsVersion() const override { return state_.HandshakeComplete ? state_.Version : 0; }
  bool IsTls() const override { return true; }

 private:
  struct Record {
    uint8_t type;
    uint8_t* data;
    size_t len;
  };
  Task<Result<>> RunHandshake();
  Task<Result<>> Drive();
  Task<Result<Record>> ReadRecord();
  Task<Result<>> Apply(std::vector<tlsengine::Action> actions);
  Task<Result<>> SendAlert(uint8_t alert);
  // Seals payload as records of `type` and writes them.
  Task<Result<>> SendRecords(uint8_t type, net::ConstBytes payload);
  Task<Result<>> SendMirrored(const tlsengine::Bytes& flight);
  Task<void> LockWrite();
  void UnlockWrite();
  Result<> OnAlert(const Record& r);
  void FillState();

  net::ConnPtr conn_;
  ConfigPtr cfg_;
  HelloIdentity id_;
  bool built_ = false;
  tlsengine::ClientHello hello_;
  tlsengine::Bytes raw_;
  std::vector<tlsengine::KeySharePtr> shares_;
  std::shared_ptr<const tlsengine::ClientSession> resume_;
  bool keeps_tickets_ = false;
  std::unique_ptr<tlsengine::Machine> hs_;
  bool server_ = false;

  std::optional<tlsengine::RecordCipher> read_, write_;
  std::optional<tlsengine::TrafficKeys> pending_read_;  // TLS 1.2: armed by the peer's CCS
  tlsengine::Level read_level_ = tlsengine::Level::kInitial;
  uint16_t version_ = 0;
  // The largest plaintext of a protected record we send: the peer's
  // record_size_limit (RFC 8449) when it announced one.
  size_t max_fragment_ = tlsengine::kMaxPlaintext;
  std::vector<size_t> mirror_;

  void ReleaseDrained();

  pool::Buffer in_;        // ciphertext read ahead; borrowed only while it holds bytes
  size_t record_end_ = 0;  // end of the record last opened within in_
  uint8_t* plain_ = nullptr;
  size_t plain_len_ = 0;
  bool eof_ = false;
  std::optional<Error> read_err_;

  bool writing_ = false;
  asio::steady_timer write_done_;
  ConnectionState state_;
  tlsengine::Bytes ech_retry_configs_;
  RecordHooks hooks_;
  std::function<tlsengine::KeySharePtr(uint16_t group)> tls12_share_;
  std::shared_ptr<const tlsengine::ClientSession12> resume12_;
  std::function<void(tlsengine::ClientSession12)> on_session12_;
  bool unmask_tried_ = false, unmasked_ = false;
};

}  // namespace nimbra::tls

/*
 * Runs a TLS state machine that does no I/O of its own over a stream connection: the machine hands
 * out actions (bytes to send, keys to switch to), and this code turns them into records and feeds
 * arriving records back. A handshake applies the first actions, then alternates ReadRecord,
 * Provide and Apply until the machine is done; later, Read keeps feeding it handshake records
 * found between application data. Records are opened in place in one pooled buffer, so a record or
 * undelivered plaintext is a view that the next ReadRecord or a release of the buffer ends.
 * Sealing and writing happen under one lock, which keeps records on the wire in sealing order.
 */
#include "component/tls/engine_conn.h"

#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "component/tls/uclient.h"
#include "component/tls/verify.h"

namespace nimbra::tls {

namespace te = tlsengine;

namespace {

constexpr size_t kInCap = 32 * 1024;  // room for one largest record and the next header
// Records written per Write system call at most.
constexpr size_t kRecordsPerWrite = 3;

// HandshakeComplete stays false here and only FillState sets it, so a VerifyConnection callback,
// which runs inside the handshake, sees a state not yet marked complete.
ConnectionState StateOf(const te::HandshakeInfo& info, const Config& cfg) {
  ConnectionState st;
  st.PeerCertificates = info.peer_certificates;
  st.ServerName = info.server_name.empty() ? cfg.ServerName : info.server_name;
  st.NegotiatedProtocol = info.alpn;
  st.Version = info.version;
  st.CipherSuite = info.cipher_suite;
  st.KeyShareGroup = info.group;
  st.DidResume = info.did_resume;
  st.ECHAccepted = info.ech_accepted;
  // The lambda holds its own copy of the exporter, because the state can be copied and kept after
  // `info` is gone.
  if (info.exporter.Ready())
    st.ExportKeyingMaterial = [e = info.exporter](std::string_view label, std::span<const uint8_t> context,
                                                  size_t length) { return e.Export(label, context, length); };
  return st;
}

Error RemoteAlert(uint8_t a) { return Error::Format("remote error: tls: {}", te::AlertText(a)); }

}  // namespace

// The timer takes its executor from the member conn_, as the parameter has been moved from; conn_
// must therefore be declared before write_done_. A null configuration becomes a default one, so
// the other methods use cfg_ unchecked.
EngineConn::EngineConn(net::ConnPtr conn, ConfigPtr cfg, HelloIdentity id)
    : conn_(std::move(conn)), cfg_(cfg ? std::move(cfg) : std::make_shared<Config>()), id_(std::move(id)),
      write_done_(conn_->GetExecutor()) {}

// A server brings its machine along, so hs_ is set from the start: BuildHandshakeState refuses to
// run, and Handshake skips the client's name check and goes straight to Drive.
EngineConn::EngineConn(net::ConnPtr conn, std::unique_ptr<te::Machine> server)
    : conn_(std::move(conn)), cfg_(std::make_shared<Config>()), hs_(std::move(server)), server_(true),
      write_done_(conn_->GetExecutor()) {}

EngineConn::~EngineConn() = default;

// May be called repeatedly before the handshake. The first call builds the hello from the
// identity; later ones keep hello_ with the edits made to it and only bring shares_ and raw_ into
// line.
Result<> EngineConn::BuildHandshakeState() {
  if (hs_) return Failf("tls: handshake already started");
  if (!built_) {
    NIMBRA_TRY(auto b, BuildHello(id_, *cfg_));
    hello_ = std::move(b.hello);
    shares_ = std::move(b.shares);
    resume_ = std::move(b.resume);
    keeps_tickets_ = b.keeps_tickets;
    built_ = true;
  }
  // Shares whose entry an edit removed are not kept.
  if (const auto* ks = hello_.Find(te::ext::kKeyShare)) {
    NIMBRA_TRY(auto entries, te::ParseClientKeyShares(ks->body));
    // With shares for X25519 and P-256 and an edited extension that lists X25519 alone, the P-256
    // share is dropped.
    std::erase_if(shares_, [&](const te::KeySharePtr& s) {
      return std::none_of(entries.begin(), entries.end(), [&](const auto& e) { return e.group == s->Group(); });
    });
  } else {
    shares_.clear();
  }
  // The machine gets both hello_ and these bytes. An edit made after this point needs another
  // BuildHandshakeState call, since Handshake does not build again once built_ is set.
  raw_ = hello_.Marshal();
  return Ok();
}

// Each failure path closes the connection before returning, so a caller never gets a half-finished
// handshake back on an open connection.
Task<Result<>> EngineConn::Handshake(task::Context ctx) {
  if (!server_ && !cfg_->InsecureSkipVerify && cfg_->ServerName.empty()) {
    (void)conn_->Close();
    co_return Fail(Error::New("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
  }
  // A hello the caller has already built, and perhaps edited, is used as it stands.
  if (!server_ && !built_) {
    auto b = BuildHandshakeState();
    if (!b) {
      (void)conn_->Close();
      co_return Fail(b.error());
    }
  }
  if (auto e = ctx.Err()) {
    (void)conn_->Close();
    co_return Fail(*e);
  }
  // The callback captures a reference of its own to the connection rather than `this`, so it does
  // not depend on this object's lifetime.
  auto conn = conn_;
  auto reg = ctx.AfterFunc([conn] { (void)conn->Close(); });
  Result<> r = Ok();
  if (server_) {
    r = co_await Drive();
  } else {
    r = co_await RunHandshake();
  }
  // From here on the context's end must no longer close the connection, which now outlives the
  // handshake.
  reg.Stop();
  if (!r) {
    (void)conn_->Close();
    // When the context ended, the read or write error is only the effect of the closed connection,
    // so the context's error is reported instead.
    if (auto e = ctx.Err()) co_return Fail(e->Wrap("tls handshake"));
    co_return Fail(r.error());
  }
  co_return Ok();
}

// Translates the configuration into the machine's options. The callbacks capture the shared
// configuration, not `this`, so they keep what they need alive by themselves.
Task<Result<>> EngineConn::RunHandshake() {
  te::ClientOptions o;
  o.server_name = cfg_->ServerName;
  auto cfg = cfg_;
  if (!cfg->InsecureSkipVerify) {
    // info.server_name: the configured name, or the ECH public name when
    // the server refused ECH.
    o.verify_certificate = [cfg](const te::HandshakeInfo& info) {
      return VerifyChain(*cfg, info.peer_certificates, info.server_name);
    };
  }
  o.verify_connection = [cfg](const te::HandshakeInfo& info) -> Result<> {
    if (!cfg->VerifyConnection) return Ok();
    return cfg->VerifyConnection(StateOf(info, *cfg));
  };
  if (cfg->GetClientCertificate) {
    o.client_certificate = [cfg](const std::vector<uint16_t>&) -> std::optional<te::CertifiedKey> {
      auto kp = cfg->GetClientCertificate();
      // An incomplete key pair counts as none: the request is answered without a certificate and
      // the handshake goes on.
      if (!kp || kp->chain.empty() || !kp->key) return std::nullopt;
      return te::CertifiedKey{kp->chain, kp->key};
    };
  }
  o.decompress_certificate = DecompressCertificate;
  if (cfg->MinVersion) o.min_version = cfg->MinVersion;
  o.accept_schemes = cfg->AcceptSignatureSchemes;
  o.ech_config_list = cfg->EncryptedClientHelloConfigList;
  o.resume = resume_;
  o.tls12_key_share = tls12_share_;
  o.resume12 = resume12_;
  o.on_session12 = on_session12_;
  // Tickets are filed by server name, so without a name there is nothing to file them under; a
  // null cache or a REALITY configuration keeps none either.
  if (keeps_tickets_ && cfg->ClientSessionCache && !cfg->ServerName.empty() && !cfg->Reality) {
    o.on_session = [cache = cfg->ClientSessionCache, name = cfg->ServerName](te::ClientSession s) {
      cache->Put(name, std::make_shared<const te::ClientSession>(std::move(s)));
    };
  }
  // This empties shares_. Setting hs_ also makes BuildHandshakeState fail from now on, so the
  // hello cannot be rebuilt without its shares.
  hs_ = std::make_unique<te::ClientHandshake>(std::move(o), hello_, std::move(shares_), raw_);
  co_return co_await Drive();
}

Task<Result<>> EngineConn::Drive() {
  NIMBRA_CO_TRY_VOID(hs_->Start());
  auto first = hs_->TakeActions();
  auto sent = co_await Apply(std::move(first));
  if (!sent) co_return Fail(sent.error().Wrap("tls handshake"));
  while (!hs_->Done()) {
    auto rec = co_await ReadRecord();
    if (!rec) {
      // The stream ended before the handshake did; a plain ErrEOF would look like an orderly end
      // to the caller.
      if (rec.error().Is(ErrEOF)) co_return Fail(Error(ErrUnexpectedEOF).Wrap("tls handshake"));
      co_return Fail(rec.error());
    }
    switch (rec->type) {
      case te::kHandshake: {
        // read_level_ tells the machine which keys protected the message, and it moves only when
        // the read keys do.
        auto p = hs_->Provide(read_level_, te::ByteView(rec->data, rec->len));
        if (!p) {
          // The alert goes under the keys the machine switched to last.
          for (auto& a : hs_->TakeActions()) {
            // Of the actions still queued at a failure only the write keys are used; pending sends
            // and read keys are dropped. With several key changes the last one stays in force.
            if (a.kind != te::Action::Kind::kWriteKeys) continue;
            if (auto c = te::RecordCipher::New(a.keys)) write_.emplace(std::move(*c));
          }
          if (p.error().Is(te::ErrECHRejected)) ech_retry_configs_ = hs_->Info().ech_retry_configs;
          // Best effort: the handshake error is what the caller needs, so a failed alert does not
          // replace it.
          auto alert = co_await SendAlert(hs_->FailureAlert());
          (void)alert;
          co_return Fail(p.error());
        }
        auto actions = hs_->TakeActions();
        auto a = co_await Apply(std::move(actions));
        if (!a) co_return Fail(a.error().Wrap("tls handshake"));
        break;
      }
      case te::kChangeCipherSpec:
        if (rec->len != 1 || rec->data[0] != 1) co_return Fail(Error::New("tls: malformed ChangeCipherSpec"));
        // In TLS 1.2 this record marks where the peer's encryption starts, so the read keys that
        // Apply set aside take effect here and not earlier. Without waiting keys it is an error in
        // TLS 1.2, or once application keys are in use; otherwise it is ignored, as TLS 1.3 peers
        // send it for compatibility only.
        if (pending_read_) {
          auto c = te::RecordCipher::New(*pending_read_);
          if (!c) co_return Fail(c.error());
          read_.emplace(std::move(*c));
          pending_read_.reset();
          read_level_ = te::Level::kApplication;
        } else if (version_ == te::kVersion12 || read_level_ == te::Level::kApplication) {
          co_return Fail(Error::New("tls: unexpected ChangeCipherSpec"));
        }
        break;
      case te::kAlert: {
        auto a = OnAlert(*rec);
        if (!a) co_return Fail(a.error());
        co_return Fail(Error(ErrUnexpectedEOF).Wrap("tls handshake"));
      }
      default: {
        auto alert = co_await SendAlert(te::kUnexpectedMessage);
        (void)alert;
        co_return Fail(Error::New("tls: unexpected record during the handshake"));
      }
    }
  }
  FillState();
  // Application data may have arrived right behind the last handshake record; in that case the
  // buffer is kept for Read.
  ReleaseDrained();
  co_return Ok();
}

void EngineConn::FillState() {
  state_ = StateOf(hs_->Info(), *cfg_);
  state_.HandshakeComplete = true;
}

// The result is always a failure: ErrEOF for close_notify, the peer's alert as an error for the
// rest. The level byte is not looked at, so warnings end the connection too.
Result<> EngineConn::OnAlert(const Record& r) {
  if (r.len != 2) return Failf("tls: malformed alert");
  if (r.data[1] == te::kCloseNotify) return Fail(ErrEOF);
  return Fail(RemoteAlert(r.data[1]));
}

// Order matters: a send queued before a key change has to leave under the old keys, so each send
// is awaited before the next action. The first error drops the rest.
Task<Result<>> EngineConn::Apply(std::vector<te::Action> actions) {
  for (auto& a : actions) {
    switch (a.kind) {
      case te::Action::Kind::kSend: {
        // Mirroring applies to the server's encrypted TLS 1.3 handshake flight, and only while
        // model lengths are waiting; SendMirrored needs that list to be non-empty.
        if (server_ && a.level == te::Level::kHandshake && !mirror_.empty() && write_ && write_->Tls13()) {
          auto s = co_await SendMirrored(a.data);
          if (!s) co_return Fail(s.error());
          break;
        }
        auto s = co_await SendRecords(te::kHandshake, net::ConstBytes(reinterpret_cast<const std::byte*>(a.data.data()),
                                                                        a.data.size()));
        if (!s) co_return Fail(s.error());
        break;
      }
      case te::Action::Kind::kChangeCipherSpec: {
        static const uint8_t kCcs = 1;
        auto s = co_await SendRecords(te::kChangeCipherSpec, net::ConstBytes(reinterpret_cast<const std::byte*>(&kCcs), 1));
        if (!s) co_return Fail(s.error());
        break;
      }
      // A peer's record_size_limit of 4096 leaves 4095 data bytes per record in TLS 1.3 and 4096
      // in TLS 1.2. A limit of 0 means none was given and leaves max_fragment_ alone.
      case te::Action::Kind::kWriteKeys: {
        auto c = te::RecordCipher::New(a.keys);
        if (!c) co_return Fail(c.error());
        write_.emplace(std::move(*c));
        version_ = a.keys.tls13 ? te::kVersion13 : te::kVersion12;
        // TLS 1.3 counts the content type byte within the limit.
        if (uint16_t l = hs_->Info().record_size_limit)
          max_fragment_ = std::min<size_t>(te::kMaxPlaintext, a.keys.tls13 ? l - 1u : l);
        break;
      }
      case te::Action::Kind::kReadKeys: {
        // TLS 1.2 read keys wait in pending_read_ until the peer's ChangeCipherSpec, because
        // records before it are still in the clear. TLS 1.3 keys apply from the next record.
        if (!a.keys.tls13) {
          pending_read_ = std::move(a.keys);
          version_ = te::kVersion12;
          break;
        }
        auto c = te::RecordCipher::New(a.keys);
        if (!c) co_return Fail(c.error());
        read_.emplace(std::move(*c));
        read_level_ = a.level;
        version_ = te::kVersion13;
        break;
      }
    }
  }
  co_return Ok();
}

Task<void> EngineConn::LockWrite() {
  // One cancel wakes every waiter and the first to resume takes the lock, so the others must check
  // the flag again. The wait's error code is how a wake-up normally arrives and says nothing of a
  // failure.
  while (writing_) {
    write_done_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await write_done_.async_wait(use_nothrow);
    (void)ec;
  }
  writing_ = true;
}

void EngineConn::UnlockWrite() {
  writing_ = false;
  write_done_.cancel();
}

// Splits the payload into records and sends them in batches. The payload is read again after each
// write, so the caller must keep it alive until this returns.
Task<Result<>> EngineConn::SendRecords(uint8_t type, net::ConstBytes payload) {
  // Taken before the cipher is consulted: each Seal uses up a record number, so no other writer
  // may seal or write in between.
  co_await LockWrite();
  size_t prefix = write_ ? write_->Prefix() : te::kHeaderLen;
  size_t suffix = write_ ? write_->Suffix() : 0;
  // The size of the largest possible record. The loop starts another one only if this much is
  // free, so a record never runs past the buffer.
  size_t per = prefix + te::kMaxPlaintext + suffix;
  pool::Buffer out(per * kRecordsPerWrite);
  size_t off = 0;
  Result<> result = Ok();
  do {
    size_t used = 0;
    // The second condition lets an empty payload produce exactly one empty record; the break at
    // the end of the body stops it there.
    while (off < payload.size() || (payload.empty() && used == 0)) {
      if (used + per > out.Cap()) break;
      // The peer's size limit applies to protected records only, so plaintext ones use the
      // protocol's maximum.
      size_t n = std::min(payload.size() - off, write_ ? max_fragment_ : te::kMaxPlaintext);
      auto* rec = reinterpret_cast<uint8_t*>(out.Data()) + used;
      // The data goes behind room left for the header and any nonce, so that Seal can work in
      // place.
      std::memcpy(rec + prefix, payload.data() + off, n);
      const size_t before = used;
      if (write_) {
        used += write_->Seal(type, rec, n);
      } else {
        rec[0] = type;
        rec[1] = 3;
        rec[2] = 1;  // the first hello keeps the old record version, as clients do
        // The length is big-endian: 517 bytes become 2 and 5.
        rec[3] = static_cast<uint8_t>(n >> 8);
        rec[4] = static_cast<uint8_t>(n);
        if (type != te::kHandshake || hs_->Info().version) rec[2] = 3;
        used += te::kHeaderLen + n;
      }
      // The hook sees the finished record, header included, before the write, so also when that
      // write then fails.
      if (hooks_.sent) hooks_.sent(te::ByteView(rec, used - before));
      off += n;
      if (payload.empty()) break;
    }
    auto w = co_await conn_->Write(net::ConstBytes(out.Data(), used));
    if (!w) {
      result = Fail(w.error());
      // Leaves the loop rather than the function, so that the lock is released below.
      break;
    }
  } while (off < payload.size());
  UnlockWrite();
  co_return result;
}

// Sends the flight in records as long as those of the model, padding where the messages fall
// short. A flight that does not split into whole messages, or a group too large for one record,
// goes out through SendRecords instead.
Task<Result<>> EngineConn::SendMirrored(const te::Bytes& flight) {
  // Taking the list out empties mirror_, so later flights are sent normally.
  auto lengths = std::exchange(mirror_, {});
  const net::ConstBytes whole(reinterpret_cast<const std::byte*>(flight.data()), flight.size());
  // Groups of whole messages: one per record of the model, the rest in the last.
  std::vector<std::pair<size_t, size_t>> groups;  // offset, length
  for (size_t at = 0; at < flight.size();) {
    if (flight.size() - at < 4) co_return co_await SendRecords(te::kHandshake, whole);
    // A handshake message is a type byte, a three-byte length and the body: length bytes 0, 1, 2
    // mean 258, so the message takes 262 bytes.
    size_t n = 4 + (size_t{flight[at + 1]} << 16 | size_t{flight[at + 2]} << 8 | flight[at + 3]);
    if (n > flight.size() - at) co_return co_await SendRecords(te::kHandshake, whole);
    // With two model lengths and five messages, the first message stands alone and the other four
    // share the second record. There are thus never more groups than lengths, which makes indexing
    // lengths by group valid below.
    if (!groups.empty() && groups.size() >= lengths.size()) groups.back().second += n;
    else groups.emplace_back(at, n);
    at += n;
  }
  for (const auto& g : groups)
    if (g.second > max_fragment_) co_return co_await SendRecords(te::kHandshake, whole);
  const size_t prefix = write_->Prefix(), suffix = write_->Suffix();
  size_t cap = 0;
  // Padding only brings a record up to its model length, so the larger of the two sizes is enough
  // room.
  for (size_t i = 0; i < groups.size(); i++) cap += prefix + std::max(groups[i].second + suffix, lengths[i]);
  // Not locked earlier because the fallbacks above call SendRecords, which takes the same lock and
  // would wait for its own caller.
  co_await LockWrite();
  pool::Buffer out(cap);
  size_t used = 0;
  for (size_t i = 0; i < groups.size(); i++) {
    const auto [off, n] = groups[i];
    // TLSInnerPlaintext stays within 2^14 + 1 bytes.
    size_t pad = lengths[i] > n + suffix ? lengths[i] - n - suffix : 0;
    // A model length of 100 with 60 message bytes and a suffix of 17 gives 23 bytes of padding; a
    // group that already reaches its length gets none.
    pad = std::min(pad, te::kMaxPlaintext - n);
    auto* rec = reinterpret_cast<uint8_t*>(out.Data()) + used;
    std::memcpy(rec + prefix, flight.data() + off, n);
    used += write_->Seal(te::kHandshake, rec, n, pad);
  }
  auto w = co_await conn_->Write(net::ConstBytes(out.Data(), used));
  UnlockWrite();
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

Task<Result<>> EngineConn::SendAlert(uint8_t alert) {
  // Level 2 is fatal.
  uint8_t body[2] = {2, alert};
  auto r = co_await SendRecords(te::kAlert, net::ConstBytes(reinterpret_cast<const std::byte*>(body), 2));
  co_return r;
}

// Returns the next record, opened if read keys are set, as a view into in_ that holds until the
// next call. Errors kept in read_err_ are final and returned again on each later call.
Task<Result<EngineConn::Record>> EngineConn::ReadRecord() {
  if (read_err_) co_return Fail(*read_err_);
  if (in_.Cap() == 0) {
    in_ = pool::Buffer(kInCap);
    in_.Reset();
  }
  // Drop the record handed out last.
  if (record_end_) {
    // Dropping waits until this call because the caller was still using the record's bytes in the
    // buffer.
    in_.Advance(record_end_ - in_.Start());
    record_end_ = 0;
    if (in_.Empty()) in_.Reset();
  }
  for (;;) {
    auto content = in_.Content();
    auto len = te::RecordLength(te::ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    if (!len) {
      read_err_ = len.error();
      co_return Fail(len.error());
    }
    // A length of 0 means the header is not complete yet; in that case, as with a partial record,
    // more is read below.
    if (*len && *len <= content.size()) {
      auto* rec = reinterpret_cast<uint8_t*>(content.data());
      // An offset into the buffer, like Start() and End(). Start() stays at the front of the
      // record until the next call, so what lies unread begins here.
      record_end_ = in_.Start() + *len;
      if (hooks_.received) hooks_.received(te::ByteView(rec, *len));
      if (!read_) {
        if (rec[0] == te::kApplicationData) {
          read_err_ = Error::New("tls: unexpected application data before keys");
          co_return Fail(*read_err_);
        }
        if (*len - te::kHeaderLen > te::kMaxPlaintext) {
          read_err_ = Error::New("tls: oversized record received");
          co_return Fail(*read_err_);
        }
        co_return Record{rec[0], rec + te::kHeaderLen, *len - te::kHeaderLen};
      }
      // TLS 1.3 sends CCS and a plaintext alert in the clear at times.
      if (read_->Tls13() && (rec[0] == te::kChangeCipherSpec || rec[0] == te::kAlert))
        co_return Record{rec[0], rec + te::kHeaderLen, *len - te::kHeaderLen};
      if (!read_->Tls13() && rec[0] == te::kChangeCipherSpec) {
        read_err_ = Error::New("tls: unexpected ChangeCipherSpec");
        co_return Fail(*read_err_);
      }
      if (hooks_.unmask && !unmask_tried_) {
        // Set before the attempt, so only the first record to get here is ever tried.
        unmask_tried_ = true;
        // Unmasking and opening both change the bytes in place. If the attempt fails, the copy
        // puts the record back for the ordinary Open below, which also relies on the failed one
        // not having used up a record number.
        const te::Bytes untouched(rec, rec + *len);
        if (hooks_.unmask(rec, *len)) {
          if (auto o = read_->Open(rec, *len)) {
            unmasked_ = true;
            co_return Record{o->type, o->data, o->len};
          }
          std::memcpy(rec, untouched.data(), untouched.size());
        }
      }
      auto o = read_->Open(rec, *len);
      if (!o) {
        // Stored before the alert is sent, since that suspends and other calls may look at the
        // error meanwhile.
        read_err_ = o.error();
        auto alert = co_await SendAlert(te::kBadRecordMac);
        (void)alert;
        co_return Fail(*read_err_);
      }
      co_return Record{o->type, o->data, o->len};
    }
    // Make room: move the partial record to the front.
    if (in_.Start() > 0 && in_.Free().size() < te::kMaxRecord) {
      // The ranges can overlap, hence memmove. Reset forgets the content, so its length is saved
      // first and restored by Extend.
      size_t n = in_.Len();
      std::memmove(in_.Data(), in_.Content().data(), n);
      in_.Reset();
      in_.Extend(n);
    }
    auto r = co_await conn_->Read(in_.Free());
    if (!r) {
      // A passed read deadline cuts one read short (a peek that waited long
      // enough); the stream goes on once the deadline moves.
      if (!r.error().Is(ErrEOF) && !r.error().Is(ErrTimeout)) read_err_ = r.error();
      // Bytes of a partial record stay in in_, so a call after a timeout carries on where this one
      // stopped.
      co_return Fail(r.error());
    }
    in_.Extend(*r);
  }
}

// Copies, because plain_ points into in_. Call it before TakeRaw, which releases that buffer and
// discards the plaintext left in it.
std::optional<pool::Buffer> EngineConn::TakePlaintext() {
  if (!plain_len_) return std::nullopt;
  pool::Buffer b(plain_len_);
  b.Reset();
  b.Write(net::ConstBytes(reinterpret_cast<const std::byte*>(plain_), plain_len_));
  plain_len_ = 0;
  return b;
}

std::optional<pool::Buffer> EngineConn::TakeRaw() {
  if (in_.Cap() == 0) return std::nullopt;
  // With a handed-out record ending at 300 and data up to 420, the 120 bytes from 300 on are raw;
  // with none handed out, everything from Start() is.
  const size_t from = record_end_ ? record_end_ : in_.Start();
  std::optional<pool::Buffer> out;
  if (in_.End() > from) {
    const size_t n = in_.End() - from;
    pool::Buffer b(n);
    b.Reset();
    b.Write(net::ConstBytes(in_.Data() + from, n));
    out = std::move(b);
  }
  in_.Release();
  record_end_ = 0;
  plain_len_ = 0;
  return out;
}

// Gives the read buffer back once the last record is handed out and nothing
// was read behind it, so an idle connection holds none.
void EngineConn::ReleaseDrained() {
  // Undelivered plaintext still lies in the buffer, so it cannot go yet.
  if (plain_len_ || in_.Cap() == 0) return;
  const size_t from = record_end_ ? record_end_ : in_.Start();
  if (in_.End() > from) return;
  in_.Release();
  record_end_ = 0;
}

Task<Result<>> EngineConn::WaitReadable() {
  if (!hs_ || !hs_->Done()) co_return Fail(ErrNotSupported);
  // A stored close or error counts as ready, so that the caller goes on to Read and gets it at
  // once.
  if (plain_len_ || eof_ || read_err_) co_return Ok();
  // The bytes may be only part of a record or hold no application data, so Read can still wait
  // after this.
  if (in_.Cap() != 0 && in_.End() > (record_end_ ? record_end_ : in_.Start())) co_return Ok();
  co_return co_await conn_->WaitReadable();
}

Task<Result<size_t>> EngineConn::Read(net::MutableBytes buf) {
  if (!hs_ || !hs_->Done()) co_return Fail(Error::New("tls: read before the handshake"));
  for (;;) {
    if (plain_len_) {
      size_t n = std::min(plain_len_, buf.size());
      std::memcpy(buf.data(), plain_, n);
      plain_ += n;
      plain_len_ -= n;
      // Safe to call only after the copy above, as it may give away the memory plain_ points to.
      ReleaseDrained();
      co_return n;
    }
    if (eof_) co_return Fail(ErrEOF);
    auto rec = co_await ReadRecord();
    if (!rec) {
      if (rec.error().Is(ErrEOF)) co_return Fail(ErrEOF);  // a close without close_notify ends the stream too
      co_return Fail(rec.error());
    }
    switch (rec->type) {
      case te::kApplicationData:
        // The view stays valid because ReadRecord is not called again until plain_len_ is 0. An
        // empty record leaves it at 0, so the loop reads on instead of returning 0 bytes.
        plain_ = rec->data;
        plain_len_ = rec->len;
        break;
      case te::kAlert: {
        auto a = OnAlert(*rec);
        if (a.error().Is(ErrEOF)) {
          // Later reads then return ErrEOF without touching the connection below.
          eof_ = true;
          co_return Fail(ErrEOF);
        }
        read_err_ = a.error();
        co_return Fail(a.error());
      }
      case te::kHandshake: {
        // Messages after the handshake, such as session tickets and key updates, go to the same
        // machine. Applying its answer can send records, so a Read may also write to the
        // connection.
        auto p = hs_->Provide(read_level_, te::ByteView(rec->data, rec->len));
        if (!p) {
          read_err_ = p.error();
          co_return Fail(p.error());
        }
        auto actions = hs_->TakeActions();
        auto a = co_await Apply(std::move(actions));
        if (!a) co_return Fail(a.error());
        break;
      }
      default:
        read_err_ = Error::New("tls: unexpected record");
        co_return Fail(*read_err_);
    }
  }
}

Task<Result<size_t>> EngineConn::Write(net::ConstBytes buf) {
  if (!hs_ || !hs_->Done()) co_return Fail(Error::New("tls: write before the handshake"));
  // SendRecords would turn an empty payload into an empty record on the wire.
  if (buf.empty()) co_return 0;
  auto r = co_await SendRecords(te::kApplicationData, buf);
  if (!r) co_return Fail(r.error());
  // Either the whole buffer was written or an error is returned; after an error some of its
  // records may already have been sent.
  co_return buf.size();
}

}  // namespace nimbra::tls

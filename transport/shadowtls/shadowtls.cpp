/*
 * Implements both ends of ShadowTLS: a TLS handshake with another server is relayed first, and the
 * same connection then carries the data stream. Client handshakes over a stream that watches the
 * records, then passes its reader and HMAC state to a framed connection. Service::Accept reads the
 * ClientHello, dials a handshake server and works in both directions at once: a spawned
 * ForwardRecords writes to the client while the accepting coroutine forwards the client's side.
 * The two share a Forwarder, and Stop has to complete before the data stream writes to the client,
 * or their records would mix.
 */
#include "transport/shadowtls/shadowtls.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <deque>
#include <optional>

#include "common/net/relay.h"
#include "common/net/wrapper.h"
#include "common/net/wrappers.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "component/tlsengine/crypto.h"
#include "component/tlsengine/messages.h"

namespace nimbra::shadowtls {
namespace {

namespace te = tlsengine;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::span<const uint8_t> Bytes(net::ConstBytes b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }
net::ConstBytes Raw(std::span<const uint8_t> b) { return std::as_bytes(b); }

void PutHeader(uint8_t* p, uint8_t type, size_t len) {
  p[0] = type;
  // 3, 3 is the TLS 1.2 record version, which TLS 1.3 records carry too. The length that follows
  // is big-endian: 300 becomes the bytes 1 and 44.
  p[1] = 3;
  p[2] = 3;
  p[3] = uint8_t(len >> 8);
  p[4] = uint8_t(len);
}

// Both ends must start from the same password and server random. The label keeps the sums apart:
// "C" for client data, "S" for server data and none for records relayed from the handshake server,
// so a tag of one kind does not verify as another.
Hmac KeyedWith(std::string_view password, std::span<const uint8_t> random, std::string_view label = {}) {
  Hmac h(Bytes(password));
  h.Update(random);
  h.Update(Bytes(label));
  return h;
}

// SHA-256 of the password and the server random: the mask of the
// application data the server relays during the handshake.
std::array<uint8_t, 32> MaskKey(std::string_view password, std::span<const uint8_t> random) {
  std::array<uint8_t, 32> k{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, password.data(), password.size());
  EVP_DigestUpdate(c, random.data(), random.size());
  unsigned n = 0;
  EVP_DigestFinal_ex(c, k.data(), &n);
  EVP_MD_CTX_free(c);
  return k;
}

// XOR undoes itself, so the same call masks and unmasks. The key starts over with each call and
// repeats every 32 bytes (byte 32 uses key[0] again), so both ends must apply it to exactly the
// same record body.
void Mask(std::span<uint8_t> data, const std::array<uint8_t, 32>& key) {
  for (size_t i = 0; i < data.size(); i++) data[i] ^= key[i % key.size()];
}

// The server random of a ServerHello record, or nothing.
std::optional<std::array<uint8_t, 32>> ServerRandom(std::span<const uint8_t> rec) {
  // Behind the record header come 4 bytes of message type and length and 2 of version, then the
  // random; with fewer than 38 bytes there it cannot be complete.
  if (rec.size() < kHeaderLen + 4 + 2 + 32 || rec[0] != kHandshake || rec[kHeaderLen] != te::msg::kServerHello)
    return std::nullopt;
  std::array<uint8_t, 32> r;
  std::memcpy(r.data(), rec.data() + kHeaderLen + 4 + 2, r.size());
  return r;
}

bool ServerHelloIsTls13(std::span<const uint8_t> rec) {
  if (rec.size() < kHeaderLen + 4) return false;
  const uint8_t* m = rec.data() + kHeaderLen;
  size_t len = size_t(m[1]) << 16 | size_t(m[2]) << 8 | m[3];
  // The message must fit in this one record. A ServerHello that continues in a second record
  // counts as not TLS 1.3.
  if (len > rec.size() - kHeaderLen - 4) return false;
  auto sh = te::ServerHello::Parse({m + 4, len});
  return sh && sh->selected_version == te::kVersion13;
}

// ---- data connections -------------------------------------------------------

// Reads whole records and hands out their payloads; writes payloads as
// application-data records. The layout of a payload inside its record is
// the subclass's.
class FramedConn : public net::WrapperConn {
 public:
  FramedConn(net::ConnPtr c, RecordReader in, std::vector<uint8_t> first)
      : WrapperConn(std::move(c)), in_(std::move(in)), held_(std::move(first)), wbuf_(kHeaderLen + 8 + kMaxPayload) {}

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    // Open yields an empty span for a record to skip, and a payload may be empty too, so this
    // loops until there are bytes to hand out. plain_ is a view and not a copy, which is why the
    // next record is fetched only when it is used up.
    while (pos_ == held_.size() && plain_.empty()) {
      auto rec = co_await in_.Next(*conn_);
      if (!rec) co_return Fail(rec.error());
      auto r = *rec;
      if (r[0] == kAlert) co_return Fail(ErrEOF);  // the peer's close_notify
      if (r[0] != kApplicationData) co_return Fail(Error(ErrRecord, "shadowtls: unexpected record type"));
      auto p = Open(r.subspan(kHeaderLen));
      if (!p) co_return Fail(p.error());
      plain_ = *p;
    }
    size_t n = 0;
    if (pos_ < held_.size()) {
      n = std::min(buf.size(), held_.size() - pos_);
      std::memcpy(buf.data(), held_.data() + pos_, n);
      pos_ += n;
      if (pos_ == held_.size()) {
        // The swap releases the storage, which clear() need not do. Resetting pos_ keeps it equal
        // to the size, the sign that nothing is held any more.
        std::vector<uint8_t>().swap(held_);
        pos_ = 0;
      }
      co_return n;
    }
    n = std::min(buf.size(), plain_.size());
    std::memcpy(buf.data(), plain_.data(), n);
    plain_ = plain_.subspan(n);
    co_return n;
  }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      size_t n = std::min(kMaxPayload, buf.size() - done);
      auto chunk = Bytes(buf.subspan(done, n));
      // Prefix changes the subclass's state (a tag spent, an HMAC advanced), so it runs exactly
      // once per record and in sending order. It also has to come before the header, whose length
      // includes the prefix.
      size_t pre = Prefix(chunk, wbuf_.data() + kHeaderLen);
      PutHeader(wbuf_.data(), kApplicationData, pre + n);
      std::memcpy(wbuf_.data() + kHeaderLen + pre, chunk.data(), n);
      auto w = co_await conn_->Write(Raw({wbuf_.data(), kHeaderLen + pre + n}));
      if (!w) co_return Fail(w.error());
      done += n;
    }
    co_return buf.size();
  }

 protected:
  // The payload of a record body, or nothing to deliver (empty span).
  virtual Result<std::span<uint8_t>> Open(std::span<uint8_t> body) = 0;
  // Writes what goes before a payload; returns its length (at most 8).
  virtual size_t Prefix(std::span<const uint8_t> payload, uint8_t* out) = 0;

 private:
  RecordReader in_;
  std::vector<uint8_t> held_;  // payload read during the handshake
  size_t pos_ = 0;
  std::span<uint8_t> plain_;
  std::vector<uint8_t> wbuf_;
};

// Version 2: plain payloads; the client's first record carries the first
// 8 bytes of the HMAC of the server's handshake flights.
class V2Conn final : public FramedConn {
 public:
  V2Conn(net::ConnPtr c, RecordReader in, std::vector<uint8_t> first, std::optional<std::array<uint8_t, 8>> tag)
      : FramedConn(std::move(c), std::move(in), std::move(first)), tag_(tag) {}

 protected:
  Result<std::span<uint8_t>> Open(std::span<uint8_t> body) override { return body; }
  size_t Prefix(std::span<const uint8_t>, uint8_t* out) override {
    // The tag marks only the first record, where the server switches from handshake to data. The
    // server's own V2Conn is built without a tag, so its records carry none.
    if (!tag_) return 0;
    std::memcpy(out, tag_->data(), tag_->size());
    tag_.reset();
    return 8;
  }

 private:
  std::optional<std::array<uint8_t, 8>> tag_;
};

// Version 3: every payload follows 4 bytes of the sender's running HMAC.
// Records the client still receives from the handshake server carry the
// handshake's HMAC and are skipped until the first data record.
class V3Conn final : public FramedConn {
 public:
  V3Conn(net::ConnPtr c, RecordReader in, std::vector<uint8_t> first, Hmac add, Hmac verify, std::optional<Hmac> ignore)
      : FramedConn(std::move(c), std::move(in), std::move(first)),
        add_(std::move(add)),
        verify_(std::move(verify)),
        ignore_(std::move(ignore)) {}

 protected:
  Result<std::span<uint8_t>> Open(std::span<uint8_t> body) override {
    // A body too short for a tag is an error here, unlike during the handshake, where such a
    // record is simply passed on.
    if (body.size() < kHmacLen) return Fail(ErrVerify);
    auto tag = body.first(kHmacLen);
    auto data = body.subspan(kHmacLen);
    if (ignore_) {
      if (ignore_->Verify(data, tag)) return std::span<uint8_t>();
      // The first record that is not the handshake server's ends the skipping for good. That same
      // record must then verify as data, so from here on a record of the handshake server would
      // fail the connection.
      ignore_.reset();
    }
    if (!verify_.Verify(data, tag)) return Fail(ErrVerify);
    return data;
  }
  size_t Prefix(std::span<const uint8_t> payload, uint8_t* out) override {
    // The sum runs over all payloads sent so far and not just this one, so a tag also vouches for
    // the order: if a record were lost or moved, the peer's check would fail.
    add_.Update(payload);
    auto s = add_.Sum();
    std::memcpy(out, s.data(), kHmacLen);
    return kHmacLen;
  }

 private:
  Hmac add_;
  Hmac verify_;
  std::optional<Hmac> ignore_;
};

// ---- client handshake streams ----------------------------------------------------

// Hands the TLS client one record per read, so that what it has consumed
// ends on a record boundary.
class RecordStream : public net::WrapperConn {
 public:
  explicit RecordStream(net::ConnPtr c) : WrapperConn(std::move(c)) {}
  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    if (pending_.empty()) {
      auto rec = co_await in_.Next(*conn_);
      if (!rec) co_return Fail(rec.error());
      // pending_ is a view into what the reader returned, so a new record may be fetched only
      // after the TLS client has taken the last byte of this one.
      pending_ = OnRecord(*rec);
    }
    size_t n = std::min(buf.size(), pending_.size());
    std::memcpy(buf.data(), pending_.data(), n);
    pending_ = pending_.subspan(n);
    co_return n;
  }
  // To be called once the handshake is over. The reader may already hold bytes beyond the last
  // record, and the data connection would lose them if it began with a new reader.
  RecordReader TakeReader() { return std::move(in_); }

 protected:
  // What the TLS client sees of a record.
  virtual std::span<uint8_t> OnRecord(std::span<uint8_t> rec) = 0;

 private:
  RecordReader in_;
  std::span<uint8_t> pending_;
};

class V2Stream final : public RecordStream {
 public:
  V2Stream(net::ConnPtr c, std::string_view password) : RecordStream(std::move(c)), hmac_(Bytes(password)) {}
  std::array<uint8_t, 8> Tag() const {
    auto s = hmac_.Sum();
    std::array<uint8_t, 8> t;
    std::memcpy(t.data(), s.data(), t.size());
    return t;
  }

 protected:
  std::span<uint8_t> OnRecord(std::span<uint8_t> rec) override {
    // Whole records are summed, headers included, because the server sums them the same way as it
    // forwards them; leaving the header out would make the tags differ.
    hmac_.Update(rec);
    return rec;
  }

 private:
  Hmac hmac_;
};

class V3Stream final : public RecordStream {
 public:
  V3Stream(net::ConnPtr c, std::string password) : RecordStream(std::move(c)), password_(std::move(password)) {}
  bool Authorized() const { return authorized_; }
  const std::array<uint8_t, 32>& Random() const { return random_; }
  std::optional<Hmac> TakeHmac() { return std::move(hmac_); }

 protected:
  std::span<uint8_t> OnRecord(std::span<uint8_t> rec) override {
    // Records pass unchanged until a ServerHello supplies the random. That record itself stays out
    // of the HMAC, as it does on the server, where the sum begins with the first application-data
    // record after it.
    if (!hmac_) {
      if (auto r = ServerRandom(rec)) {
        random_ = *r;
        hmac_.emplace(KeyedWith(password_, random_));
        key_ = MaskKey(password_, random_);
      }
      return rec;
    }
    if (rec[0] != kApplicationData || rec.size() < kHeaderLen + kHmacLen) return rec;
    auto body = rec.subspan(kHeaderLen);
    // A record without a valid tag goes to the TLS client untouched, so the handshake can still
    // complete against a server that does not know the password. Authorized() then stays false,
    // and Client refuses the connection.
    if (!hmac_->Verify(body.subspan(kHmacLen), body.first(kHmacLen))) return rec;
    authorized_ = true;
    // Removes the tag without moving the body. With a 5-byte header and a 4-byte tag, the new
    // header fills bytes 4 to 8, over the old header's last byte and the tag, and the body stays
    // at byte 9. This destroys the tag, so it has to follow the check.
    auto out = rec.subspan(kHmacLen);
    Mask(out.subspan(kHeaderLen), key_);
    PutHeader(out.data(), kApplicationData, out.size() - kHeaderLen);
    return out;
  }

 private:
  std::string password_;
  std::optional<Hmac> hmac_;
  std::array<uint8_t, 32> random_{};
  std::array<uint8_t, 32> key_{};
  bool authorized_ = false;
};

// ---- server helpers ------------------------------------------------------------

Task<Result<>> WriteAll(net::Conn& c, std::span<const uint8_t> b) {
  if (b.empty()) co_return Ok();
  auto w = co_await c.Write(Raw(b));
  if (!w) co_return Fail(w.error());
  co_return Ok();
}

// Hands the connection to the handshake server for good: what was read
// ahead from each side goes first, then both directions are relayed.
Task<Result<Accepted>> Fallback(net::ConnPtr client, RecordReader& from_client, net::ConnPtr hs,
                                RecordReader* from_hs) {
  // Relay works on the connections themselves and would not see what the readers have buffered, so
  // those bytes have to go out before it starts.
  auto up = co_await WriteAll(*hs, from_client.Rest());
  if (up && from_hs) up = co_await WriteAll(*client, from_hs->Rest());
  if (up) co_await net::Relay(client, hs);
  (void)client->Close();
  (void)hs->Close();
  // The result is a failure even when the relay ran to its normal end: both connections are closed
  // by now, and there is no data stream for the caller to serve.
  co_return Fail(ErrFallback);
}

// The handshake server's side while the client handshakes: every record
// goes to the client, as `edit` has it, until the handshake server ends or
// the exchange switches to data.
struct Forwarder {
  task::Event done;
  std::atomic<bool> switched{false};
};

// Ends the forwarding and waits until it no longer writes to the client.
Task<void> Stop(std::shared_ptr<Forwarder> f, net::ConnPtr hs) {
  // The flag is set before the close. The close makes the forwarder's pending read fail, and if it
  // then found the flag unset, it would close the client that the data stream is about to use.
  f->switched = true;
  (void)hs->Close();
  co_await f->done.Wait();
}

template <class Edit>
Task<void> ForwardRecords(std::shared_ptr<Forwarder> f, net::ConnPtr hs, std::shared_ptr<RecordReader> in,
                          net::ConnPtr client, Edit edit) {
  for (;;) {
    auto rec = co_await in->Next(*hs);
    // The flag is tested after the read, so a record that arrives during the switch is dropped and
    // not written into the data stream.
    if (!rec || f->switched) break;
    // The edit runs before the write, so its sum or flag is in place before the client can react
    // to the record.
    auto out = edit(*rec);
    auto w = co_await WriteAll(*client, out);
    if (!w) break;
  }
  // A handshake server that ends (or fails) ends the client's connection,
  // unless the data stream has taken it over.
  if (!f->switched) (void)client->Close();
  // Reached on each way out of the loop, since Stop waits for it and would otherwise hang.
  f->done.Set();
}

// Forwards the client's records to the handshake server until `take` finds
// the first record of the data stream; returns that record's payload.
template <class Take>
Task<Result<std::vector<uint8_t>>> UntilData(net::Conn& client, RecordReader& in, std::shared_ptr<Forwarder> f,
                                             net::ConnPtr hs, Take take) {
  for (;;) {
    auto rec = co_await in.Next(client);
    if (!rec) {
      // Each exit stops the forwarder first, so the caller gets back a client connection that
      // nothing else is writing to.
      co_await Stop(f, hs);
      co_return Fail(rec.error());
    }
    // A record that `take` turns down still belongs to the handshake and goes on unchanged. The
    // one it accepts is not forwarded.
    if (auto data = take(*rec)) {
      co_await Stop(f, hs);
      co_return std::move(*data);
    }
    auto w = co_await WriteAll(*hs, *rec);
    if (!w) {
      co_await Stop(f, hs);
      co_return Fail(w.error());
    }
  }
}

}  // namespace

// ---- client ------------------------------------------------------------

Task<Result<net::ConnPtr>> Client(task::Context ctx, net::ConnPtr conn, ClientConfig cfg) {
  NIMBRA_CO_TRY_VOID(CheckVersion(cfg.Version));
  switch (cfg.Version) {
    case 1: {
      auto hs = co_await cfg.Handshake(ctx, conn, nullptr);
      if (!hs) co_return Fail(hs.error());
      // Version 1 has no framing, so the bare connection becomes the data stream.
      co_return conn;
    }
    case 2: {
      auto s = std::make_shared<V2Stream>(conn, cfg.Password);
      auto hs = co_await cfg.Handshake(ctx, s, nullptr);
      if (!hs) co_return Fail(hs.error());
      // The tag is read only after the handshake, when the sum covers every record the TLS client
      // has taken in. The server looks for the same value among its recent sums.
      co_return net::ConnPtr(std::make_shared<V2Conn>(conn, s->TakeReader(), std::vector<uint8_t>{}, s->Tag()));
    }
    default: {
      auto s = std::make_shared<V3Stream>(conn, cfg.Password);
      std::string password = cfg.Password;
      SessionIdSigner sign = [password](std::span<uint8_t> hello) { return SignSessionId(hello, password); };
      auto hs = co_await cfg.Handshake(ctx, s, std::move(sign));
      if (!hs) co_return Fail(hs.error());
      // A completed handshake proves only that some TLS server answered. At least one record with
      // a valid tag is needed to show that the other side knows the password.
      if (!s->Authorized()) co_return Fail(ErrHijacked);
      // The client signs with "C" and verifies with "S"; Accept uses the labels the other way
      // round. Both sums start at the first data payload.
      Hmac add = KeyedWith(cfg.Password, s->Random(), "C");
      Hmac verify = KeyedWith(cfg.Password, s->Random(), "S");
      co_return net::ConnPtr(std::make_shared<V3Conn>(conn, s->TakeReader(), std::vector<uint8_t>{}, std::move(add),
                                                      std::move(verify), s->TakeHmac()));
    }
  }
}

// ---- server ------------------------------------------------------------

Result<std::shared_ptr<Service>> Service::New(ServiceConfig cfg) {
  NIMBRA_TRY_VOID(CheckVersion(cfg.Version));
  if (cfg.Version == 3 && cfg.Users.empty()) return Fail(ErrMissingUsers);
  // With a wildcard the default address may be empty, because the client's server name can supply
  // one. Pick still returns nullptr for a connection where it does not.
  if (cfg.Handshake.Address.empty() && cfg.Wildcard == WildcardSNI::kOff) return Fail(ErrMissingHandshake);
  // With the map emptied, version 1 is left with the wildcard and the default server.
  if (cfg.Version == 1) cfg.HandshakeForServerName.clear();
  return std::shared_ptr<Service>(new Service(std::move(cfg)));
}

// An exact name wins, then the wildcard, then the default. `wildcard` is storage lent by the
// caller, and the result may point to it, so it must live as long as the result is used. Under
// kAuthed a recognised user asking for example.com gets example.com:443 through the default
// dialer, while anyone else gets the default server. Accept recognises users only in version 3, so
// kAuthed selects nothing in the others.
const HandshakeServer* Service::Pick(const std::string& sni, bool authed, HandshakeServer& wildcard) const {
  if (auto it = cfg_.HandshakeForServerName.find(sni); it != cfg_.HandshakeForServerName.end()) return &it->second;
  const bool wild = cfg_.Wildcard == WildcardSNI::kAll || (cfg_.Wildcard == WildcardSNI::kAuthed && authed);
  if (wild && !sni.empty()) {
    wildcard.Address = sni + ":443";
    wildcard.Dial = cfg_.Handshake.Dial;
    return &wildcard;
  }
  if (cfg_.Handshake.Address.empty()) return nullptr;
  return &cfg_.Handshake;
}

Task<Result<Accepted>> Service::Accept(task::Context ctx, net::ConnPtr client) {
  RecordReader in;
  auto first = co_await in.Next(*client);
  if (!first) co_return Fail(first.error());
  if ((*first)[0] != kHandshake) co_return Fail(Error(ErrRecord, "shadowtls: not a TLS handshake"));
  // The record is only a view, and the hello is needed again after the dial, so it is copied.
  std::vector<uint8_t> hello(first->begin(), first->end());
  auto msg = std::span<const uint8_t>(hello).subspan(kHeaderLen);

  std::string sni;
  if (auto ch = te::ClientHello::Parse(msg))
    if (const auto* e = ch->Find(te::ext::kServerName)) sni = te::ParseServerName(e->body);
  std::string user, password;
  bool authed = false;
  if (cfg_.Version == 3) {
    // The first user whose password fits the signed session id is taken, so users who share a
    // password are all reported under the first one's name.
    for (const auto& u : cfg_.Users)
      if (CheckSessionId(msg, u.Password)) {
        user = u.Name;
        password = u.Password;
        authed = true;
        break;
      }
  }
  HandshakeServer wildcard;
  const HandshakeServer* target = Pick(sni, authed, wildcard);
  if (!target || !target->Dial) co_return Fail(ErrMissingHandshake);
  auto dialed = co_await target->Dial(ctx, target->Address);
  if (!dialed) co_return Fail(dialed.error().Wrap("shadowtls: handshake server"));
  net::ConnPtr hs = *dialed;
  // From here the handshake server's own timeouts govern the exchange.
  (void)client->SetReadDeadline(net::kNoDeadline);
  // The hello is passed on byte for byte, signed session id included: client and handshake server
  // both hash it, and a change would break their handshake.
  auto sent = co_await WriteAll(*hs, hello);
  if (!sent) {
    (void)hs->Close();
    co_return Fail(sent.error());
  }

  if (cfg_.Version == 1 || cfg_.Version == 2) {
    // The handshake server's flights go through as they are; version 1
    // watches for its Finished (the first handshake record after its
    // ChangeCipherSpec), version 2 keeps the HMAC of each flight's end.
    auto f = std::make_shared<Forwarder>();
    auto hs_in = std::make_shared<RecordReader>();
    auto sums = std::make_shared<std::deque<std::array<uint8_t, 8>>>();
    auto finished = std::make_shared<bool>(false);
    if (cfg_.Version == 1) {
      auto ccs = std::make_shared<bool>(false);
      task::Spawn(client->GetExecutor(),
                  ForwardRecords(f, hs, hs_in, client, [ccs, finished](std::span<uint8_t> rec) {
                    if (rec[0] == kChangeCipherSpec) *ccs = true;
                    else if (rec[0] == kHandshake && *ccs) *finished = true;
                    return rec;
                  }),
                  "shadowtls-handshake");
    } else {
      auto h = std::make_shared<Hmac>(Bytes(cfg_.Password));
      task::Spawn(client->GetExecutor(),
                  ForwardRecords(f, hs, hs_in, client, [h, sums](std::span<uint8_t> rec) {
                    h->Update(rec);
                    auto s = h->Sum();
                    std::array<uint8_t, 8> t;
                    std::memcpy(t.data(), s.data(), t.size());
                    sums->push_back(t);
                    // The client's tag covers the records it had read when its handshake ended,
                    // and more, such as session tickets, may have been forwarded since. Hence the
                    // last eight sums are kept: after ten records, those of records 3 to 10.
                    if (sums->size() > 8) sums->pop_front();
                    return rec;
                  }),
                  "shadowtls-handshake");
    }
    if (cfg_.Version == 1) {
      // Raw chunks: whatever the client sends after the handshake server's
      // Finished is the data stream.
      auto pending = in.Rest();
      std::vector<uint8_t> first_data;
      // The reader may have taken in more than the hello. The loop below reads the connection
      // directly, so those bytes must reach the handshake server first to keep the order.
      if (!pending.empty()) {
        auto w = co_await WriteAll(*hs, pending);
        if (!w) {
          co_await Stop(f, hs);
          co_return Fail(w.error());
        }
      }
      pool::Buffer buf(pool::kRelayBufferSize);
      for (;;) {
        auto r = co_await client->Read(buf.Storage());
        if (!r) {
          co_await Stop(f, hs);
          co_return Fail(r.error());
        }
        auto got = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.Data()), *r);
        // Tested after the read returns, so a chunk that was awaited before the Finished and
        // arrives after it counts as data.
        if (*finished) {
          co_await Stop(f, hs);
          // This chunk is already off the connection, so it is handed over with it to be read
          // first.
          co_return Accepted{net::NewCachedConn(client, Raw(got)), ""};
        }
        auto w = co_await WriteAll(*hs, got);
        if (!w) {
          co_await Stop(f, hs);
          co_return Fail(w.error());
        }
      }
    }
    auto take = [sums](std::span<uint8_t> r) -> std::optional<std::vector<uint8_t>> {
      // In TLS 1.3 the client's encrypted Finished is an application-data record as well, so the
      // type alone does not mark the data stream. Only a known tag does; other records go on to
      // the handshake server.
      if (r[0] != kApplicationData || r.size() < kHeaderLen + 8) return std::nullopt;
      bool match = false;
      for (const auto& t : *sums) match = match || CRYPTO_memcmp(t.data(), r.data() + kHeaderLen, 8) == 0;
      if (!match) return std::nullopt;
      return std::vector<uint8_t>(r.begin() + kHeaderLen + 8, r.end());
    };
    auto data = co_await UntilData(*client, in, f, hs, take);
    if (!data) co_return Fail(data.error());
    // The reader moves along with anything it has read ahead, and the first payload is delivered
    // before it. There is no tag, since only the client sends one.
    co_return Accepted{std::make_shared<V2Conn>(client, std::move(in), std::move(*data), std::nullopt), ""};
  }

  // Version 3.
  auto hs_in = std::make_shared<RecordReader>();
  // A hello that no user signed is relayed in full, so whoever sent it deals with the handshake
  // server alone.
  if (!authed) co_return co_await Fallback(client, in, hs, hs_in.get());
  auto sh = co_await hs_in->Next(*hs);
  if (!sh) {
    (void)hs->Close();
    co_return Fail(sh.error().Wrap("shadowtls: handshake server"));
  }
  auto random = ServerRandom(*sh);
  const bool tls13 = random && ServerHelloIsTls13(*sh);
  // The ServerHello is sent as it is, before the choice below: a fallback relays only what follows
  // it, and our client needs its random to start the HMAC and the mask.
  auto fw = co_await WriteAll(*client, *sh);
  if (!fw) {
    (void)hs->Close();
    co_return Fail(fw.error());
  }
  // A strict server never touches a handshake that cannot carry version 3.
  if (!random || (cfg_.StrictMode && !tls13)) co_return co_await Fallback(client, in, hs, hs_in.get());

  // Without a label, to match the HMAC that V3Stream starts from the same ServerHello.
  auto sr = std::make_shared<Hmac>(KeyedWith(password, *random));
  auto key = MaskKey(password, *random);
  auto f = std::make_shared<Forwarder>();
  // One buffer serves all records. ForwardRecords waits for each write before it edits the next
  // record, so the contents are never replaced while they are being sent.
  auto wbuf = std::make_shared<std::vector<uint8_t>>(kHeaderLen + kHmacLen + kMaxRecordBody);
  task::Spawn(client->GetExecutor(),
              ForwardRecords(f, hs, hs_in, client, [sr, key, wbuf](std::span<uint8_t> rec) -> std::span<uint8_t> {
                if (rec[0] != kApplicationData) return rec;
                // Masked and tagged, so that our client knows this server.
                auto body = rec.subspan(kHeaderLen);
                // Masking comes before the HMAC because the client verifies the masked bytes and
                // only then unmasks them. In the other order its check would fail.
                Mask(body, key);
                sr->Update(body);
                auto s = sr->Sum();
                auto& out = *wbuf;
                PutHeader(out.data(), kApplicationData, kHmacLen + body.size());
                std::memcpy(out.data() + kHeaderLen, s.data(), kHmacLen);
                std::memcpy(out.data() + kHeaderLen + kHmacLen, body.data(), body.size());
                return {out.data(), kHeaderLen + kHmacLen + body.size()};
              }),
              "shadowtls-handshake");
  auto from_client = std::make_shared<Hmac>(KeyedWith(password, *random, "C"));
  auto take = [from_client](std::span<uint8_t> r) -> std::optional<std::vector<uint8_t>> {
    if (r[0] != kApplicationData || r.size() < kHeaderLen + kHmacLen) return std::nullopt;
    auto body = r.subspan(kHeaderLen);
    // Records turned down here must not count towards the sum, since the client's "C" HMAC covers
    // its data payloads alone.
    if (!from_client->Verify(body.subspan(kHmacLen), body.first(kHmacLen))) return std::nullopt;
    return std::vector<uint8_t>(body.begin() + kHmacLen, body.end());
  };
  auto data = co_await UntilData(*client, in, f, hs, take);
  if (!data) co_return Fail(data.error());
  Hmac to_client = KeyedWith(password, *random, "S");
  // The HMAC that accepted the first payload goes on as the verifier, because the client's sum
  // runs on from that payload; a new one would reject the second record. The last argument is
  // empty, as only a client can still receive tagged records of the handshake server.
  co_return Accepted{std::make_shared<V3Conn>(client, std::move(in), std::move(*data), std::move(to_client),
                                              std::move(*from_client), std::nullopt),
                     user};
}

}  // namespace nimbra::shadowtls

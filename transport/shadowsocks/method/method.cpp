/*
 * Turns a method name and password into a Method object that carries the SOCKS5-form target in
 * front of each stream or datagram and leaves encryption to the cipher packages. New looks the
 * name up in the tables and builds either a ClassicMethod around a core cipher or a Method2022
 * around a 2022 key. On the client side a connection wrapper adds the target, while on the server
 * side Accept and OpenPacket recover it and SealReply builds the answer. A Method is shared as
 * const by its connections, so replay filters and the 2022 session table are the state that
 * outlives a single call.
 */
#include "transport/shadowsocks/method/method.h"

#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "transport/shadowsocks/method/rare.h"
#include "transport/socks5/socks5.h"

namespace nimbra::ssmethod {
namespace {

using aead::Bytes;
using aead::MutBytes;

// The AEAD methods whose primitive OpenSSL or libsodium has, and ours.
const AeadRow* FindAead(std::string_view name) {
  // The number is the key length in bytes, which New asks the KDF for. The table is static, so the
  // returned row pointer stays valid after the call.
  static const AeadRow rows[] = {
      {"aes-128-gcm", 16, aead::NewAESGCM},
      {"aes-192-gcm", 24, aead::NewAESGCM},
      {"aes-256-gcm", 32, aead::NewAESGCM},
      {"aes-128-ccm", 16, aead::NewAESCCM},
      {"aes-192-ccm", 24, aead::NewAESCCM},
      {"aes-256-ccm", 32, aead::NewAESCCM},
      {"chacha20-ietf-poly1305", 32, aead::NewChaCha20Poly1305},
      {"xchacha20-ietf-poly1305", 32, aead::NewXChaCha20Poly1305},
      {"chacha8-ietf-poly1305", 32, aead::NewChaCha8Poly1305},
      // The "8" X variant is the 20-round AEAD, as the method tables have it.
      {"xchacha8-ietf-poly1305", 32, aead::NewXChaCha20Poly1305},
  };
  // The match is exact, letter case included: "AES-128-GCM" finds nothing here.
  for (const auto& r : rows)
    if (r.name == name) return &r;
  // Reached when no row above matched, so a name in this table wins over the same name among the
  // rare ones.
  return FindRareAead(name);
}

// One stream cipher: New derives key bytes from the password and passes them to make, which may
// fail.
struct StreamRow {
  std::string_view name;
  size_t key;
  Result<shadowstream::CipherPtr> (*make)(Bytes);
};
// Returns a pointer into a static table, or nullptr when the name is not a stream method.
const StreamRow* FindStream(std::string_view name) {
  static const StreamRow rows[] = {
      {"aes-128-ctr", 16, shadowstream::AESCTR}, {"aes-192-ctr", 24, shadowstream::AESCTR},
      {"aes-256-ctr", 32, shadowstream::AESCTR}, {"aes-128-cfb", 16, shadowstream::AESCFB},
      {"aes-192-cfb", 24, shadowstream::AESCFB}, {"aes-256-cfb", 32, shadowstream::AESCFB},
      {"rc4-md5", 16, shadowstream::RC4MD5},     {"chacha20-ietf", 32, shadowstream::Chacha20IETF},
      {"xchacha20", 32, shadowstream::Xchacha20}, {"chacha20", 32, shadowstream::ChaCha20},
  };
  for (const auto& r : rows)
    if (r.name == name) return &r;
  return nullptr;
}

// The request in front of the first bytes written (early), or written at
// once by the caller.
class HeaderConn final : public net::WrapperConn {
 public:
  // A non-empty header_ is the whole handshake state: it means the request has not yet been
  // written successfully. Write, Read, WaitReadable and NeedHandshake all decide by it.
  HeaderConn(net::ConnPtr c, socks5::Addr header) : WrapperConn(std::move(c)), header_(std::move(header)) {}
  bool NeedHandshake() const override { return !header_.Empty(); }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    if (header_.Empty()) co_return co_await conn_->Write(buf);
    // Header and first payload bytes share one pooled block, so that they leave in a single write.
    // For example.org:443 the header takes 1 + 1 + 11 + 2 = 15 bytes, which leaves kMaxSize - 15
    // for payload; a longer buf is sent in a second write below.
    const size_t first = std::min(buf.size(), pool::kMaxSize - header_.Size());
    pool::Buffer b(header_.Size() + first);
    b.Reset();
    b.Write(header_.Bytes());
    if (first) b.Write(buf.first(first));
    auto w = co_await conn_->Write(b.Content());
    if (!w) co_return Fail(w.error());
    // Cleared only after the write succeeded, and before the remainder goes out, so the rest of
    // the stream follows without a second header.
    header_ = socks5::Addr();
    if (first < buf.size()) {
      auto rest = co_await conn_->Write(buf.subspan(first));
      if (!rest) co_return Fail(rest.error());
    }
    // Counts the caller's bytes alone; the header is not included, so an empty buf gives 0 even
    // though the request was sent.
    co_return buf.size();
  }

  Task<Result<>> WaitReadable() override {
    // A read would send the pending request first.
    if (!header_.Empty()) co_return Ok();
    co_return co_await conn_->WaitReadable();
  }

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    // A server that speaks first still needs the request.
    if (!header_.Empty()) {
      // An empty write sends the header by itself and clears it, so later reads go straight to the
      // connection.
      auto w = co_await Write({});
      if (!w) co_return Fail(w.error());
    }
    co_return co_await conn_->Read(buf);
  }

 private:
  socks5::Addr header_;
};

socks5::Addr UdpAddr(const net::AddrPort& a) { return socks5::AddrFromStdAddrPort(a.Unmapped()); }

// Classic datagrams: the target in SOCKS5 form, then the payload, sealed by
// the cipher's packet connection; only the server's datagrams are read.
class AddrPacketConn final : public net::WrapperPacketConn {
 public:
  // Stored unmapped because ReadFrom unmaps each sender before comparing; a dual-stack socket may
  // report the same IPv4 server in mapped form.
  AddrPacketConn(net::PacketConnPtr pc, net::AddrPort server) : WrapperPacketConn(std::move(pc)), server_(server.Unmapped()) {}
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    // Datagrams from another sender or without a usable source address are skipped and the wait
    // goes on; only an error of the socket underneath ends the call without a result.
    for (;;) {
      auto r = co_await pc_->ReadFrom(buf);
      if (!r) co_return Fail(r.error());
      if (r->from.Unmapped() != server_) continue;
      auto a = socks5::SplitAddr(net::ConstBytes(buf.data(), r->n));
      auto from = a.UDPAddr();
      if (a.Empty() || !from) continue;
      // Length and source are worked out before the move, since it overwrites the address at the
      // front of buf. The ranges can overlap, hence memmove.
      size_t n = r->n - a.Size();
      std::memmove(buf.data(), buf.data() + a.Size(), n);
      co_return net::ReadFromResult{n, *from};
    }
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    auto a = UdpAddr(to);
    // Address and payload together must stay 64 bytes below kMaxSize; a larger datagram fails
    // before anything is sent.
    if (a.Size() + buf.size() > pool::kMaxSize - 64) co_return Fail(shadowaead::ErrShortBuffer);
    pool::Buffer b(a.Size() + buf.size());
    b.Reset();
    b.Write(a.Bytes());
    if (!buf.empty()) b.Write(buf);
    auto w = co_await pc_->WriteTo(b.Content(), server_);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
 private:
  net::AddrPort server_;
};

// Serves the methods outside the 2022 family. The dynamic type of cipher_ picks the packet layout:
// AEAD with a salt in front, stream with an IV in front, or anything else as plaintext.
class ClassicMethod final : public Method {
 public:
  ClassicMethod(std::string name, sscore::CipherPtr cipher) : Method(std::move(name)), cipher_(std::move(cipher)) {}

  Task<Result<net::ConnPtr>> Client(net::ConnPtr c, const socks5::Addr& dest, bool early) const override {
    auto h = std::make_shared<HeaderConn>(cipher_->StreamConn(std::move(c)), dest);
    if (!early) {
      // Without early the request goes out alone, so a failing connection is reported here and not
      // at the first write.
      auto w = co_await h->Write({});
      if (!w) co_return Fail(w.error());
    }
    co_return net::ConnPtr(h);
  }

  net::PacketConnPtr PacketClient(net::PacketConnPtr pc, net::AddrPort server) const override {
    return std::make_shared<AddrPacketConn>(cipher_->PacketConn(std::move(pc)), server);
  }

  Task<Result<Accepted>> Accept(net::ConnPtr c) const override {
    auto s = cipher_->StreamConn(std::move(c));
    // The check has to be in place before ReadAddr, whose first read takes in the salt. The lambda
    // holds its own reference to the filter, so the connection may outlive this Method.
    if (auto* a = dynamic_cast<shadowaead::Conn*>(s.get())) {
      a->SetSaltCheck([f = filter_](Bytes salt) { return f->Check(salt); });
    }
    std::array<std::byte, socks5::kMaxAddrLen> buf;
    auto addr = co_await socks5::ReadAddr(*s, buf);
    if (!addr) co_return Fail(addr.error());
    // ReadIV is asked after ReadAddr because the IV arrives with the first bytes read from the
    // stream.
    if (auto* st = dynamic_cast<shadowstream::Conn*>(s.get())) {
      // Nothing authenticates a stream cipher: an IV enters the filter once
      // a target decoded behind it, so that junk pushes out fewer real ones.
      if (!filter_->Check(st->ReadIV())) co_return Fail(shadowaead::ErrReplayedSalt);
    }
    co_return Accepted{s, socks5::Addr(*addr)};
  }

  Result<ServerPacket> OpenPacket(net::MutableBytes pkt) const override {
    MutBytes plain;
    if (auto* a = dynamic_cast<const sscore::AeadCipher*>(cipher_.get())) {
      const size_t ss = a->cipher->SaltSize();
      if (pkt.size() < ss) return Fail(shadowaead::ErrShortPacket);
      // The plaintext is written over the ciphertext right behind the salt, so the payload
      // returned below points into pkt and lives as long as the caller's buffer.
      NIMBRA_TRY(plain, shadowaead::Unpack(pkt.subspan(ss), pkt, *a->cipher));
    } else if (auto* s = dynamic_cast<const sscore::StreamCipher*>(cipher_.get())) {
      NIMBRA_TRY(plain, shadowstream::UnpackInplace(pkt, *s->cipher));
    } else {
      plain = pkt;
    }
    auto addr = socks5::SplitAddr(plain);
    if (addr.Empty()) return Fail(ErrBadAddress);
    return ServerPacket{socks5::Addr(addr), plain.subspan(addr.Size()), 0};
  }

  Result<net::ConstBytes> SealReply(net::MutableBytes dst, const ServerPacket&, const socks5::Addr& from,
                                    net::ConstBytes payload) const override {
    // head is the room kept in front for the salt or IV; it stays 0 for a cipher of neither kind.
    size_t head = 0;
    if (auto* a = dynamic_cast<const sscore::AeadCipher*>(cipher_.get())) head = a->cipher->SaltSize();
    if (auto* s = dynamic_cast<const sscore::StreamCipher*>(cipher_.get())) head = s->cipher->IVSize();
    // The 16 spare bytes are asked for whatever the cipher. With a 16-byte salt, an IPv4 source (7
    // bytes) and the 6-byte payload "answer", dst needs 16 + 7 + 6 + 16 = 45 bytes, and plain
    // covers the 13 bytes from offset 16.
    if (dst.size() < head + from.Size() + payload.size() + 16) return Fail(shadowaead::ErrShortBuffer);
    size_t n = from.WriteTo(dst.subspan(head));
    if (!payload.empty()) std::memmove(dst.data() + head + n, payload.data(), payload.size());
    auto plain = Bytes(dst.data() + head, n + payload.size());
    if (auto* a = dynamic_cast<const sscore::AeadCipher*>(cipher_.get())) return shadowaead::Pack(dst, plain, *a->cipher);
    if (auto* s = dynamic_cast<const sscore::StreamCipher*>(cipher_.get())) return shadowstream::Pack(dst, plain, *s->cipher);
    return Bytes(plain);
  }

 private:
  sscore::CipherPtr cipher_;
  // One filter for the streams accepted through this Method, so a salt seen on one connection is
  // refused on the next.
  std::shared_ptr<ReplayFilter> filter_ = std::make_shared<ReplayFilter>();
};

// 2022 datagrams of one client flow.
class Packet2022Client final : public net::WrapperPacketConn {
 public:
  Packet2022Client(net::PacketConnPtr pc, net::AddrPort server, ss2022::KeyPtr key)
      : WrapperPacketConn(std::move(pc)), server_(server.Unmapped()), key_(std::move(key)) {
    // A random session id per flow: the server keys its table by it, and ReadFrom uses it to
    // recognise replies meant for this flow.
    aead::RandomBytes(MutBytes(reinterpret_cast<std::byte*>(&session_), 8));
  }
  Task<Result<net::ReadFromResult>> ReadFrom(net::MutableBytes buf) override {
    for (;;) {
      auto r = co_await pc_->ReadFrom(buf);
      if (!r) co_return Fail(r.error());
      if (r->from.Unmapped() != server_) continue;
      // UnpackPacket comes before the window check, so a datagram that does not open cannot use up
      // a packet number. Replies naming another client session are dropped.
      auto h = ss2022::UnpackPacket(*key_, buf.first(r->n), true);
      if (!h || h->client_session != session_) continue;
      if (h->session != server_session_) {
        // A new server session (the server restarted): a fresh window.
        server_session_ = h->session;
        window_ = ss2022::PacketWindow();
      }
      if (!window_.Check(h->packet)) continue;
      auto from = h->addr.UDPAddr();
      if (!from) continue;
      size_t n = h->payload.size();
      std::memmove(buf.data(), h->payload.data(), n);
      co_return net::ReadFromResult{n, *from};
    }
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, const net::AddrPort& to) override {
    pool::Buffer b(pool::kMaxSize);
    // The packet number advances even when packing or sending fails: a number may be skipped but
    // is not used twice within the session.
    auto p = ss2022::PackPacket(*key_, b.Storage(), session_, packet_++, false, 0, UdpAddr(to), buf);
    if (!p) co_return Fail(p.error());
    auto w = co_await pc_->WriteTo(*p, server_);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
 private:
  net::AddrPort server_;
  ss2022::KeyPtr key_;
  uint64_t session_ = 0;
  uint64_t packet_ = 0;
  uint64_t server_session_ = 0;
  ss2022::PacketWindow window_;
};

// Streams need just the key, the users and the salt filter; datagrams also need the session table,
// which OpenPacket and SealReply share under mu_.
class Method2022 final : public Method {
 public:
  Method2022(std::string name, ss2022::KeyPtr key, ss2022::UsersPtr users = nullptr)
      : Method(std::move(name)), key_(std::move(key)), users_(std::move(users)) {}

  Task<Result<net::ConnPtr>> Client(net::ConnPtr c, const socks5::Addr& dest, bool early) const override {
    auto cc = std::make_shared<ss2022::ClientConn>(std::move(c), key_, dest);
    if (!early) {
      auto h = co_await cc->Handshake();
      if (!h) co_return Fail(h.error());
    }
    co_return net::ConnPtr(cc);
  }

  net::PacketConnPtr PacketClient(net::PacketConnPtr pc, net::AddrPort server) const override {
    return std::make_shared<Packet2022Client>(std::move(pc), server, key_);
  }

  Task<Result<Accepted>> Accept(net::ConnPtr c) const override {
    auto s = std::make_shared<ss2022::ServerConn>(std::move(c), key_, users_);
    // A named local in the coroutine frame, so the callback stays alive until ReadRequest has
    // finished.
    std::function<bool(Bytes)> fresh = [f = filter_](Bytes salt) { return f->Check(salt); };
    auto t = co_await s->ReadRequest(fresh);
    if (!t) co_return Fail(t.error());
    co_return Accepted{s, std::move(*t), s->User()};
  }

  Result<ServerPacket> OpenPacket(net::MutableBytes pkt) const override {
    // Decryption runs outside the lock, and a datagram that fails it returns here without creating
    // a session or pushing out an older one.
    NIMBRA_TRY(auto h, ss2022::UnpackPacket(*key_, pkt, false, users_.get()));
    std::lock_guard lk(mu_);
    auto& s = Session(h.session);
    if (!s.window.Check(h.packet)) return Fail(ss2022::ErrPacketReplayed);
    auto* base = pkt.data();
    // h.payload lies inside pkt; its offset turns it into a mutable view of the same bytes. A
    // payload of 5 bytes starting at byte 60 becomes pkt.subspan(60, 5).
    auto off = size_t(h.payload.data() - base);
    return ServerPacket{std::move(h.addr), pkt.subspan(off, h.payload.size()), h.session, h.user};
  }

  Result<net::ConstBytes> SealReply(net::MutableBytes dst, const ServerPacket& p, const socks5::Addr& from,
                                    net::ConstBytes payload) const override {
    uint64_t sid, pid;
    {
      std::lock_guard lk(mu_);
      // The id and number are taken together under the lock, so concurrent replies get different
      // packet numbers; sealing then runs unlocked. If the session was dropped in the meantime, a
      // new one is made with a new server id and numbers from 0, which the client meets with a
      // fresh window.
      auto& s = Session(p.session);
      sid = s.server_session;
      pid = s.next_packet++;
    }
    // The payload may lie inside dst: copy it out of the way first.
    std::vector<std::byte> copy(payload.begin(), payload.end());
    // A user's flow is answered under that user's key, without identity headers.
    const ss2022::Key& k = p.user ? *p.user->key : *key_;
    return ss2022::PackPacket(k, dst, sid, pid, true, p.session, from, copy);
  }

 private:
  // What the server keeps per client session: the window of packet numbers received, and the id
  // and next number for its own replies.
  struct Session {
    ss2022::PacketWindow window;
    uint64_t server_session = 0;
    uint64_t next_packet = 0;
  };
  // Sessions of the clients seen; bounded (the oldest go first when full).
  Session& Session(uint64_t id) const {
    // The caller must hold mu_ and use the returned reference only while holding it, since another
    // call may erase the entry.
    auto it = sessions_.find(id);
    if (it != sessions_.end()) return it->second;
    // Age means order of creation; use does not move a session back. With ids 1 to 4096 stored,
    // 4097 first erases 1 and then enters at the back. sessions_ and order_ must change together,
    // or front would name a session that is gone.
    if (sessions_.size() >= 4096) {
      sessions_.erase(order_.front());
      order_.pop_front();
    }
    // The member function Session hides the type of that name, so the struct keyword is needed
    // here and in the map below.
    struct Session s;
    aead::RandomBytes(MutBytes(reinterpret_cast<std::byte*>(&s.server_session), 8));
    order_.push_back(id);
    return sessions_.emplace(id, s).first->second;
  }

  ss2022::KeyPtr key_;
  ss2022::UsersPtr users_;
  // A request is refused once its time stamp is 30 s off, so a salt needs
  // remembering for a minute at most: age may close a generation here.
  std::shared_ptr<ReplayFilter> filter_ =
      std::make_shared<ReplayFilter>(ReplayFilter::kPerGeneration, std::chrono::minutes(2));
  // Guards sessions_ and order_. The three are mutable because the Method interface is const.
  mutable std::mutex mu_;
  mutable std::unordered_map<uint64_t, struct Session> sessions_;
  mutable std::deque<uint64_t> order_;  // the sessions' ids, oldest first
};

}  // namespace

// Needs no password and builds nothing. A name in other letter case, such as "AES-128-GCM", gives
// kOther.
Group GroupOf(std::string_view name) {
  if (name == "none") return Group::kNone;
  if (ss2022::FindMethod(name)) return Group::k2022;
  if (FindStream(name)) return Group::kStream;
  if (FindAead(name)) return Group::kAead;
  return Group::kOther;
}

Result<MethodPtr> New(std::string_view name, std::string_view password, Clock now) {
  std::string n(name);
  // The password is ignored here: DummyCipher takes no key.
  if (name == "none") return MethodPtr(std::make_shared<ClassicMethod>(n, std::make_shared<sscore::DummyCipher>()));
  if (auto* m = ss2022::FindMethod(name)) {
    // A 2022 password is the key itself in base64 and must have the method's width: a 32-byte key
    // for 2022-blake3-aes-128-gcm is refused. The methods below instead derive a key from any
    // text.
    NIMBRA_TRY(auto key, ss2022::NewKey(*m, password, std::move(now)));
    return MethodPtr(std::make_shared<Method2022>(n, std::move(key)));
  }
  if (auto* a = FindAead(name)) {
    auto key = sscore::Kdf(password, a->key);
    // The cipher is made from key first; only then is key moved into the AeadCipher.
    NIMBRA_TRY(auto c, shadowaead::NewCipher(key, a->make));
    return MethodPtr(std::make_shared<ClassicMethod>(
        n, std::make_shared<sscore::AeadCipher>(std::move(c), std::move(key))));
  }
  if (auto* s = FindStream(name)) {
    auto key = sscore::Kdf(password, s->key);
    NIMBRA_TRY(auto c, s->make(key));
    return MethodPtr(std::make_shared<ClassicMethod>(
        n, std::make_shared<sscore::StreamCipher>(std::move(c), std::move(key))));
  }
  return Fail(Error(ErrUnknownMethod, fmt::format("unknown method: {}", name)));
}

Result<MethodPtr> NewWithUsers(std::string_view name, std::string_view password, const std::vector<UserKey>& users,
                               Clock now) {
  // Checked first, so a classic name such as aes-128-gcm fails with ErrUnknownMethod before any
  // key is parsed.
  const auto* m = ss2022::FindMethod(name);
  if (!m) return Fail(Error(ErrUnknownMethod, fmt::format("users need a 2022 method, not {}", name)));
  NIMBRA_TRY(auto key, ss2022::NewKey(*m, password, std::move(now)));
  std::vector<std::pair<std::string, std::string>> table;
  for (const auto& u : users) table.emplace_back(u.name, u.password);
  // Users::New reads the server key, so it must run before key is moved into the method. One bad
  // user key, or a method without identity headers, fails the whole call.
  NIMBRA_TRY(auto t, ss2022::Users::New(*key, table));
  return MethodPtr(std::make_shared<Method2022>(std::string(name), std::move(key), std::move(t)));
}

Result<MethodPtr> NewLegacy(std::string_view name, std::string_view password) {
  // The key argument is left empty, so the picker works from the password. The result is a
  // ClassicMethod whatever cipher comes back, the dummy included.
  NIMBRA_TRY(auto c, sscore::PickCipher(name, {}, password));
  return MethodPtr(std::make_shared<ClassicMethod>(std::string(name), std::move(c)));
}

// Ends only when a Read fails; the bytes read are overwritten in sink each time. It does not close
// c, which remains the caller's task.
Task<void> Drain(net::Conn& c) {
  std::array<std::byte, 2048> sink;
  for (;;) {
    auto r = co_await c.Read(sink);
    if (!r) co_return;
  }
}

}  // namespace nimbra::ssmethod

/*
 * Carries a proxied stream in padded frames until a frame's command ends the framing, after which
 * that direction either stays inside the record layer unframed or moves to the connection beneath
 * it. Outgoing data passes through the filter, is cut by Reshape and wrapped by Frame; Read undoes
 * this with a small state machine over the last command and the content and padding still due.
 * Both directions feed one filter under a mutex, because the ServerHello seen in one direction
 * decides how the other may switch. The switch on the wire must follow the frame that announces
 * it, so state changes come after that frame is written or fully consumed.
 */
#include "transport/vless/vision/vision.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "log/log.h"

namespace nimbra::vision {

namespace {

// A record header with version 3.3, as a ServerHello carries. The client pattern below stops after
// the major version, because a ClientHello may say 3.1 there.
constexpr uint8_t kServerHandshake[] = {0x16, 0x03, 0x03};
constexpr uint8_t kClientHandshake[] = {0x16, 0x03};
constexpr uint8_t kAppData[] = {0x17, 0x03, 0x03};
constexpr uint8_t kTls13[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};

template <size_t N>
size_t Find(std::span<const uint8_t> b, const uint8_t (&pat)[N], size_t from = 0) {
  if (b.size() < N) return std::string_view::npos;
  for (size_t i = from; i + N <= b.size(); ++i)
    if (std::memcmp(b.data() + i, pat, N) == 0) return i;
  return std::string_view::npos;
}

template <size_t N>
size_t FindLast(std::span<const std::byte> b, const uint8_t (&pat)[N]) {
  if (b.size() < N) return std::string_view::npos;
  // Starts one past the last candidate and decrements in the test, so index 0 is still compared.
  // With 10 bytes and a 3-byte pattern i begins at 8 and the first compare is at 7. The size check
  // above keeps the unsigned subtraction from wrapping.
  for (size_t i = b.size() - N + 1; i-- > 0;)
    if (std::memcmp(b.data() + i, pat, N) == 0) return i;
  return std::string_view::npos;
}

bool Tls13Suite(uint16_t c) { return c >= 0x1301 && c <= 0x1304; }  // CCM_8 (0x1305) stays framed

uint32_t FastRandom(uint32_t bound) {
  // One generator per thread, seeded once, so no lock is needed. It picks only padding lengths;
  // the padding bytes come from RAND_bytes. The bound must not be zero.
  thread_local std::minstd_rand rng([] {
    uint32_t seed = 0;
    RAND_bytes(reinterpret_cast<uint8_t*>(&seed), sizeof seed);
    return seed;
  }());
  return static_cast<uint32_t>(rng() % bound);
}

std::span<const uint8_t> U8(std::span<const std::byte> b) { return {reinterpret_cast<const uint8_t*>(b.data()), b.size()}; }

}  // namespace

int Filter::Apply(std::span<const uint8_t> b) {
  // The budget counts calls from both directions together. Once it is spent the flags are frozen
  // and later calls change nothing.
  if (packets_to_filter <= 0) return 0;
  --packets_to_filter;
  const size_t npos = std::string_view::npos;
  const size_t p = Find(b, kServerHandshake);
  if (p == npos) {
    const size_t q = Find(b, kClientHandshake);
    // The handshake type follows the 5-byte record header; 1 is a ClientHello.
    if (q != npos && q + 5 < b.size() && b[q + 5] == 1) is_tls = true;
  } else if (p == 0 && p + 5 < b.size()) {
    is_tls = true;
    if (b[5] == 2) {
      // Record body plus its 5-byte header: a length field of 82 gives 87 bytes to scan, possibly
      // over several calls.
      remaining_server_hello = (int(b[p + 3]) << 8 | b[p + 4]) + 5;
      is_tls12_or_above = true;
      if (b.size() - p > 78 && remaining_server_hello > 78) {
        // The session id length sits at offset 43 and the suite right after the id: with a 32-byte
        // id the suite is at 76 and 77, so at least 78 bytes are needed. If the first piece is too
        // short, cipher stays 0 and direct mode stays off.
        const size_t s = b[p + 43];
        if (b.size() >= p + s + 46) cipher = uint16_t(b[p + s + 44] << 8 | b[p + s + 45]);
      }
    }
  }
  const int pos = p == npos ? -1 : int(p);
  if (remaining_server_hello > 0) {
    const size_t start = p == npos ? 0 : p;
    size_t end = start + size_t(remaining_server_hello);
    if (b.size() < end) {
      // The record goes on in a later call: of 87 bytes, 50 arriving now leave 37 to scan from the
      // start of the next buffer.
      remaining_server_hello -= int(b.size() - start);
      end = b.size();
    } else {
      remaining_server_hello = 0;
    }
    if (Find(b.subspan(start, end - start), kTls13) != npos) {
      // TLS 1.3 alone is not enough for direct mode, the suite must qualify too. Either way the
      // answer is final, so filtering stops.
      if (Tls13Suite(cipher)) enable_xtls = true;
      packets_to_filter = 0;
      return pos;
    }
    // The whole ServerHello passed without selecting TLS 1.3. enable_xtls stays false, so
    // application data will end the framing with kCmdEnd.
    if (remaining_server_hello == 0) {
      packets_to_filter = 0;
      return pos;
    }
  }
  return pos;
}

pool::Buffer Frame(std::span<const std::byte> content, uint8_t cmd, const utils::UUID* uuid, bool long_padding) {
  const size_t L = content.size();
  size_t P = 0;
  // With 100 bytes of content, long padding adds 800 to 1299 bytes and short padding 0 to 255.
  // Content of 900 bytes or more gets none.
  if (L < 900) P = long_padding ? 900 - L + FastRandom(500) : FastRandom(256);
  const size_t head = (uuid ? 16 : 0) + 5;
  pool::Buffer b(head + L + P);
  b.Reset();
  if (uuid) b.Write(std::as_bytes(std::span(uuid->bytes)));
  // Both lengths are big-endian 16-bit values, 300 being 01 2C, so content must stay below 65536
  // bytes; Reshape's pieces do.
  const std::byte h[5] = {std::byte(cmd), std::byte(L >> 8), std::byte(L), std::byte(P >> 8), std::byte(P)};
  b.Write(h);
  if (L) b.Write(content);
  if (P) {
    RAND_bytes(reinterpret_cast<uint8_t*>(b.Free().data()), static_cast<int>(P));
    b.Extend(P);
  }
  return b;
}

// The pieces are views into the input, which must outlive them. Empty input gives one empty piece.
// A piece of at most 8171 bytes leaves room for the 21-byte id and header within 8192.
std::vector<std::span<const std::byte>> Reshape(std::span<const std::byte> b) {
  std::vector<std::span<const std::byte>> out;
  while (b.size() >= kMaxPiece) {
    const size_t i = FindLast(b, kAppData);
    // Cutting at a record start lets the next piece begin with application data, which WriteFramed
    // looks for at offset 0. The cut is never 0 nor beyond the data, so the loop ends.
    const size_t cut = (i != std::string_view::npos && i >= 21 && i <= kMaxPiece) ? i : 4096;
    out.push_back(b.first(cut));
    b = b.subspan(cut);
  }
  out.push_back(b);
  return out;
}

Result<std::shared_ptr<Conn>> Conn::New(net::ConnPtr stream, const net::ConnPtr& carrier, const utils::UUID& id) {
  net::Conn* c = carrier.get();
  net::RecordLayer* layer = nullptr;
  // Down through layers a reader may skip, to the first record layer.
  while (c) {
    if ((layer = dynamic_cast<net::RecordLayer*>(c))) break;
    if (!c->ReaderReplaceable() || !c->Upstream()) break;
    c = c->Upstream();
  }
  if (!layer) {
    // The dynamic type through a plain pointer: clang counts a smart pointer's
    // operator* inside typeid as a side effect.
    const net::Conn* shown = carrier.get();
    log::Warnln("vision: not a valid supported TLS connection: %s", shown ? typeid(*shown).name() : "none");
    return Fail(ErrNoRecordLayer);
  }
  // A record layer that isn't TLS skips the version check. For TLS, version 0 means the handshake
  // is unfinished and is only logged; any other value than 1.3 is refused.
  if (layer->IsTls()) {
    const uint16_t v = layer->TlsVersion();
    if (v == 0) log::Warnln("vision: TLS connection not handshake complete: %s", typeid(*c).name());
    else if (v != 0x0304) return Fail(ErrOuterVersion);
  }
  return std::make_shared<Conn>(std::move(stream), layer->RecordCarrier(), layer, id);
}

int Conn::FilterTLS(std::span<const std::byte> b) {
  std::lock_guard lock(filter_mu_);
  return filter_.Apply(U8(b));
}

net::Conn* Conn::Upstream() const {
  // One direct direction is enough to expose raw_, while the other may still use conn_.
  // ReaderReplaceable and WriterReplaceable tell the two apart.
  if (write_direct_ || (!read_process_ && last_cmd_ == kCmdDirect)) return raw_.get();
  return conn_.get();
}

Result<> Conn::CloseWrite() {
  if (write_direct_) return raw_->CloseWrite();
  return Fail(ErrNotSupported);  // the walk goes on below
}

// Hands over the leftovers in arrival order; ReaderReplaceable stays false until they are gone. A
// single buffer is moved out, several are joined into one.
std::optional<pool::Buffer> Conn::ReadCached() {
  if (pending_.empty()) return std::nullopt;
  size_t n = 0;
  for (const auto& p : pending_) n += p.Len();
  if (pending_.size() == 1) {
    auto b = std::move(pending_.front());
    pending_.clear();
    return b;
  }
  pool::Buffer all(n);
  all.Reset();
  for (const auto& p : pending_) all.Write(p.Content());
  pending_.clear();
  return all;
}

Task<Result<size_t>> Conn::Write(net::ConstBytes buf) {
  if (buf.empty()) {
    // The request goes out without payload when the client has nothing to
    // say first (the server may speak first); the first frame still carries
    // the id.
    if (request_sent_) co_return 0;
    request_sent_ = true;
    co_return co_await conn_->Write(buf);
  }
  request_sent_ = true;
  if (!write_filter_) {
    if (write_direct_) co_return co_await raw_->Write(buf);
    co_return co_await conn_->Write(buf);
  }
  auto w = co_await WriteFramed(buf);
  if (!w) co_return Fail(w.error());
  co_return buf.size();
}

Task<Result<>> Conn::WriteFramed(net::ConstBytes data) {
  (void)FilterTLS(data);
  for (auto piece : Reshape(data)) {
    // An earlier piece of this same call may have ended the framing; the rest then goes out bare,
    // on the connection its command chose.
    if (!write_filter_) {
      // Not ?: around co_await, which g++ 12 miscompiles.
      auto& to = write_direct_ ? raw_ : conn_;
      auto w = co_await to->Write(piece);
      if (!w) co_return Fail(w.error());
      continue;
    }
    uint8_t cmd = kCmdContinue;
    bool is_tls = false;
    {
      // The lock covers only the decision and is released before the co_await below.
      std::lock_guard lock(filter_mu_);
      is_tls = filter_.is_tls;
      const auto u = U8(piece);
      // A piece opening with an application record ends the framing, directly if the filter
      // allowed it. Otherwise, if no ServerHello was recognised, framing ends once the budget is
      // down to 1, that is from the seventh filtered call on.
      if (is_tls && u.size() > 6 && std::memcmp(u.data(), kAppData, 3) == 0)
        cmd = filter_.enable_xtls ? kCmdDirect : kCmdEnd;
      else if (!filter_.is_tls12_or_above && filter_.packets_to_filter <= 1)
        cmd = kCmdEnd;
    }
    auto frame = Frame(piece, cmd, send_uuid_ ? &id_ : nullptr, is_tls);
    send_uuid_ = false;
    auto w = co_await conn_->Write(frame.Content());
    if (!w) co_return Fail(w.error());
    // The announcing frame itself still travels through conn_; only bytes after it may take the
    // new path, or the peer would look for them in the wrong place.
    if (cmd != kCmdContinue) write_filter_ = false;
    if (cmd == kCmdDirect) {
      write_direct_ = true;
      log::Debugln("XTLS Vision direct write start");
    }
  }
  co_return Ok();
}

Task<Result<size_t>> Conn::Read(net::MutableBytes buf) {
  for (;;) {
    if (!pending_.empty()) {
      auto& f = pending_.front();
      const size_t n = std::min(buf.size(), f.Len());
      std::memcpy(buf.data(), f.Content().data(), n);
      f.Advance(n);
      if (f.Empty()) pending_.pop_front();
      co_return n;
    }
    if (!read_process_) {
      if (read_direct_) co_return co_await raw_->Read(buf);
      co_return co_await conn_->Read(buf);
    }
    if (content_ > 0) {
      // Never reads past this frame's content, so the padding and next header stay in the stream.
      // Content of 1000 bytes read with a 400-byte buffer comes back as 400, 400 and 200 at most.
      auto r = co_await conn_->Read(buf.first(std::min(buf.size(), content_)));
      if (!r) co_return r;
      content_ -= *r;
      (void)FilterTLS(buf.first(*r));
      co_return r;
    }
    if (padding_ > 0) {
      std::array<std::byte, 1400> skip;
      const size_t n = std::min(padding_, skip.size());
      auto rd = co_await net::ReadFull(*conn_, std::span(skip).first(n));
      if (!rd) co_return Fail(rd.error());
      padding_ -= n;
      continue;
    }
    // Reached only with content and padding used up, so last_cmd_ belongs to a finished frame. Its
    // initial value, kCmdContinue, makes the first pass read a header.
    switch (last_cmd_) {
      case kCmdContinue: {
        std::array<uint8_t, 21> h;
        const size_t hs = read_uuid_ ? 21 : 5;
        auto rd = co_await net::ReadFull(*conn_, std::as_writable_bytes(std::span(h).first(hs)));
        if (!rd) co_return Fail(rd.error());
        const uint8_t* p = h.data();
        if (read_uuid_) {
          read_uuid_ = false;
          utils::UUID got;
          std::memcpy(got.bytes.data(), p, 16);
          if (got.bytes != id_.bytes) {
            log::Errorln("XTLS Vision server responded unknown UUID: %s", got.String().c_str());
            co_return Fail(Error(ErrUnknownUUID, "XTLS Vision server responded unknown UUID: " + got.String()));
          }
          p += 16;
        }
        last_cmd_ = p[0];
        content_ = size_t(p[1]) << 8 | p[2];
        padding_ = size_t(p[3]) << 8 | p[4];
        // The command takes effect after this frame's content and padding;
        // an unknown one never does.
        if (last_cmd_ > kCmdDirect)
          co_return Fail(Error(ErrUnknownCommand, fmt::format("XTLS Vision read unknown command: {}", last_cmd_)));
        continue;
      }
      case kCmdEnd:
        // Later bytes are unframed but still come through the record layer.
        read_process_ = false;
        continue;
      case kCmdDirect:
        // The record layer's plaintext, then its unread ciphertext (the
        // peer's first direct bytes), then the connection under it.
        if (auto p = layer_->TakePlaintext()) pending_.push_back(std::move(*p));
        if (auto r = layer_->TakeRaw()) pending_.push_back(std::move(*r));
        read_process_ = false;
        read_direct_ = true;
        log::Debugln("XTLS Vision direct read start");
        continue;
      default:
        co_return Fail(Error(ErrUnknownCommand, fmt::format("XTLS Vision read unknown command: {}", last_cmd_)));
    }
  }
}

}  // namespace nimbra::vision

// The REALITY port's ClientHello reader on hostile input: the same bytes
// read in slices of every size must give the same answer as read whole,
// and what it keeps is exactly what it was given.
//
// Flag bit 5: the rest is [2-byte length][a ClientHello message][16 bytes]
// and the harness seals the 16 bytes (version, time, short id) into the
// hello's session id under the key its X25519 share agrees with the
// server's fixed key, as a client does: the server's authentication of the
// session id then runs on what the input says. With no destination to
// reach, every handshake ends after it (refused or relayed nowhere).
#include <cstring>
#include <optional>

#include "common/task/context.h"
#include "common/task/spawn.h"
#include "component/tls/reality.h"
#include "component/tlsengine/crypto.h"
#include "component/tlsengine/messages.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "listener/reality/hello.h"
#include "listener/reality/reality.h"

namespace nimbra::fuzz {

namespace {

namespace te = tlsengine;

constexpr uint8_t kServerKey = 0x55;

// One TLS record of the sealed hello, then what followed the token.
std::optional<std::string> SealRealityHello(std::string_view rest) {
  if (rest.size() < 2) return std::nullopt;
  size_t n = std::min<size_t>(uint8_t(rest[0]) << 8 | uint8_t(rest[1]), rest.size() - 2);
  auto bytes = [](std::string_view v) { return te::ByteView(reinterpret_cast<const uint8_t*>(v.data()), v.size()); };
  auto ch = te::ClientHello::Parse(bytes(rest.substr(2, n)));
  if (!ch) return std::nullopt;
  std::string_view after = rest.substr(2 + n);
  uint8_t token[32] = {};
  std::memcpy(token, after.data(), std::min<size_t>(16, after.size()));
  after.remove_prefix(std::min<size_t>(16, after.size()));
  const te::Extension* ks = ch->Find(te::ext::kKeyShare);
  if (!ks) return std::nullopt;
  auto shares = te::ParseClientKeyShares(ks->body);
  if (!shares) return std::nullopt;
  std::optional<te::Bytes> peer;
  for (const auto& e : *shares)
    if (e.group == te::group::kX25519 && e.key.size() == 32) peer = e.key;
  if (!peer) return std::nullopt;
  te::Bytes priv(32, kServerKey);
  auto shared = tls::reality::X25519(priv, *peer);
  if (!shared) return std::nullopt;
  ch->session_id.assign(32, 0);
  te::Bytes raw = ch->Marshal();
  if (raw.size() < tls::reality::kSessionIdOffset + 32 || raw.size() > 0xffff) return std::nullopt;
  auto aead = te::Aead::New(te::Cipher::kAes256Gcm, tls::reality::AuthKey(*shared, ch->random));
  if (!aead || !aead->Seal(ch->random.data() + 20, raw, token, 16, token + 16)) return std::nullopt;
  std::memcpy(raw.data() + tls::reality::kSessionIdOffset, token, 32);
  std::string out = {22, 3, 1, static_cast<char>(raw.size() >> 8), static_cast<char>(raw.size())};
  out.append(raw.begin(), raw.end());
  out.append(after);
  return out;
}

const reality::BuilderPtr& FixedServer() {
  static const reality::BuilderPtr b = [] {
    reality::Config c;
    c.Dest = "127.0.0.1:9";
    // base64url of 32 bytes of kServerKey
    c.PrivateKey = "VVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVVU";
    c.ShortID = {"0123456789abcdef", ""};
    c.ServerNames = {"example.test", "www.example.test"};
    auto r = reality::Builder::Build(c, nullptr);
    Check(r.has_value(), "reality: the fixed server does not build");
    return *r;
  }();
  return b;
}

}  // namespace

int RealityHello(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  if (in.Flag(5)) {
    auto sealed = SealRealityHello(in.rest);
    if (!sealed) return 0;
    task::RunSyncVoid([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto conn = std::make_shared<MemConn>(ex, *sealed, in.Chunk());
      auto r = co_await FixedServer()->Handshake(task::Context::Background(), conn);
      Check(!r.has_value(), "reality: a handshake went through without a destination");
    });
    return 0;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(in.rest.data());
  reality::HelloAssembler whole;
  auto want = whole.Feed(tlsengine::ByteView(p, in.rest.size()));
  // Slices cut at the bytes' own record boundaries, where a reader that
  // looks one record ahead goes wrong, and in fixed small steps.
  reality::HelloAssembler cut;
  size_t at = 0;
  const size_t step = in.Chunk() ? in.Chunk() : 1;
  while (at < in.rest.size() && cut.state() == reality::HelloAssembler::State::kMore) {
    size_t n = step;
    if (in.Flag(3) && in.rest.size() - at >= 5)
      n = in.Flag(4) ? 5 : 5 + (size_t{p[at + 3]} << 8 | p[at + 4]);
    n = std::min(n, in.rest.size() - at);
    cut.Feed(tlsengine::ByteView(p + at, n));
    at += n;
  }
  Check(cut.state() == want, "reality: the answer depends on how the bytes were read");
  Check(cut.Buffered().size() == at && (at == 0 || std::memcmp(cut.Buffered().data(), p, at) == 0),
        "reality: kept bytes differ from those read");
  if (want == reality::HelloAssembler::State::kHello) {
    const auto& h = cut.Hello();
    Check(h == whole.Hello(), "reality: the hello depends on how the bytes were read");
    Check(h.size() >= 4 && h[0] == 1 && (size_t{h[1]} << 16 | size_t{h[2]} << 8 | h[3]) + 4 == h.size(),
          "reality: the hello is not one whole message");
  }
  // The stream reader over the same bytes.
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    MemConn c(ex, in.rest, in.Chunk());
    auto r = co_await reality::ReadClientHello(c);
    Check(r.hello.has_value() == (want == reality::HelloAssembler::State::kHello), "reality: stream reader disagrees");
    Check(r.buffered.size() == c.Consumed(), "reality: stream reader lost bytes");
  });
  return 0;
}

}  // namespace nimbra::fuzz

/*
 * Authenticates AnyTLS connections from their first read and passes the streams of each session to
 * the tunnel. New fills the user table, padding scheme and handler before it opens the server,
 * since HandleConn depends on all three. HandleConn checks the preface and runs the session, which
 * calls back into ServeStream for each new stream; that reads the target address and hands the
 * stream to the bridge handler. The padding holder is shared by all sessions of the listener.
 */
#include "listener/anytls/anytls.h"

#include <cstring>

#include "common/net/handshake.h"
#include "common/task/spawn.h"
#include "listener/protoserver/serve.h"
#include "transport/socks5/socks5.h"

namespace nimbra::anytlsserver {

namespace padding = anytls::padding;
namespace session = anytls::session;

Result<std::shared_ptr<Listener>> Listener::New(const listener::config::AnyTLSServer& config,
                                                constant::Tunnel& tunnel, inbound::Additions additions) {
  auto l = std::make_shared<Listener>();
  l->config_ = config;
  // AnyTLS has no REALITY.
  NIMBRA_TRY(auto tls, bridge::NewServerTLS({config.Certificate, config.PrivateKey, config.ClientAuthType,
                                             config.ClientAuthCert, config.EchKey, {}, {}},
                                            &tunnel));
  // Users are looked up by digest alone, so two with the same password share one entry and the
  // later one's name is kept.
  for (const auto& [name, password] : config.Users) l->users_[anytls::PasswordDigest(password)] = name;
  if (!config.PaddingScheme.empty()) {
    // A scheme goes to clients in one frame, so it must fit one.
    if (config.PaddingScheme.size() > session::kMaxPayload ||
        !padding::UpdatePaddingScheme(config.PaddingScheme, *l->padding_))
      return Fail(ErrPaddingScheme);
  } else {
    (void)padding::UpdatePaddingScheme(padding::kDefaultScheme, *l->padding_);
  }
  NIMBRA_TRY(l->handler_, bridge::ListenerHandler::New({&tunnel, constant::Type::ANYTLS,
                                                         bridge::ServerAdditions(std::move(additions), "DEFAULT-ANYTLS"),
                                                         {}, {}}));
  // Plain TCP needs explicit consent, checked before the server is opened.
  if (!tls && !config.AllowInsecure) return Fail(ErrInsecure);
  NIMBRA_TRY(l->server_, protoserver::Open(l, config, std::move(tls), "anytls"));
  return l;
}

Result<> Listener::Close() {
  if (!server_) return Ok();
  return server_->Close();
}

Task<void> Listener::HandleConn(net::ConnPtr conn) {
  // The preface must come whole in the first read; what follows it in that
  // read is the session's first frames, replayed from the same buffer.
  pool::Buffer first(anytls::kPrefaceBuffer);
  first.Reset();
  auto r = co_await conn->Read(first.Free());
  // The least that can be parsed is the digest and the two length bytes.
  if (!r || *r < anytls::kDigestLen + 2) {
    (void)conn->Close();
    co_return;
  }
  first.Extend(*r);
  anytls::Digest d;
  std::memcpy(d.data(), first.Content().data(), d.size());
  auto it = users_.find(d);
  if (it == users_.end()) {
    (void)conn->Close();
    co_return;
  }
  const auto* p = first.Content().data() + anytls::kDigestLen;
  // The padding length is big-endian: bytes 0x01 0x2C mean 300.
  const size_t n = size_t(uint8_t(p[0])) << 8 | size_t(uint8_t(p[1]));
  if (first.Len() < anytls::kDigestLen + 2 + n) {
    (void)conn->Close();
    co_return;
  }
  // What remains starts at the first session frame; with a 32-byte digest and 30 bytes of padding,
  // 64 bytes are skipped.
  first.Advance(anytls::kDigestLen + 2 + n);
  // Authenticated; each stream has a deadline for its own request.
  (void)conn->SetReadDeadline(net::kNoDeadline);
  inbound::Additions additions{inbound::WithInUser(it->second)};
  // The session's callback holds the listener weakly, so open sessions do not by themselves
  // prolong its life through it; a running stream does, through the self argument.
  std::weak_ptr<Listener> weak = weak_from_this();
  // This lambda is not a coroutine: it copies what it captured into ServeStream's parameters, so
  // the stream's task does not need the lambda to outlive it.
  session::Session::NewStreamFn on_new = [weak, additions](session::StreamPtr st) -> Task<void> {
    auto self = weak.lock();
    if (!self) {
      (void)st->Close();
      return []() -> Task<void> { co_return; }();
    }
    return ServeStream(std::move(self), std::move(st), additions);
  };
  auto s = session::Session::NewServer(conn, padding_, std::move(on_new), std::move(first));
  co_await s->Serve();
  (void)s->Close();
}

Task<void> Listener::ServeStream(std::shared_ptr<Listener> self, session::StreamPtr st, inbound::Additions additions) {
  (void)st->SetReadDeadline(net::HandshakeDeadline());
  auto target = co_await socks5::ReadAddr0(*st);
  (void)st->SetReadDeadline(net::kNoDeadline);
  if (target) {
    auto ok = st->HandshakeSuccess();
    if (ok) co_await self->handler_->HandleSocket(std::move(*target), st, std::move(additions));
  }
  (void)st->CloseWithError(Error(session::ErrClosedPipe));
}

}  // namespace nimbra::anytlsserver

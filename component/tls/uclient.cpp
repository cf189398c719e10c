/*
 * Client connections start here with a chosen ClientHello, through the project's engine, through
 * REALITY or through OpenSSL. ClientWithFingerprint picks the path from the configuration, the
 * fingerprint and the ECH settings, then builds the hello and runs the handshake. The two Build
 * functions edit a hello between two builds, so they have to run before Handshake sends it.
 * DecompressCertificate stands apart and unpacks a certificate message with one of three
 * algorithms.
 */
#include "component/tls/uclient.h"

#include "component/tls/reality.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

namespace nimbra::tls {

namespace te = tlsengine;

std::shared_ptr<EngineConn> UClient(net::ConnPtr conn, ConfigPtr cfg, HelloIdentity id) {
  return std::make_shared<EngineConn>(std::move(conn), std::move(cfg), std::move(id));
}

// The first build gives the extensions to edit, and the second takes the edited list into the
// handshake state. Editing without the second call would leave that state on the old list.
Result<> BuildWebsocketHandshakeState(EngineConn& c) {
  NIMBRA_TRY_VOID(c.BuildHandshakeState());
  auto& exts = c.Hello().extensions;
  auto it = std::find_if(exts.begin(), exts.end(), [](const te::Extension& e) { return e.type == te::ext::kAlpn; });
  if (it != exts.end()) it->body = te::AlpnBody({"http/1.1"});
  else {
    // Last, but before a pre_shared_key, which must stay the last one.
    auto at = exts.end();
    if (!exts.empty() && exts.back().type == te::ext::kPreSharedKey) --at;
    exts.insert(at, {te::ext::kAlpn, te::AlpnBody({"http/1.1"})});
  }
  return c.BuildHandshakeState();
}

// The group has to leave both extensions: a key share for a group that supported_groups no longer
// names would make the hello contradict itself. Order and remaining entries are kept.
Result<> BuildRemovedX25519MLKEM768HandshakeState(EngineConn& c) {
  NIMBRA_TRY_VOID(c.BuildHandshakeState());
  for (auto& e : c.Hello().extensions) {
    if (e.type == te::ext::kSupportedGroups) {
      auto groups = te::ParseU16List(e.body);
      std::erase(groups, te::group::kX25519MLKEM768);
      e.body = te::U16ListBody(groups);
    } else if (e.type == te::ext::kKeyShare) {
      NIMBRA_TRY(auto entries, te::ParseClientKeyShares(e.body));
      std::erase_if(entries, [](const te::KeyShareEntry& k) { return k.group == te::group::kX25519MLKEM768; });
      e.body = te::ClientKeySharesBody(entries);
    }
  }
  return c.BuildHandshakeState();
}

ConnectionState GetTLSConnectionState(const net::Conn* c) {
  if (!c) return {};
  // Both stacks' connections derive from Conn, so one cast serves them; a null pointer or another
  // kind of connection gives an empty state.
  if (auto* t = dynamic_cast<const Conn*>(c)) return t->State();
  return {};
}

Task<Result<ConnPtr>> ClientWithFingerprint(task::Context ctx, net::ConnPtr conn, ConfigPtr cfg,
                                            const std::optional<HelloIdentity>& fp, bool http11,
                                            ech::ConfigPtr ech) {
  // REALITY is tried first and returns on its own. It has no default hello to fall back on, so a
  // missing fingerprint is an error.
  if (cfg && cfg->Reality) {
    if (!fp) {
      (void)conn->Close();
      co_return Fail(Error::New("reality-opts: REALITY needs a client-fingerprint"));
    }
    auto r = co_await GetRealityConn(std::move(ctx), conn, cfg->ServerName, *cfg->Reality, *fp);
    if (!r) {
      // A failed verification already handed the stream to the fallback.
      if (!r.error().Is(ErrRealityAuthFailed)) (void)conn->Close();
      co_return Fail(r.error());
    }
    co_return r;
  }
  if (ech) {
    // The list belongs to this connection; the adapter's record is shared.
    auto own = cfg ? std::make_shared<Config>(*cfg) : std::make_shared<Config>();
    auto h = co_await ech::ClientHandle(ech, ctx, *own);
    if (!h) {
      (void)conn->Close();
      co_return Fail(h.error());
    }
    cfg = std::move(own);
  }
  // Tested after the fetch above, so a list just fetched and one already in the configuration both
  // turn the engine on.
  const bool ech_on = cfg && !cfg->EncryptedClientHelloConfigList.empty();
  if (!fp && !ech_on) co_return co_await Client(std::move(ctx), std::move(conn), std::move(cfg));
  // An empty identity stands in when ECH alone asked for the engine. conn is copied, not moved,
  // because the failure path below still has to close it.
  auto u = UClient(conn, std::move(cfg), fp.value_or(HelloIdentity{}));
  auto built = http11 ? BuildWebsocketHandshakeState(*u) : u->BuildHandshakeState();
  if (!built) {
    (void)conn->Close();
    co_return Fail(built.error());
  }
  auto hs = co_await u->Handshake(std::move(ctx));
  if (!hs) co_return Fail(hs.error());
  co_return ConnPtr(std::move(u));
}

// Succeeds only when the output is exactly size bytes long: 2990 bytes for a declared 3000 fail,
// and a longer output does not fit the buffer. The whole buffer is allocated up front, so size
// must be bounded before the call. An unknown algorithm ends in the same error.
Result<te::Bytes> DecompressCertificate(uint16_t algorithm, te::ByteView data, size_t size) {
  te::Bytes out(size);
  switch (algorithm) {
    case 1: {
      // n goes in as the buffer's capacity and comes out as the number of bytes written, hence the
      // comparison after the call.
      uLongf n = size;
      if (uncompress(out.data(), &n, data.data(), data.size()) != Z_OK || n != size) break;
      return out;
    }
    case 2: {
      size_t n = size;
      if (BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
          n != size)
        break;
      return out;
    }
    case 3: {
      size_t n = ZSTD_decompress(out.data(), size, data.data(), data.size());
      if (ZSTD_isError(n) || n != size) break;
      return out;
    }
    default:
      break;
  }
  return Failf("tls: certificate decompression failed");
}

}  // namespace nimbra::tls

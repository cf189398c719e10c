// The AnyTLS client: a proxied connection to a target is one stream of a
// pooled AnyTLS session (session/). A new session is a connection from the
// caller's dial function (TCP and TLS, which this package never does
// itself) on which the authentication preface goes out in one write:
//
//   SHA-256(password)(32) | padding length n(2, BE) | n zero bytes
//
// n is the first size of record 0 of the current padding scheme. The first
// bytes of every stream are its target in the SOCKS5 address form.
//
// The pipe, skip list and helpers of the protocol's reference layout are the
// engine's own primitives here (the multiplexer's wake-ups, an ordered map,
// tasks on the executors), so the package has padding/ and session/ only.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>

#include "common/net/conn.h"
#include "common/socks5/addr.h"
#include "transport/anytls/padding/padding.h"
#include "transport/anytls/session/session.h"

namespace nimbra::anytls {

inline constexpr size_t kDigestLen = 32;
// The preface is built in one 16 KiB buffer and read by the server in one read.
inline constexpr size_t kPrefaceBuffer = 16384;
inline constexpr size_t kMaxPrefacePadding = kPrefaceBuffer - kDigestLen - 2;

using Digest = std::array<std::byte, kDigestLen>;
Digest PasswordDigest(std::string_view password);

// The preface for the scheme f.
pool::Buffer Preface(const Digest& digest, const padding::PaddingFactory& f);

struct ClientConfig {
  std::string password;
  std::chrono::steady_clock::duration check_interval{};
  std::chrono::steady_clock::duration idle_timeout{};
  int min_idle = 0;
  // TCP to the server and TLS over it.
  session::DialOutFunc dial;
};

class Client {
 public:
  explicit Client(ClientConfig c);
  ~Client();

  // A stream whose first bytes (the target) are written.
  Task<Result<net::ConnPtr>> CreateProxy(task::Context ctx, socks5::AddrView target);
  Result<> Close();

  const padding::HolderPtr& Padding() const { return padding_; }
  const session::ClientPtr& Pool() const { return pool_; }

 private:
  padding::HolderPtr padding_;
  session::ClientPtr pool_;
};

}  // namespace nimbra::anytls

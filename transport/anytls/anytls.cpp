/*
 * Opens proxied streams over pooled connections that each start with a preface: password digest,
 * padding length, zero padding. Client gives the pool a dial function that connects and writes
 * this preface, and CreateProxy then takes a stream from the pool and writes the target address to
 * it. The padding holder is shared between the dial function and the pool, so a scheme changed
 * there applies to later dials.
 */
#include "transport/anytls/anytls.h"

#include <openssl/sha.h>

#include <cstring>

namespace nimbra::anytls {

Digest PasswordDigest(std::string_view password) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(),
         reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

pool::Buffer Preface(const Digest& digest, const padding::PaddingFactory& f) {
  size_t n = 0;
  if (auto sizes = f.GenerateRecordPayloadSizes(0); !sizes.empty() && sizes[0] > 0)
    n = size_t(std::min<int64_t>(sizes[0], int64_t(kMaxPrefacePadding)));
  pool::Buffer b(kPrefaceBuffer);
  b.Reset();
  b.Write(digest);
  std::byte* p = b.Free().data();
  // The length goes high byte first: 300 is sent as 1, 44.
  p[0] = std::byte(n >> 8);
  p[1] = std::byte(n);
  std::memset(p + 2, 0, n);
  b.Extend(2 + n);
  return b;
}

namespace {

// Parameters are taken by value because the coroutine needs them after it has been suspended.
Task<Result<net::ConnPtr>> DialWithPreface(session::DialOutFunc dial, Digest digest, padding::HolderPtr holder,
                                           task::Context ctx) {
  auto c = co_await dial(std::move(ctx));
  if (!c) co_return Fail(c.error());
  auto conn = std::move(*c);
  auto preface = Preface(digest, *holder->Load());
  auto w = co_await conn->Write(preface.Content());
  if (!w) {
    (void)conn->Close();
    co_return Fail(w.error());
  }
  co_return conn;
}

}  // namespace

Client::Client(ClientConfig c) : padding_(std::make_shared<padding::Holder>()) {
  (void)padding::UpdatePaddingScheme(padding::kDefaultScheme, *padding_);
  // A scheme has to be loaded before this function can run, as each dial dereferences it.
  session::DialOutFunc out = [dial = std::move(c.dial), digest = PasswordDigest(c.password),
                              holder = padding_](task::Context ctx) {
    return DialWithPreface(dial, digest, holder, std::move(ctx));
  };
  pool_ = session::Client::New(std::move(out), padding_, c.check_interval, c.idle_timeout, c.min_idle);
}

Client::~Client() { (void)Close(); }

Task<Result<net::ConnPtr>> Client::CreateProxy(task::Context ctx, socks5::AddrView target) {
  auto st = co_await pool_->CreateStream(std::move(ctx));
  if (!st) co_return Fail(st.error());
  auto stream = std::move(*st);
  // No reply is read here, so success means only that the address was written.
  auto w = co_await stream->Write(target.Bytes());
  if (!w) {
    (void)stream->Close();
    co_return Fail(w.error());
  }
  co_return net::ConnPtr(std::move(stream));
}

Result<> Client::Close() { return pool_->Close(); }

}  // namespace nimbra::anytls

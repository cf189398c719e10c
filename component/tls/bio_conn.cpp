#include "component/tls/bio_conn.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>

namespace nimbra::tls {

namespace {
// One read from the connection.
constexpr size_t kChunk = 16 * 1024;
// Ciphertext gathered before it is sent: the records of a relay buffer.
constexpr size_t kOutCap = 64 * 1024;
}  // namespace

// The BIO under the SSL object: reads take what Fill left in `in_`, writes
// gather in `out_` for Flush. Both buffers are borrowed from the pool only
// while they hold bytes.
struct BioMethods {
  static BioConn* Of(BIO* b) { return static_cast<BioConn*>(BIO_get_data(b)); }

  static int Read(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    auto* c = Of(b);
    if (!c || c->in_.Empty()) {
      BIO_set_retry_read(b);
      return -1;
    }
    const size_t n = std::min(static_cast<size_t>(len), c->in_.Len());
    std::memcpy(data, c->in_.Content().data(), n);
    c->in_.Advance(n);
    if (c->in_.Empty()) c->in_.Release();
    return static_cast<int>(n);
  }

  static int Write(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    auto* c = Of(b);
    if (!c) return -1;
    if (c->out_.Cap() == 0) {
      c->out_ = pool::Buffer(kOutCap);
      c->out_.Reset();
    }
    const size_t n = std::min(static_cast<size_t>(len), c->out_.Free().size());
    if (n == 0) {
      BIO_set_retry_write(b);
      return -1;
    }
    c->out_.Write(std::span<const std::byte>(reinterpret_cast<const std::byte*>(data), n));
    return static_cast<int>(n);
  }

  static long Ctrl(BIO* b, int cmd, long, void*) {
    auto* c = Of(b);
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return c ? static_cast<long>(c->in_.Len()) : 0;
      case BIO_CTRL_WPENDING:
        return c ? static_cast<long>(c->out_.Len()) : 0;
      default:
        return 0;
    }
  }

  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }

  static int Destroy(BIO* b) {
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 0);
    return 1;
  }

  static const BIO_METHOD* Get() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nimbra stream");
      if (!made) return made;
      BIO_meth_set_write(made, &Write);
      BIO_meth_set_read(made, &Read);
      BIO_meth_set_ctrl(made, &Ctrl);
      BIO_meth_set_create(made, &Create);
      BIO_meth_set_destroy(made, &Destroy);
      return made;
    }();
    return m;
  }
};

std::string SslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (!e) return std::string(what);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return fmt::format("{}: {}", what, buf);
}

int UseKeyPair(SSL* ssl, const KeyPair& kp) {
  for (size_t i = 0; i < kp.chain.size(); i++) {
    const unsigned char* p = kp.chain[i].data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(kp.chain[i].size()));
    if (!x) return 0;
    int ok = i == 0 ? SSL_use_certificate(ssl, x) : SSL_add1_chain_cert(ssl, x);
    X509_free(x);
    if (ok != 1) return 0;
  }
  return SSL_use_PrivateKey(ssl, kp.key.get()) == 1 ? 1 : 0;
}

BioConn::BioConn(net::ConnPtr conn) : conn_(std::move(conn)), flush_done_(conn_->GetExecutor()) {}

BioConn::~BioConn() {
  if (ssl_) SSL_free(ssl_);  // frees the BIO
  if (ctx_) SSL_CTX_free(ctx_);
}

Result<> BioConn::Attach(SSL_CTX* ctx) {
  SSL_CTX_up_ref(ctx);
  ctx_ = ctx;
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return Fail(Error::New(SslError("tls")));
  const BIO_METHOD* m = BioMethods::Get();
  BIO* bio = m ? BIO_new(m) : nullptr;
  if (!bio) return Fail(Error::New(SslError("tls")));
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // An idle connection gives its record buffers back.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  return Ok();
}

Task<Result<>> BioConn::RunHandshake() {
  for (;;) {
    int r = SSL_do_handshake(ssl_);
    auto f = co_await Flush();
    if (!f) co_return Fail(f.error().Wrap("tls handshake"));
    if (r == 1) {
      if (in_.Empty() && !SSL_has_pending(ssl_)) (void)SSL_free_buffers(ssl_);
      co_return Ok();
    }
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ) co_return Fail(Error::New(SslError("tls handshake")));
    auto in = co_await Fill();
    if (!in) co_return Fail(in.error().Wrap("tls handshake"));
  }
}

void BioConn::RecordPeer() {
  state_.Version = static_cast<uint16_t>(SSL_version(ssl_));
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(ssl_, &alpn, &alpn_len);
  if (alpn) state_.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  auto add = [this](X509* x) {
    int n = i2d_X509(x, nullptr);
    if (n <= 0) return;
    Der der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(x, &p);
    state_.PeerCertificates.push_back(std::move(der));
  };
  // A client's chain starts with the server's leaf; a server's may lack the
  // client's leaf, so it goes first and is not repeated.
  X509* leaf = SSL_is_server(ssl_) ? SSL_get0_peer_certificate(ssl_) : nullptr;
  if (leaf) add(leaf);
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_)) {
    for (int i = 0; i < sk_X509_num(chain); i++) {
      X509* x = sk_X509_value(chain, i);
      if (!leaf || X509_cmp(leaf, x) != 0) add(x);
    }
  }
}

Task<Result<size_t>> BioConn::Read(net::MutableBytes buf) {
  for (;;) {
    size_t n = 0;
    int r = SSL_read_ex(ssl_, buf.data(), buf.size(), &n);
    if (r == 1) {
      // The library keeps its record buffer until its next read; a
      // connection that goes idle now gives it back at once.
      if (in_.Empty() && !SSL_has_pending(ssl_)) (void)SSL_free_buffers(ssl_);
      co_return n;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) co_return Fail(ErrEOF);
    if (e != SSL_ERROR_WANT_READ) {
      if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        co_return Fail(ErrEOF);
      }
      co_return Fail(Error::New(SslError("tls read")));
    }
    // Whatever the read produced (alerts, key updates) goes out first.
    auto f = co_await Flush(false);
    if (!f) co_return Fail(f.error());
    auto in = co_await Fill();
    if (!in) co_return Fail(in.error());
  }
}

Task<Result<>> BioConn::WaitReadable() {
  if (SSL_has_pending(ssl_) || !in_.Empty() ||
      (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN))
    co_return Ok();
  co_return co_await conn_->WaitReadable();
}

std::optional<pool::Buffer> BioConn::TakePlaintext() {
  // Only what the current record still holds: reading on would take the
  // next record, which is no longer ours.
  const int pending = SSL_pending(ssl_);
  if (pending <= 0) return std::nullopt;
  pool::Buffer b(static_cast<size_t>(pending));
  b.Reset();
  size_t n = 0;
  if (SSL_read_ex(ssl_, b.Data(), static_cast<size_t>(pending), &n) != 1 || n == 0) return std::nullopt;
  b.Extend(n);
  return b;
}

std::optional<pool::Buffer> BioConn::TakeRaw() {
  if (in_.Empty()) return std::nullopt;
  return std::move(in_);
}

Task<Result<size_t>> BioConn::Write(net::ConstBytes buf) {
  size_t done = 0;
  while (done < buf.size()) {
    size_t n = 0;
    int r = SSL_write_ex(ssl_, buf.data() + done, buf.size() - done, &n);
    if (r == 1) {
      done += n;
    } else if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_WRITE) {
      co_return Fail(Error::New(SslError("tls write")));
    }
    auto f = co_await Flush();
    if (!f) co_return Fail(f.error());
  }
  co_return done;
}

// Sends the pending ciphertext. Only one task writes to the connection at a
// time; a reader that finds a flush running leaves its bytes to it.
Task<Result<>> BioConn::Flush(bool wait) {
  // A reader never waits here: the running flush loops until nothing is
  // pending, so its bytes go out, and waiting could deadlock against a peer
  // that is itself blocked writing.
  if (flushing_ && !wait) co_return Ok();
  while (flushing_) {
    flush_done_.expires_at(asio::steady_timer::time_point::max());
    auto [ec] = co_await flush_done_.async_wait(use_nothrow);
    (void)ec;
  }
  flushing_ = true;
  // What the library writes while this one is on its way gathers in a
  // fresh buffer, sent on the next turn.
  while (!out_.Empty()) {
    pool::Buffer b = std::move(out_);
    auto w = co_await conn_->Write(net::ConstBytes(b.Content().data(), b.Len()));
    if (!w) {
      flushing_ = false;
      flush_done_.cancel();
      co_return Fail(w.error());
    }
  }
  flushing_ = false;
  flush_done_.cancel();
  co_return Ok();
}

// Reads one chunk of ciphertext from the connection for the library; it
// asks only once it took everything read before.
Task<Result<>> BioConn::Fill() {
  if (!in_.Empty()) co_return Ok();
  // Borrowed once bytes are there: a read that waits (the peer sent only
  // tickets, say) holds no buffer.
  if (auto w = co_await conn_->WaitReadable(); !w && !w.error().Is(ErrNotSupported)) co_return Fail(w.error());
  pool::Buffer b(kChunk);
  auto r = co_await conn_->Read(net::MutableBytes(b.Data(), b.Cap()));
  if (!r) co_return Fail(r.error());
  if (*r == 0) co_return Ok();
  b.Truncate(*r);
  in_ = std::move(b);
  co_return Ok();
}

Task<Result<ConnPtr>> Finish(task::Context ctx, net::ConnPtr conn, std::shared_ptr<BioConn> c, Task<Result<>> hs) {
  if (auto e = ctx.Err()) {
    (void)conn->Close();
    co_return Fail(*e);
  }
  // Ending the context closes the connection under the handshake.
  auto reg = ctx.AfterFunc([conn] { (void)conn->Close(); });
  auto r = co_await std::move(hs);
  reg.Stop();
  if (!r) {
    (void)conn->Close();
    if (auto e = ctx.Err()) co_return Fail(e->Wrap("tls handshake"));
    co_return Fail(r.error());
  }
  co_return ConnPtr(std::move(c));
}

}  // namespace nimbra::tls

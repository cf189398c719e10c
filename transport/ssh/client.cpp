/*
 * Runs an SSH client session through libssh2 over a stream and offers its direct-tcpip channels as
 * streams. ReadLoop and FlushLoop move bytes between the stream and the session's buffers; libssh2
 * reaches only those buffers, through Recv and Send. Apart from freeing a channel, session calls
 * that may have to wait go through Drive, which repeats them while they answer EAGAIN. Start must
 * spawn both loops before the key exchange, since that already needs them. ChannelConn carries
 * stream calls over to the session's executor. A failed read or write ends in Die, which wakes the
 * waiters.
 */
#include "transport/ssh/client.h"

#include <libssh2.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/net/relay.h"
#include "common/task/spawn.h"
#include "common/task/sync.h"
#include "common/yaml/scalar.h"

namespace nimbra::ssh {

namespace {

// libssh2 never touches the socket it is given when our callbacks carry the
// bytes; a value that is no descriptor keeps it from changing a real one.
constexpr libssh2_socket_t kNoSocket = -2;

// How much the session buffers before a writer or the reader waits.
constexpr size_t kOutHigh = 512 * 1024;
constexpr size_t kInHigh = 4 * 1024 * 1024;
// ReadLoop makes sure that this much space is free behind in_w_ before each read.
constexpr size_t kReadChunk = 64 * 1024;

// libssh2_init sets up process-wide state and is not thread-safe, so sessions that start on
// several threads go through one once_flag.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { (void)libssh2_init(0); });
}

// The message stays owned by the session because the last argument is 0. It is copied here, and
// must be fetched before the session is freed.
std::string LastError(LIBSSH2_SESSION* s) {
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(s, &msg, &len, 0);
  return msg && len > 0 ? std::string(msg, size_t(len)) : std::string("unknown error");
}

// Takes a big-endian number off the front of b: 00 00 01 02 gives 258. The casts to uint8_t keep a
// byte such as 0x80 from being sign-extended into the higher bits. ok is only ever set to false,
// so a caller can check it after the last of several reads.
uint32_t ReadU32(std::string_view& b, bool& ok) {
  if (b.size() < 4) {
    ok = false;
    return 0;
  }
  uint32_t v = (uint32_t(uint8_t(b[0])) << 24) | (uint32_t(uint8_t(b[1])) << 16) | (uint32_t(uint8_t(b[2])) << 8) |
               uint32_t(uint8_t(b[3]));
  b.remove_prefix(4);
  return v;
}

// Reads a length and then that many bytes: 00 00 00 03 followed by "abcd" returns "abc" and leaves
// "d" in b. The length is compared with what is left because substr would quietly return a shorter
// string. The result is a view into the caller's data.
std::string_view ReadString(std::string_view& b, bool& ok) {
  uint32_t n = ReadU32(b, ok);
  if (!ok || n > b.size()) {
    ok = false;
    return {};
  }
  auto s = b.substr(0, n);
  b.remove_prefix(n);
  return s;
}

// Splits at spaces and tabs, except between double quotes, which stay in the field. The line
// command="a b" ssh-rsa AAAA gives three fields, the first being command="a b". An unclosed quote
// takes the rest of the line. The fields are views into line and are never empty.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    size_t start = i;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '"') quoted = !quoted;
      ++i;
    }
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view raw) {
  // Every 3 input bytes or part of them become 4 characters, and EVP_EncodeBlock adds a NUL. For 4
  // bytes that is 4 * 2 + 1 = 9; the returned length is 8, and the resize drops the NUL.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()));
  out.resize(size_t(n));
  return out;
}

std::string KeyTypeOf(std::string_view blob) {
  bool ok = true;
  auto t = ReadString(blob, ok);
  return ok ? std::string(t) : std::string();
}

Result<PublicKey> ParseAuthorizedKey(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto f = Fields(line);
  // Options come first and may be anything: the key is the first field
  // followed by a Base64 blob that names that same type.
  for (size_t i = 0; i + 1 < f.size(); ++i) {
    auto blob = yaml::DecodeBase64(f[i + 1]);
    if (!blob) continue;
    // A malformed blob yields an empty type, which cannot match because a field is never empty.
    // This also passes over an option that happens to decode as Base64.
    if (KeyTypeOf(*blob) != f[i]) continue;
    return PublicKey{std::string(f[i]), std::move(*blob)};
  }
  return Fail(Error(ErrParseHostKey, fmt::format("no public key in {:?}", std::string(line))));
}

// ---------------------------------------------------------------------------
// The session

namespace {

class Session;

// A channel's state, touched only on the session's executor except for the
// atomics.
struct ChannelState {
  LIBSSH2_CHANNEL* ch = nullptr;
  bool closed = false;  // on the session executor
  // Set by Close on the caller's thread so that the close is spawned once; closed follows later,
  // when ChannelClose runs on the session's executor.
  std::atomic<bool> close_requested{false};
  std::atomic<net::TimePoint> read_deadline{net::kNoDeadline};
  std::atomic<net::TimePoint> write_deadline{net::kNoDeadline};
  std::unique_ptr<asio::steady_timer> read_timer, write_timer;
  // Number of the latest arming of each timer; a handler that carries an older number does
  // nothing.
  uint64_t read_gen = 0, write_gen = 0;
};

class Session final : public Client, public std::enable_shared_from_this<Session> {
 public:
  // exec_ comes from conn_ and the timers from exec_, so the order in which these members are
  // declared matters. The timers are set to the far end of the clock because they serve as wake-up
  // signals and are not meant to expire.
  Session(net::ConnPtr c, std::shared_ptr<const ClientConfig> cfg)
      : conn_(std::move(c)),
        cfg_(std::move(cfg)),
        exec_(conn_->GetExecutor()),
        progress_(exec_, asio::steady_timer::time_point::max()),
        out_wake_(exec_, asio::steady_timer::time_point::max()),
        room_(exec_, asio::steady_timer::time_point::max()) {
    // Walks down through wrapped streams to the first one with a real descriptor. fd_ stays -1 if
    // there is none, and ReadLoop then leaves out the socket option.
    for (auto* u = conn_.get(); u && fd_ < 0; u = u->Upstream()) fd_ = u->NativeHandle();
    in_.resize(kReadChunk * 2);
    out_.reserve(kReadChunk);
    flight_.reserve(kReadChunk);
  }

  // Both loops hold a shared_ptr to the session, so it cannot be freed under a running loop.
  ~Session() override {
    if (s_) libssh2_session_free(s_);
  }

  Task<Result<>> Start();

  Task<Result<net::ConnPtr>> DialTCP(std::string host, uint16_t port) override;
  Task<void> Wait() override { co_await ended_.Wait(); }
  // Only closes the stream. dead_ and ended_ change when a read or write on it fails and the loop
  // concerned calls Die.
  Result<> Close() override { return conn_->Close(); }
  bool Ended() const override { return ended_.IsSet(); }
  // Written in Start before authentication and not changed afterwards, so a finished client can be
  // asked from any thread.
  PublicKey ServerKey() const override { return server_key_; }

  const Executor& GetExecutor() const { return exec_; }

  // Channel operations, run on the session's executor.
  Task<Result<size_t>> ChannelRead(std::shared_ptr<ChannelState> st, net::MutableBytes buf);
  Task<Result<size_t>> ChannelWrite(std::shared_ptr<ChannelState> st, net::ConstBytes buf);
  Task<void> ChannelEOF(std::shared_ptr<ChannelState> st);
  Task<void> ChannelClose(std::shared_ptr<ChannelState> st);
  void ArmDeadline(const std::shared_ptr<ChannelState>& st, bool read);

 private:
  static ssize_t SendCb(libssh2_socket_t, const void* buf, size_t len, int, void** abstract);
  static ssize_t RecvCb(libssh2_socket_t, void* buf, size_t len, int, void** abstract);

  ssize_t Send(const void* buf, size_t len);
  ssize_t Recv(void* buf, size_t len);

  Task<void> ReadLoop();
  Task<void> FlushLoop();
  void Die(Error e);
  void Notify() { progress_.cancel(); }
  // Returns when someone cancels the timer. A cancel wakes the current waiters only and is not
  // remembered, so a caller must test its condition and wait without suspending in between, and
  // test again after waking.
  static Task<void> WaitOn(asio::steady_timer& t) { (void)co_await t.async_wait(use_nothrow); }

  // Calls f until it stops asking to wait for the network. The channel, when
  // given, fails the wait on its close and the deadline of one direction.
  template <class F>
  Task<Result<long>> Drive(F f, ChannelState* st = nullptr, int dir = 0);
  Error SessionError(const ErrorKind& kind, long rc);

  Task<Result<>> Authenticate();

  net::ConnPtr conn_;
  std::shared_ptr<const ClientConfig> cfg_;
  Executor exec_;
  LIBSSH2_SESSION* s_ = nullptr;
  PublicKey server_key_;
  int fd_ = -1;  // the TCP socket under conn_, when there is one

  std::vector<std::byte> in_;  // [in_r_, in_w_) not yet taken by libssh2
  size_t in_r_ = 0, in_w_ = 0;
  // Total bytes handed to libssh2. Drive compares it before and after a call, which still works
  // when ReadLoop moves the cursors back.
  uint64_t consumed_ = 0;
  std::vector<std::byte> out_, flight_;

  asio::steady_timer progress_;  // any libssh2 call may now get further
  asio::steady_timer out_wake_;  // bytes to send
  asio::steady_timer room_;      // the send queue drained or libssh2 took input

  bool dead_ = false;
  std::optional<Error> err_;
  bool opening_ = false;  // channel opens share session-wide state in libssh2
  task::Event ended_;
};

// abstract points at the session's user pointer, which Start set to this.
ssize_t Session::SendCb(libssh2_socket_t, const void* buf, size_t len, int, void** abstract) {
  return static_cast<Session*>(*abstract)->Send(buf, len);
}
ssize_t Session::RecvCb(libssh2_socket_t, void* buf, size_t len, int, void** abstract) {
  return static_cast<Session*>(*abstract)->Recv(buf, len);
}

// Always takes everything: libssh2 then never holds a half-sent packet, and
// writers are held back by the queue size instead.
ssize_t Session::Send(const void* buf, size_t len) {
  if (dead_) return -EPIPE;
  auto p = static_cast<const std::byte*>(buf);
  bool was_empty = out_.empty();
  out_.insert(out_.end(), p, p + len);
  if (was_empty) out_wake_.cancel();
  return ssize_t(len);
}

// Input that arrived before the end is still handed out after dead_ is set; the hard error comes
// only when the buffer is empty. libssh2 expects a negated errno here and takes -EAGAIN as "try
// again later".
ssize_t Session::Recv(void* buf, size_t len) {
  size_t have = in_w_ - in_r_;
  if (have == 0) return dead_ ? -ECONNRESET : -EAGAIN;
  size_t n = std::min(have, len);
  std::memcpy(buf, in_.data() + in_r_, n);
  in_r_ += n;
  consumed_ += n;
  // The cursors move back only in the read loop: a read may be landing
  // behind in_w_ right now.
  return ssize_t(n);
}

// The first error wins, since both loops may fail for the same reason. dead_ and err_ are set
// before the timers are cancelled, so that woken waiters find the final state.
void Session::Die(Error e) {
  if (dead_) return;
  dead_ = true;
  err_ = std::move(e);
  (void)conn_->Close();
  progress_.cancel();
  out_wake_.cancel();
  room_.cancel();
  ended_.Set();
}

Task<void> Session::ReadLoop() {
  auto self = shared_from_this();
  while (!dead_) {
    // Stops reading while too much input is unused; Drive cancels room_ once libssh2 has taken
    // some.
    if (in_w_ - in_r_ >= kInHigh) {
      co_await WaitOn(room_);
      continue;
    }
    // No read is pending at this point, so the cursors may move.
    if (in_r_ == in_w_) in_r_ = in_w_ = 0;
    // With 128 KiB of buffer, in_w_ at 100 KiB and in_r_ at 90 KiB, only 28 KiB are free: the 10
    // unread KiB move to the front and no growth is needed. With in_r_ at 0 nothing can move, and
    // the buffer grows to 164 KiB.
    if (in_.size() - in_w_ < kReadChunk) {
      if (in_r_ > 0) {
        std::memmove(in_.data(), in_.data() + in_r_, in_w_ - in_r_);
        in_w_ -= in_r_;
        in_r_ = 0;
      }
      if (in_.size() - in_w_ < kReadChunk) in_.resize(in_w_ + kReadChunk);
    }
    auto r = co_await conn_->Read(net::MutableBytes(in_.data() + in_w_, kReadChunk));
    if (!r) {
      Die(r.error().Is(ErrEOF) ? Error(ErrEOF, "ssh: connection closed by server") : r.error());
      break;
    }
    in_w_ += *r;
    // Servers commonly leave Nagle on for forwarding sessions: a small packet
    // behind an unacknowledged one then waits for our delayed ACK (40 ms),
    // and a channel open or close is such a packet. Acknowledge at once.
    if (fd_ >= 0) {
      // Linux does not keep this option set, so it is renewed after each read.
      int one = 1;
      (void)::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
    Notify();
  }
}

Task<void> Session::FlushLoop() {
  auto self = shared_from_this();
  while (!dead_) {
    if (out_.empty()) {
      co_await WaitOn(out_wake_);
      continue;
    }
    // Send may append to out_ while the write is suspended, and that could reallocate the bytes
    // being written. The swap keeps them apart: flight_ stays untouched until the write is done,
    // and out_ starts empty again with its old capacity.
    std::swap(out_, flight_);
    auto w = co_await conn_->Write(flight_);
    flight_.clear();
    if (!w) {
      Die(w.error());
      break;
    }
    room_.cancel();
  }
}

// Once the stream has failed, its own error says more than the socket error libssh2 derives from
// it, so that one is preferred.
Error Session::SessionError(const ErrorKind& kind, long rc) {
  if (dead_ && err_) return err_->Wrap(kind.text);
  return Error(kind, fmt::format("{}: {} ({})", kind.text, LastError(s_), rc));
}

// Failures come back on two levels: the Result fails for a closed channel, a passed deadline or a
// dead session, while a libssh2 error is returned as a negative value that the caller must check.
// closed is tested before each call of f, which keeps f away from a channel that is being freed.
// dir is negative for reading, positive for writing and 0 for no deadline.
template <class F>
Task<Result<long>> Session::Drive(F f, ChannelState* st, int dir) {
  for (;;) {
    if (st) {
      if (st->closed) co_return Fail(ErrClosed);
      if (dir != 0) {
        auto dl = (dir < 0 ? st->read_deadline : st->write_deadline).load();
        if (dl != net::kNoDeadline && net::Clock::now() >= dl) co_return Fail(ErrTimeout);
      }
    }
    // f() calls Recv directly, so a change in consumed_ means that this call took input.
    auto before = consumed_;
    long rc = f();
    // What one call took in may be queued for another channel.
    if (consumed_ != before) {
      Notify();
      room_.cancel();
    }
    if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
    // Tested after the call, so that libssh2 can still use input left over from before the end.
    if (dead_) co_return Fail(err_ ? *err_ : Error(ErrClosed));
    co_await WaitOn(progress_);
  }
}

Task<Result<>> Session::Start() {
  InitLibrary();
  s_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, this);
  if (!s_) co_return Fail(Error(ErrHandshake, "ssh handshake failed: cannot allocate a session"));
  // A blocking call would hold up the executor on which ReadLoop has to fetch the awaited bytes.
  libssh2_session_set_blocking(s_, 0);
  libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&Session::SendCb));
  libssh2_session_callback_set(s_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&Session::RecvCb));
  if (!cfg_->banner.empty() && libssh2_session_banner_set(s_, cfg_->banner.c_str()) != 0)
    co_return Fail(SessionError(ErrHandshake, -1));
  if (!cfg_->host_key_algorithms.empty()) {
    std::string list;
    // Builds the comma-separated list libssh2 expects: "a" and "b" become "a,b".
    for (const auto& a : cfg_->host_key_algorithms) list += (list.empty() ? "" : ",") + a;
    if (int rc = libssh2_session_method_pref(s_, LIBSSH2_METHOD_HOSTKEY, list.c_str()); rc != 0)
      co_return Fail(SessionError(ErrHandshake, rc));
  }
  // The handshake below makes progress only through these loops, so they have to be spawned first.
  task::Spawn(exec_, ReadLoop(), "ssh read");
  task::Spawn(exec_, FlushLoop(), "ssh write");

  auto hs = co_await Drive([this] { return long(libssh2_session_handshake(s_, kNoSocket)); });
  if (!hs) co_return Fail(hs.error().Wrap(ErrHandshake.text));
  if (*hs != 0) co_return Fail(SessionError(ErrHandshake, *hs));

  size_t len = 0;
  int type = 0;
  const char* key = libssh2_session_hostkey(s_, &len, &type);
  if (!key) co_return Fail(SessionError(ErrHandshake, -1));
  // The key belongs to the session and is binary, so it is copied by length.
  server_key_.blob.assign(key, len);
  server_key_.type = KeyTypeOf(server_key_.blob);
  if (!cfg_->host_keys.empty()) {
    bool known = false;
    // Comparing blobs is enough, because the type is itself part of the blob.
    for (const auto& k : cfg_->host_keys) known = known || k.blob == server_key_.blob;
    if (!known)
      co_return Fail(Error(ErrHandshake, fmt::format("ssh handshake failed: host key mismatch, server send :{} {}",
                                                     server_key_.type, EncodeBase64(server_key_.blob)))
                         .As(ErrHostKeyMismatch));
  }
  co_return co_await Authenticate();
}

// Tries the private key, then the password. A method the server turns down is noted in tried and
// the next one follows; a failed Drive ends the attempt at once, since the session is gone. If
// both are refused, the error reads "publickey: ...; password: ...".
Task<Result<>> Session::Authenticate() {
  const auto& c = *cfg_;
  std::vector<std::string> tried;
  if (!c.private_key.empty()) {
    auto r = co_await Drive([&] {
      return long(libssh2_userauth_publickey_frommemory(s_, c.user.data(), c.user.size(), nullptr, 0,
                                                        c.private_key.data(), c.private_key.size(),
                                                        c.passphrase.c_str()));
    });
    if (!r) co_return Fail(r.error().Wrap(ErrAuth.text));
    if (*r == 0) co_return Ok();
    tried.push_back("publickey: " + LastError(s_));
  }
  if (!c.password.empty()) {
    auto r = co_await Drive([&] {
      return long(libssh2_userauth_password_ex(s_, c.user.data(), unsigned(c.user.size()), c.password.data(),
                                               unsigned(c.password.size()), nullptr));
    });
    if (!r) co_return Fail(r.error().Wrap(ErrAuth.text));
    if (*r == 0) co_return Ok();
    tried.push_back("password: " + LastError(s_));
  }
  if (tried.empty()) {
    // No method configured: the server may still accept "none".
    auto r = co_await Drive([&] {
      // Asking for the list sends a "none" request. A null list means either that the server
      // accepted it or that the call failed or must wait, hence the second test. Getting a list
      // also returns 0, so the check after Drive decides.
      char* list = libssh2_userauth_list(s_, c.user.data(), unsigned(c.user.size()));
      if (list || libssh2_userauth_authenticated(s_)) return 0L;
      return long(libssh2_session_last_errno(s_));
    });
    if (!r) co_return Fail(r.error().Wrap(ErrAuth.text));
    if (libssh2_userauth_authenticated(s_)) co_return Ok();
    tried.push_back("none");
  }
  std::string text;
  for (const auto& t : tried) text += (text.empty() ? "" : "; ") + t;
  co_return Fail(Error(ErrAuth, "ssh authentication failed: " + text));
}

// ---------------------------------------------------------------------------
// Channels

// A forwarding channel as a stream. Every operation hops to the session's
// executor; Close and the deadline setters post there.
class ChannelConn final : public net::Conn {
 public:
  ChannelConn(std::shared_ptr<Session> s, std::shared_ptr<ChannelState> st, Executor ex)
      : s_(std::move(s)), st_(std::move(st)), ex_(std::move(ex)) {}
  // Dropping the stream closes its channel. The spawned task holds its own references to session
  // and state, so it can outlive this object.
  ~ChannelConn() override { (void)Close(); }

  Executor GetExecutor() const override { return ex_; }

  Task<Result<size_t>> Read(net::MutableBytes buf) override {
    // The caller stays suspended until the session's executor has finished, so buf must remain
    // valid for that long.
    auto r = co_await asio::co_spawn(s_->GetExecutor(), s_->ChannelRead(st_, buf), asio::use_awaitable);
    co_return r;
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    auto r = co_await asio::co_spawn(s_->GetExecutor(), s_->ChannelWrite(st_, buf), asio::use_awaitable);
    co_return r;
  }
  Result<> Close() override {
    // The exchange lets just one call through, so the channel is freed once even when Close is
    // followed by the destructor.
    if (st_->close_requested.exchange(true)) return Ok();
    task::Spawn(s_->GetExecutor(), s_->ChannelClose(st_), "ssh channel close");
    return Ok();
  }
  Result<> CloseWrite() override {
    // A Close that comes after this test is caught by Drive, which finds closed set.
    if (st_->close_requested.load()) return Fail(ErrClosed);
    task::Spawn(s_->GetExecutor(), s_->ChannelEOF(st_), "ssh channel eof");
    return Ok();
  }
  net::Addr LocalAddr() const override { return net::Addr(); }
  net::Addr RemoteAddr() const override { return net::Addr(); }
  Result<> SetReadDeadline(net::TimePoint t) override { return SetDeadlineOf(true, t); }
  Result<> SetWriteDeadline(net::TimePoint t) override { return SetDeadlineOf(false, t); }

 private:
  Result<> SetDeadlineOf(bool read, net::TimePoint t) {
    (read ? st_->read_deadline : st_->write_deadline).store(t);
    // The new deadline is stored at once, but the timer and its number belong to the session's
    // executor, so arming is posted there.
    asio::post(s_->GetExecutor(), [s = s_, st = st_, read] { s->ArmDeadline(st, read); });
    return Ok();
  }

  std::shared_ptr<Session> s_;
  std::shared_ptr<ChannelState> st_;
  Executor ex_;
};

void Session::ArmDeadline(const std::shared_ptr<ChannelState>& st, bool read) {
  auto& timer = read ? st->read_timer : st->write_timer;
  auto& gen = read ? st->read_gen : st->write_gen;
  auto t = (read ? st->read_deadline : st->write_deadline).load();
  // cancel() cannot recall a handler that is already queued with success. The new number makes
  // such a handler return without waking anyone, also when the deadline has just been removed.
  ++gen;
  if (timer) timer->cancel();
  if (t == net::kNoDeadline) return;
  if (!timer) timer = std::make_unique<asio::steady_timer>(exec_);
  timer->expires_at(t);
  // A deadline only wakes the waiters: each checks its own deadline.
  timer->async_wait([self = shared_from_this(), g = gen, st, read](boost::system::error_code ec) {
    if (ec || g != (read ? st->read_gen : st->write_gen)) return;
    self->Notify();
  });
}

// Opens the channel on the session's executor but gives the stream the executor of the caller,
// which is why that one is read before the hop. The lambda takes its arguments by value, so its
// coroutine frame owns them.
Task<Result<net::ConnPtr>> Session::DialTCP(std::string host, uint16_t port) {
  auto caller = co_await asio::this_coro::executor;
  auto self = shared_from_this();
  auto open = [](std::shared_ptr<Session> s, std::string h, uint16_t p) -> Task<Result<LIBSSH2_CHANNEL*>> {
    while (s->opening_ && !s->dead_) co_await WaitOn(s->progress_);
    // Nothing suspends between the wait above and this line, so of several waiting openers in a
    // live session one goes on and the others find the flag set again.
    s->opening_ = true;
    LIBSSH2_CHANNEL* ch = nullptr;
    auto r = co_await s->Drive([&] {
      ch = libssh2_channel_direct_tcpip_ex(s->s_, h.c_str(), int(p), "0.0.0.0", 0);
      // A null channel can mean "wait" as well as failure; the session's error number tells Drive
      // which.
      return ch ? 0L : long(libssh2_session_last_errno(s->s_));
    });
    // Cleared and announced before the result is looked at, so that a failed open also lets the
    // next one start.
    s->opening_ = false;
    s->Notify();
    if (!r) co_return Fail(r.error().Wrap(ErrChannel.text));
    if (!ch) co_return Fail(s->SessionError(ErrChannel, *r));
    co_return ch;
  };
  auto ch = co_await asio::co_spawn(exec_, open(self, std::move(host), port), asio::use_awaitable);
  if (!ch) co_return Fail(ch.error());
  auto st = std::make_shared<ChannelState>();
  st->ch = *ch;
  co_return std::make_shared<ChannelConn>(self, std::move(st), caller);
}

// A zero-length result without end of stream is turned into EAGAIN, so that Drive waits for more
// input. After Drive, a positive value is a byte count, 0 the end of stream and a negative one an
// error.
Task<Result<size_t>> Session::ChannelRead(std::shared_ptr<ChannelState> st, net::MutableBytes buf) {
  auto r = co_await Drive(
      [&] {
        auto n = libssh2_channel_read(st->ch, reinterpret_cast<char*>(buf.data()), buf.size());
        // Zero means no data: the end of stream when the peer sent it.
        if (n == 0 && !libssh2_channel_eof(st->ch)) return long(LIBSSH2_ERROR_EAGAIN);
        return long(n);
      },
      st.get(), -1);
  if (!r) co_return Fail(r.error());
  if (*r == 0) co_return Fail(ErrEOF);
  if (*r < 0) co_return Fail(SessionError(ErrChannel, *r));
  co_return size_t(*r);
}

// libssh2 may take only part of the data: if it accepts 30000 of 100000 bytes, the next call
// starts at offset 30000. done stays the same while Drive repeats a call, as libssh2 wants the
// same arguments after EAGAIN. The wait for room comes after each accepted part, so the queue,
// which all channels share, can go past kOutHigh by what one call adds.
Task<Result<size_t>> Session::ChannelWrite(std::shared_ptr<ChannelState> st, net::ConstBytes buf) {
  size_t done = 0;
  while (done < buf.size()) {
    auto r = co_await Drive(
        [&] {
          return long(libssh2_channel_write(st->ch, reinterpret_cast<const char*>(buf.data() + done),
                                            buf.size() - done));
        },
        st.get(), 1);
    if (!r) co_return Fail(r.error());
    if (*r < 0) co_return Fail(SessionError(ErrChannel, *r));
    done += size_t(*r);
    while (out_.size() + flight_.size() > kOutHigh && !dead_ && !st->closed) co_await WaitOn(room_);
  }
  co_return done;
}

// Runs detached, so its result is dropped. Drive gets the channel state without a direction: a
// close stops it, a deadline does not.
Task<void> Session::ChannelEOF(std::shared_ptr<ChannelState> st) {
  (void)co_await Drive([&] { return long(libssh2_channel_send_eof(st->ch)); }, st.get());
}

Task<void> Session::ChannelClose(std::shared_ptr<ChannelState> st) {
  // Set before the first suspension, so that readers and writers woken by Notify fail with
  // ErrClosed in Drive and do not touch the channel again.
  st->closed = true;
  if (st->read_timer) st->read_timer->cancel();
  if (st->write_timer) st->write_timer->cancel();
  Notify();
  // Free waits for the peer's close; once the session is dead the callbacks
  // fail hard, so the loop always ends.
  for (;;) {
    int rc = libssh2_channel_free(st->ch);
    if (rc != LIBSSH2_ERROR_EAGAIN) break;
    co_await WaitOn(progress_);
  }
  st->ch = nullptr;
}

// Sends nothing: the first packet of the authentication shows the key loaded.
ssize_t ProbeSend(libssh2_socket_t, const void*, size_t, int, void** abstract) {
  *static_cast<bool*>(*abstract) = true;
  // A hard error instead of EAGAIN makes libssh2 give up at once, so the probe has nothing to wait
  // for.
  return -EPIPE;
}
ssize_t ProbeRecv(libssh2_socket_t, void*, size_t, int, void**) { return -ECONNRESET; }

}  // namespace

// Keeps its own reference to c so that it can close the stream when Start fails; that also lets
// loops already running come to their end. Start runs on the connection's executor, whichever one
// the caller is on.
Task<Result<ClientPtr>> Client::Handshake(net::ConnPtr c, std::shared_ptr<const ClientConfig> cfg) {
  auto s = std::make_shared<Session>(c, std::move(cfg));
  auto run = [](std::shared_ptr<Session> s) -> Task<Result<>> { co_return co_await s->Start(); };
  auto r = co_await asio::co_spawn(s->GetExecutor(), run(s), asio::use_awaitable);
  if (!r) {
    (void)c->Close();
    co_return Fail(r.error());
  }
  co_return ClientPtr(std::move(s));
}

// Starts a public-key login on a session that never had a handshake. ProbeSend sets loaded through
// the session's user pointer, so the flag, not the result of the login call, tells whether the key
// could be read.
Result<> CheckPrivateKey(std::string_view pem, std::string_view passphrase) {
  InitLibrary();
  bool loaded = false;
  LIBSSH2_SESSION* s = libssh2_session_init_ex(nullptr, nullptr, nullptr, &loaded);
  if (!s) return Fail(Error(ErrPrivateKey, "ssh private key: cannot allocate a session"));
  libssh2_session_set_blocking(s, 0);
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&ProbeSend));
  libssh2_session_callback_set(s, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&ProbeRecv));
  // The view need not end in a NUL, but libssh2 takes the passphrase as a C string.
  std::string pass(passphrase);
  (void)libssh2_userauth_publickey_frommemory(s, "probe", 5, nullptr, 0, pem.data(), pem.size(), pass.c_str());
  // Fetched before the free below, which would take the message with it.
  std::string why = loaded ? std::string() : LastError(s);
  libssh2_session_free(s);
  if (!loaded) return Fail(Error(ErrPrivateKey, "ssh private key: " + why));
  return Ok();
}

}  // namespace nimbra::ssh

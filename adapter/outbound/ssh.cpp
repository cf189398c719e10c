#include "adapter/outbound/ssh.h"

#include <charconv>
#include <fstream>
#include <iterator>
#include <random>

#include "adapter/outbound/http.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "constant/path.h"
#include "log/log.h"

namespace nimbra::outbound {

void SshOption::Describe(structure::Fields<SshOption>& f) {
  DescribeServerKeys(f);
  f("UserName", &SshOption::UserName, R"(proxy:"username")");
  f("Password", &SshOption::Password, R"(proxy:"password,omitempty")");
  f("PrivateKey", &SshOption::PrivateKey, R"(proxy:"private-key,omitempty")");
  f("PrivateKeyPassphrase", &SshOption::PrivateKeyPassphrase, R"(proxy:"private-key-passphrase,omitempty")");
  f("HostKey", &SshOption::HostKey, R"(proxy:"host-key,omitempty")");
  f("HostKeyAlgorithms", &SshOption::HostKeyAlgorithms, R"(proxy:"host-key-algorithms,omitempty")");
}

std::string RandomClientVersion() {
  std::random_device rd;
  std::uniform_int_distribution<int> major(0, 1);
  if (major(rd) == 0) return "SSH-2.0-OpenSSH_7." + std::to_string(std::uniform_int_distribution<int>(0, 9)(rd));
  return "SSH-2.0-OpenSSH_8." + std::to_string(std::uniform_int_distribution<int>(0, 8)(rd));
}

namespace {

Result<std::string> LoadPrivateKey(const std::string& key) {
  if (key.find("PRIVATE KEY") != std::string::npos) return key;
  auto& paths = constant::Paths();
  auto path = paths.Resolve(key);
  if (!paths.IsSafePath(path)) return Fail(paths.ErrNotSafePath(path));
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Error::FromErrno(errno, "open " + path));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  if (in.bad()) return Fail(Error::FromErrno(errno, "read " + path));
  return text;
}

}  // namespace

Result<std::shared_ptr<Ssh>> NewSsh(SshOption o) {
  auto cfg = std::make_shared<ssh::ClientConfig>();
  cfg->user = o.UserName;
  cfg->host_key_algorithms = o.HostKeyAlgorithms;
  if (!o.PrivateKey.empty()) {
    NIMBRA_TRY(cfg->private_key, LoadPrivateKey(o.PrivateKey));
    cfg->passphrase = o.PrivateKeyPassphrase;
    NIMBRA_TRY_VOID(ssh::CheckPrivateKey(cfg->private_key, cfg->passphrase));
  }
  cfg->password = o.Password;
  for (const auto& line : o.HostKey) {
    auto k = ssh::ParseAuthorizedKey(line);
    if (!k) return Fail(k.error().WithText("parse host key :" + k.error().Message()));
    cfg->host_keys.push_back(std::move(*k));
  }
  cfg->banner = RandomClientVersion();
  auto s = o.Basic.Settings(o.Name, ServerAddr(o.Server, o.Port), constant::AdapterType::Ssh);
  return std::make_shared<Ssh>(s, std::move(o), std::move(cfg));
}

Ssh::Ssh(const BaseSettings& s, SshOption o, std::shared_ptr<const ssh::ClientConfig> cfg)
    : Base(s),
      option_(std::move(o)),
      cfg_(std::move(cfg)),
      c_mutex_(std::make_unique<task::Channel<bool>>(task::TimerExecutor(), 1)) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Ssh::~Ssh() { (void)Close(); }

constant::ProxyInfo Ssh::ProxyInfo() const {
  auto i = Base::ProxyInfo();
  i.DialerProxy = option_.Basic.DialerProxy;
  return i;
}

Result<> Ssh::Close() {
  ssh::ClientPtr c;
  {
    std::lock_guard lk(mu_);
    c = client_;
  }
  if (!c) return Ok();
  return c->Close();
}

Task<void> Ssh::Watch(ssh::ClientPtr c) {
  auto weak = weak_from_this();
  co_await c->Wait();
  (void)c->Close();
  auto self = weak.lock();
  if (!self) co_return;
  std::lock_guard lk(mu_);
  if (client_ == c) client_.reset();
}

Task<Result<ssh::ClientPtr>> Ssh::Connect(task::Context ctx) {
  auto [lock_ec] = co_await c_mutex_->async_send(boost::system::error_code{}, true, use_nothrow);
  if (lock_ec) co_return Fail(ErrClosed);
  struct Unlock {
    task::Channel<bool>* mu;
    ~Unlock() { mu->try_receive([](boost::system::error_code, bool) {}); }
  } unlock{c_mutex_.get()};

  {
    std::lock_guard lk(mu_);
    // An ended client that its watcher has not cleared yet is as good as none.
    if (client_ && !client_->Ended()) co_return client_;
  }
  if (!dialer_) co_return Fail(ErrNoSupport);
  auto conn = co_await dialer_->DialContext(ctx, "tcp", addr_);
  if (!conn) co_return Fail(conn.error());
  auto raw = *conn;
  auto reg = ctx.AfterFunc([raw] { (void)raw->Close(); });
  auto c = co_await ssh::Client::Handshake(raw, cfg_);
  reg.Stop();
  if (auto err = ctx.Err()) {
    (void)raw->Close();
    if (c) (void)(*c)->Close();
    co_return Fail(*err);
  }
  if (!c) co_return Fail(c.error());
  if (cfg_->host_keys.empty() && !warned_.exchange(true))
    log::Warnln("[SSH] %s: the server's host key is not verified (no host-key set); presented %s %s", name_,
                (*c)->ServerKey().type, ssh::EncodeBase64((*c)->ServerKey().blob));
  {
    std::lock_guard lk(mu_);
    client_ = *c;
  }
  auto ex = co_await asio::this_coro::executor;
  task::Spawn(ex, Watch(*c), "ssh watch");
  co_return std::move(*c);
}

Task<Result<constant::ConnPtr>> Ssh::DialContext(task::Context ctx, const constant::Metadata& m) {
  auto c = co_await Connect(ctx);
  if (!c) co_return Fail(c.error());
  auto hp = net::SplitHostPort(m.RemoteAddress());
  if (!hp) co_return Fail(hp.error());
  int port = 0;
  auto [p, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  if (ec != std::errc() || port < 0 || port > 65535) co_return Failf("invalid port {}", hp->second);
  auto ch = co_await (*c)->DialTCP(hp->first, uint16_t(port));
  if (!ch) co_return Fail(ch.error());
  co_return NewConn(std::move(*ch), *this);
}

}  // namespace nimbra::outbound

// The SSH proxy adapter: one shared SSH connection per proxy, a "direct-tcpip"
// channel per stream, no UDP.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "common/task/sync.h"
#include "transport/ssh/client.h"

namespace nimbra::outbound {

struct SshOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string UserName;
  std::string Password;
  std::string PrivateKey;
  std::string PrivateKeyPassphrase;
  std::vector<std::string> HostKey;
  std::vector<std::string> HostKeyAlgorithms;
  static void Describe(structure::Fields<SshOption>& f);
};

// "SSH-2.0-OpenSSH_7.d" or "SSH-2.0-OpenSSH_8.d" with equal chance (d from
// 0-9 and 0-8), as servers commonly see.
std::string RandomClientVersion();

class Ssh final : public Base {
 public:
  Ssh(const BaseSettings& s, SshOption o, std::shared_ptr<const ssh::ClientConfig> cfg);
  ~Ssh() override;

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Result<> Close() override;
  constant::ProxyInfo ProxyInfo() const override;

  const ssh::ClientConfig& Config() const { return *cfg_; }

 private:
  Task<Result<ssh::ClientPtr>> Connect(task::Context ctx);
  Task<void> Watch(ssh::ClientPtr c);

  SshOption option_;
  std::shared_ptr<const ssh::ClientConfig> cfg_;
  // Serialises connecting (dial and handshake) across executors: a
  // one-slot channel used as an asynchronous lock.
  std::unique_ptr<task::Channel<bool>> c_mutex_;
  std::mutex mu_;  // guards client_; never held across a suspension
  ssh::ClientPtr client_;
  std::atomic<bool> warned_{false};
};

Result<std::shared_ptr<Ssh>> NewSsh(SshOption o);

}  // namespace nimbra::outbound

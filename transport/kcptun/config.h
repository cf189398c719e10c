// kcptun's settings, shared by both ends and by the records that carry them
// (the Shadowsocks plug-in options, the inbound and the server record).
#pragma once

#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/structure/structure.h"
#include "transport/kcptun/crypt.h"

namespace nimbra::mux {
struct SessionConfig;
}  // namespace nimbra::mux

namespace nimbra::kcptun {

inline const ErrorKind ErrSmuxConfig{"smux: invalid config"};

struct SessionOptions;

// The pass phrase both ends use when "key" is empty: a setting of its own,
// the environment's NIMBRA_KCPTUN_DEFAULT_KEY, else the shipped value.
inline constexpr std::string_view kShippedDefaultKey = "plover-quince1";
std::string DefaultKey();

struct Config {
  std::string Key, Crypt, Mode;
  int Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0, DataShard = 0,
      ParityShard = 0, DSCP = 0;
  bool NoComp = false, AckNodelay = false;
  int NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0, SmuxBuf = 0, FrameSize = 0,
      StreamBuf = 0, KeepAlive = 0;
  // The same keys for the adapter's plug-in options, the inbound and the
  // server record.
  static void Describe(structure::Fields<Config>& f);

  // Zero and empty settings get their defaults; the mode preset sets the
  // four timing settings; warns about an smux version above 2 (made 2) and
  // a scavenge time longer than the auto-expiry.
  void FillDefaults();
  // The cipher; a name outside the table becomes "aes".
  Result<Block> NewBlock();
  // The multiplexer's settings, checked as the multiplexer checks them.
  Result<mux::SessionConfig> SmuxConfig(bool client) const;
  SessionOptions KcpOptions() const;
};

}  // namespace nimbra::kcptun

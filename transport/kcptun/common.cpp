/*
 * Turns the user's kcptun keys into the settings of each layer: packet cipher, KCP session,
 * multiplexer and UDP socket. FillDefaults should run first, because it replaces zeros and applies
 * the mode's preset, while the conversions that follow take the fields as they stand. SmuxConfig
 * is the step that can reject values for the multiplexer; KcpOptions copies its fields without
 * checks.
 */
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstdlib>

#include "log/log.h"
#include "transport/kcptun/kcptun.h"

namespace nimbra::kcptun {

// Ties each field to its key in three tag sets. The key names are what users write, so renaming
// one breaks existing configurations, while the C++ field can be renamed freely.
void Config::Describe(structure::Fields<Config>& f) {
  f("Key", &Config::Key, R"(obfs:"key,omitempty" inbound:"key,omitempty" json:"key")");
  f("Crypt", &Config::Crypt, R"(obfs:"crypt,omitempty" inbound:"crypt,omitempty" json:"crypt")");
  f("Mode", &Config::Mode, R"(obfs:"mode,omitempty" inbound:"mode,omitempty" json:"mode")");
  f("Conn", &Config::Conn, R"(obfs:"conn,omitempty" inbound:"conn,omitempty" json:"conn")");
  f("AutoExpire", &Config::AutoExpire, R"(obfs:"autoexpire,omitempty" inbound:"autoexpire,omitempty" json:"autoexpire")");
  f("ScavengeTTL", &Config::ScavengeTTL, R"(obfs:"scavengettl,omitempty" inbound:"scavengettl,omitempty" json:"scavengettl")");
  f("MTU", &Config::MTU, R"(obfs:"mtu,omitempty" inbound:"mtu,omitempty" json:"mtu")");
  f("RateLimit", &Config::RateLimit, R"(obfs:"ratelimit,omitempty" inbound:"ratelimit,omitempty" json:"ratelimit")");
  f("SndWnd", &Config::SndWnd, R"(obfs:"sndwnd,omitempty" inbound:"sndwnd,omitempty" json:"sndwnd")");
  f("RcvWnd", &Config::RcvWnd, R"(obfs:"rcvwnd,omitempty" inbound:"rcvwnd,omitempty" json:"rcvwnd")");
  f("DataShard", &Config::DataShard, R"(obfs:"datashard,omitempty" inbound:"datashard,omitempty" json:"datashard")");
  f("ParityShard", &Config::ParityShard, R"(obfs:"parityshard,omitempty" inbound:"parityshard,omitempty" json:"parityshard")");
  f("DSCP", &Config::DSCP, R"(obfs:"dscp,omitempty" inbound:"dscp,omitempty" json:"dscp")");
  f("NoComp", &Config::NoComp, R"(obfs:"nocomp,omitempty" inbound:"nocomp,omitempty" json:"nocomp")");
  f("AckNodelay", &Config::AckNodelay, R"(obfs:"acknodelay,omitempty" inbound:"acknodelay,omitempty" json:"acknodelay")");
  f("NoDelay", &Config::NoDelay, R"(obfs:"nodelay,omitempty" inbound:"nodelay,omitempty" json:"nodelay")");
  f("Interval", &Config::Interval, R"(obfs:"interval,omitempty" inbound:"interval,omitempty" json:"interval")");
  f("Resend", &Config::Resend, R"(obfs:"resend,omitempty" inbound:"resend,omitempty" json:"resend")");
  // The key is "nc", unlike the field's name.
  f("NoCongestion", &Config::NoCongestion, R"(obfs:"nc,omitempty" inbound:"nc,omitempty" json:"nc")");
  f("SockBuf", &Config::SockBuf, R"(obfs:"sockbuf,omitempty" inbound:"sockbuf,omitempty" json:"sockbuf")");
  f("SmuxVer", &Config::SmuxVer, R"(obfs:"smuxver,omitempty" inbound:"smuxver,omitempty" json:"smuxver")");
  f("SmuxBuf", &Config::SmuxBuf, R"(obfs:"smuxbuf,omitempty" inbound:"smuxbuf,omitempty" json:"smuxbuf")");
  f("FrameSize", &Config::FrameSize, R"(obfs:"framesize,omitempty" inbound:"framesize,omitempty" json:"framesize")");
  f("StreamBuf", &Config::StreamBuf, R"(obfs:"streambuf,omitempty" inbound:"streambuf,omitempty" json:"streambuf")");
  f("KeepAlive", &Config::KeepAlive, R"(obfs:"keepalive,omitempty" inbound:"keepalive,omitempty" json:"keepalive")");
}

// Zero counts as unset, so an explicit 0 cannot be told from a missing key: keepalive 0 becomes 10
// and datashard 0 becomes 10. AutoExpire, RateLimit and DSCP get no default and stay 0. A second
// call changes nothing further.
void Config::FillDefaults() {
  auto def = [](auto& v, auto d) {
    if (v == 0) v = d;
  };
  if (Key.empty()) Key = DefaultKey();
  if (Crypt.empty()) Crypt = "aes";
  if (Mode.empty()) Mode = "fast";
  def(Conn, 1);
  def(ScavengeTTL, 600);
  def(MTU, 1350);
  def(SndWnd, 128);
  def(RcvWnd, 512);
  def(DataShard, 10);
  def(ParityShard, 3);
  def(Interval, 50);
  def(SockBuf, 4194304);
  def(SmuxVer, 1);
  def(SmuxBuf, 4194304);
  def(FrameSize, 8192);
  def(StreamBuf, 2097152);
  def(KeepAlive, 10);

  struct Preset {
    std::string_view name;
    int nodelay, interval, resend, nc;
  };
  // The columns are nodelay, interval, resend and nc, so "fast2" sets them to 1, 20, 2 and 1.
  static constexpr Preset kPresets[] = {
      {"normal", 0, 40, 2, 1}, {"fast", 0, 30, 2, 1}, {"fast2", 1, 20, 2, 1}, {"fast3", 1, 10, 2, 1}};
  for (const auto& p : kPresets) {
    // A listed mode overwrites all four fields, even ones the user set: "fast" with interval 50
    // ends with 30. Any other name keeps the user's values, with the interval default of 50 from
    // above.
    if (Mode != p.name) continue;
    NoDelay = p.nodelay;
    Interval = p.interval;
    Resend = p.resend;
    NoCongestion = p.nc;
  }
  // Versions above 2 are lowered with a warning; a negative one passes through here and is refused
  // by SmuxConfig.
  if (SmuxVer > 2) {
    log::Warnln("unsupported smux version: %d", SmuxVer);
    SmuxVer = 2;
  }
  // Must follow the defaults: autoexpire 300 with no scavengettl is compared with 600 and warns.
  // Both values are kept.
  if (AutoExpire != 0 && ScavengeTTL > AutoExpire) {
    log::Warnln("WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.");
    log::Warnln("Try limiting scavengettl to a smaller value.");
  }
}

std::string DefaultKey() {
  const char* v = std::getenv("NIMBRA_KCPTUN_DEFAULT_KEY");
  // A variable that is set but empty counts as unset.
  return v && *v ? std::string(v) : std::string(kShippedDefaultKey);
}

// Checks the key again, so that a Config that has not been through FillDefaults gets the same
// default key.
Result<Block> Config::NewBlock() { return MakeBlock(Crypt, Key.empty() ? DefaultKey() : Key); }

// Returns the first rule that fails as ErrSmuxConfig, and converts the fields only after every
// check has passed, so the casts to unsigned types below never see a negative number.
Result<mux::SessionConfig> Config::SmuxConfig(bool client) const {
  using std::chrono::seconds;
  auto bad = [](std::string_view why) { return Fail(Error(ErrSmuxConfig, std::string(why))); };
  if (SmuxVer != 1 && SmuxVer != 2) return bad("unsupported protocol version");
  // Three missed intervals, but at least 30 seconds: an interval of 10 gives 30, and one of 40
  // gives 120.
  const int timeout = KeepAlive >= 30 ? 3 * KeepAlive : 30;
  if (KeepAlive <= 0) return bad("keep-alive interval must be positive");
  if (timeout < KeepAlive) return bad("keep-alive timeout must be larger than keep-alive interval");
  if (FrameSize <= 0) return bad("max frame size must be positive");
  // A smux frame carries its length in 16 bits, so 65535 is the most it can express.
  if (FrameSize > 65535) return bad("max frame size must not be larger than 65535");
  if (SmuxBuf <= 0) return bad("max receive buffer must be positive");
  if (StreamBuf <= 0) return bad("max stream buffer must be positive");
  // One stream may not be granted more than the whole session can buffer. Lowering smuxbuf to
  // 1048576 alone fails here, as streambuf still defaults to 2097152.
  if (StreamBuf > SmuxBuf) return bad("max stream buffer must not be larger than max receive buffer");
  static_assert(INT_MAX == 2147483647);  // SmuxBuf is an int: never above the multiplexer's limit
  mux::SessionConfig c;
  c.framing = SmuxVer == 2 ? mux::Framing::kSmuxV2 : mux::Framing::kSmuxV1;
  c.client = client;
  c.max_frame = size_t(FrameSize);
  c.stream_window = uint32_t(StreamBuf);
  c.session_buffer = size_t(SmuxBuf);
  c.keepalive_interval = seconds(KeepAlive);
  c.keepalive_timeout = seconds(timeout);
  return c;
}

SessionOptions Config::KcpOptions() const {
  SessionOptions o;
  o.data_shards = DataShard;
  o.parity_shards = ParityShard;
  o.nodelay = NoDelay;
  o.interval = Interval;
  o.resend = Resend;
  o.nc = NoCongestion;
  o.sndwnd = SndWnd;
  o.rcvwnd = RcvWnd;
  o.mtu = MTU;
  o.ack_nodelay = AckNodelay;
  o.rate_limit = uint32_t(RateLimit);
  return o;
}

void TuneSocket(const net::PacketConn& pc, int dscp, int sockbuf) {
  int fd = pc.NativeHandle();
  // A negative handle means there is no kernel socket to tune, which is not an error.
  if (fd < 0) return;
  if (dscp > 0) {
    // DSCP is the upper six bits of the traffic class byte, above the two ECN bits: 46 becomes
    // 184. Both the IPv4 and the IPv6 option are tried without asking for the socket's family, so
    // a failure of either is ignored.
    int tos = dscp << 2;
    (void)setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  }
  // Best effort as well: the system may grant less than asked for, and the connection goes on with
  // what it has.
  if (sockbuf > 0) {
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &sockbuf, sizeof sockbuf);
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sockbuf, sizeof sockbuf);
  }
}

}  // namespace nimbra::kcptun

// The TUN device on Linux: /dev/net/tun (IFF_TUN | IFF_NO_PI, and
// IFF_VNET_HDR with offloads when asked for GSO), its addresses
// and MTU, and with auto-route a route table of its own plus policy rules
// that send the host's traffic there. Every route and rule it installs is
// removed by Close, which also runs when Open fails half-way. The routes
// through the device go with it, but the rules and strict-route's
// unreachable routes outlive a crash: Open with auto-route first removes
// what a crashed run left (rules by their table and priority range, every
// route of the table), and so does RemoveStale for a clean-up command.
//
// Loop avoidance for the engine's own sockets: sockets bound to another
// interface (SO_BINDTODEVICE, the interface finder) fail the lookup in our
// table, whose routes all name the TUN device, and fall through to main;
// sockets carrying `output_mark` skip our table by a rule of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "component/cidr/ipcidr_set.h"
#include "component/tun/netlink.h"

namespace nimbra::tun {

struct Options {
  std::string name;
  uint32_t mtu = 9000;
  // IFF_VNET_HDR with checksum and TCP segmentation offload: the kernel
  // hands over and takes back TCP super-packets of up to 64 KiB, each with
  // a virtio-net header in front, and leaves checksums to complete.
  bool gso = false;
  std::vector<cidr::Prefix> inet4_address;
  std::vector<cidr::Prefix> inet6_address;
  bool auto_route = false;
  bool strict_route = false;
  int table_index = 2022;
  int rule_index = 9000;
  uint32_t output_mark = 0;  // 0: no mark rule
  std::vector<cidr::Prefix> route4, route6;                  // empty: the whole family
  std::vector<cidr::Prefix> route_exclude4, route_exclude6;  // go through main instead
  std::vector<std::string> include_interface;                // traffic arriving on these (forwarded)
  std::vector<std::string> exclude_interface;
  // Inclusive ranges. Included users alone go through the device when any
  // is given; excluded users and ports always take the main table.
  std::vector<std::pair<uint32_t, uint32_t>> include_uid, exclude_uid;
  std::vector<std::pair<uint16_t, uint16_t>> exclude_src_port, exclude_dst_port;
};

class Device {
 public:
  // Creates and configures the device; on failure nothing it made remains.
  static Result<std::unique_ptr<Device>> Open(const Options& o);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int Fd() const { return fd_; }
  const std::string& Name() const { return o_.name; }
  int Index() const { return index_; }
  uint32_t MTU() const { return o_.mtu; }
  const Options& Opts() const { return o_; }
  // Removes the rules and routes and closes the device; idempotent.
  Result<> Close();
  // Gives the descriptor up to a reader that closes it (the stack).
  int ReleaseFd();

 private:
  explicit Device(Options o) : o_(std::move(o)) {}
  Result<> Configure();
  Result<> InstallRoutes();
  Result<> RemoveRules();

  Options o_;
  int fd_ = -1;
  int index_ = 0;
  std::vector<netlink::Rule> rules_;  // installed, removed by Close
  std::vector<std::pair<cidr::Prefix, bool>> routes_;  // installed (prefix, unreachable)
};

// The policy rules a device with these options installs, in order.
std::vector<netlink::Rule> PlannedRules(const Options& o);

// Removes every rule of the family that points at `table` or sits in
// [rule_index, rule_index + 10): what an earlier run left behind.
Result<int> RemoveStaleRules(int table, int rule_index);
// The stale rules and every route left in `table`, both families; returns
// how many pieces went.
Result<int> RemoveStale(int table, int rule_index);

}  // namespace nimbra::tun

/*
 * Reads the system's interface list into an immutable snapshot and answers lookups by name,
 * address and network from it. Each lookup takes the snapshot from Get, which hands out the cached
 * result or runs Build under the cache's mutex. Stored addresses and queried ones are both
 * unmapped from IPv4-in-IPv6 form before they become keys, and the two must stay in step or
 * lookups miss. Snapshots and interfaces are shared by pointer to const, so a caller may keep one
 * after the cache has moved on.
 */
#include "component/iface/iface.h"

#include "common/asio/asio.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace nimbra::iface {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kReuse = std::chrono::seconds(20);

// Address bytes widened to 16 (IPv4 in the first 4), with the family width.
struct Key {
  std::array<uint8_t, 16> b{};
  int width = 0;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  size_t operator()(const Key& k) const {
    // The width goes into the start value because an IPv4 key and an IPv6 key can hold the same 16
    // bytes; equality compares it too.
    uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(k.width);
    for (auto c : k.b) h = (h ^ c) * 1099511628211ull;
    return h;
  }
};

// An IPv4-mapped IPv6 address gets a 128-bit key here, so callers unmap first where it should
// equal the plain IPv4 one.
Key KeyOf(const net::IP& ip) {
  Key k;
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    std::memcpy(k.b.data(), b.data(), 4);
    k.width = 32;
  } else {
    auto b = ip.to_v6().to_bytes();
    std::memcpy(k.b.data(), b.data(), 16);
    k.width = 128;
  }
  return k;
}

Key Masked(Key k, int bits) {
  for (int i = 0; i < 16; i++) {
    // Bits of this byte that stay. With bits = 20, bytes 0 and 1 keep 8, byte 2 keeps 4 (mask
    // 0xf0) and the rest keep 0, which clears them.
    int keep = std::clamp(bits - i * 8, 0, 8);
    k.b[i] &= static_cast<uint8_t>(keep == 8 ? 0xff : (0xff << (8 - keep)) & 0xff);
  }
  return k;
}

struct Snapshot {
  std::map<std::string, InterfacePtr> by_name;
  std::unordered_map<Key, InterfacePtr, KeyHash> by_addr;
  // Longest-prefix match: one exact table per prefix length, longest first.
  std::map<int, std::unordered_map<Key, InterfacePtr, KeyHash>, std::greater<>> by_net[2];

  InterfacePtr Match(const net::IP& ip) const {
    Key k = KeyOf(ip);
    for (const auto& [bits, table] : by_net[k.width == 32 ? 0 : 1]) {
      auto it = table.find(Masked(k, bits));
      if (it != table.end()) return it->second;
    }
    return nullptr;
  }
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

int MaskBits(const sockaddr* mask, int width) {
  // Without a usable mask the address counts as a network of its own, at full width.
  if (!mask) return width;
  const uint8_t* p;
  int n;
  if (mask->sa_family == AF_INET) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    p = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return width;
  }
  int bits = 0;
  bool zero_seen = false;
  for (int i = 0; i < n; i++) {
    for (int j = 7; j >= 0; j--) {
      bool one = (p[i] >> j) & 1;
      if (one && zero_seen) return 0;  // not a run of ones then zeros
      if (one) bits++;
      else zero_seen = true;
    }
  }
  return bits;
}

std::optional<net::IP> IPOf(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return net::IP(asio::ip::address_v4(b));
  }
  if (sa->sa_family == AF_INET6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return net::IP(asio::ip::address_v6(b));  // zone dropped
  }
  return std::nullopt;
}

uint32_t FlagsOf(unsigned f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= FlagUp;
  if (f & IFF_BROADCAST) out |= FlagBroadcast;
  if (f & IFF_LOOPBACK) out |= FlagLoopback;
  if (f & IFF_POINTOPOINT) out |= FlagPointToPoint;
  if (f & IFF_MULTICAST) out |= FlagMulticast;
  if (f & IFF_RUNNING) out |= FlagRunning;
  return out;
}

Result<SnapshotPtr> Build() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Fail(Error::FromErrno(errno, "route ip+net: netlinkrib"));
  // Interfaces in the system's order (first appearance), addresses appended.
  std::vector<std::shared_ptr<Interface>> order;
  std::map<std::string, std::shared_ptr<Interface>> found;
  int ctl = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // The list has an entry per address, so a name comes up repeatedly; the first entry creates
    // the interface and later ones add to it.
    auto& ifc = found[a->ifa_name];
    if (!ifc) {
      ifc = std::make_shared<Interface>();
      ifc->Name = a->ifa_name;
      ifc->Index = static_cast<int>(::if_nametoindex(a->ifa_name));
      ifc->Flags = FlagsOf(a->ifa_flags);
      // The control socket serves the MTU query alone; if it could not be opened, the MTU stays 0
      // and the build goes on.
      if (ctl >= 0) {
        ifreq r{};
        std::strncpy(r.ifr_name, a->ifa_name, IFNAMSIZ - 1);
        if (::ioctl(ctl, SIOCGIFMTU, &r) == 0) ifc->MTU = r.ifr_mtu;
      }
      order.push_back(ifc);
    }
    // An entry without an address has still registered its interface, which can then be found by
    // name.
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      ifc->HardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
      continue;
    }
    auto ip = IPOf(a->ifa_addr);
    if (!ip) continue;
    int width = ip->is_v4() ? 32 : 128;
    Prefix p{net::Unmap(*ip), MaskBits(a->ifa_netmask, width)};
    // A mapped address was measured against 128 bits, of which the first 96 are the mapping
    // prefix: 120 becomes 24, and anything under 96 becomes 0.
    if (p.addr.is_v4() && width == 128) p.bits = std::max(0, p.bits - 96);
    if (!p.IsValid()) continue;
    ifc->Addresses.push_back(p);
  }
  if (ctl >= 0) ::close(ctl);
  ::freeifaddrs(list);

  auto snap = std::make_shared<Snapshot>();
  for (auto& ifc : order) {
    InterfacePtr c = ifc;
    snap->by_name[ifc->Name] = c;
    // An interface that is down is found by name but not by address or network.
    if (!ifc->Up()) continue;
    for (const auto& p : ifc->Addresses) {
      Key k = KeyOf(p.addr);
      // When two interfaces hold the same address or network, the later one in the system's order
      // wins.
      snap->by_addr[k] = c;
      snap->by_net[k.width == 32 ? 0 : 1][p.bits][Masked(k, p.bits)] = c;
    }
  }
  return SnapshotPtr(snap);
}

struct Cache {
  std::mutex mu;
  // Empty before the first build and after a flush. A failed build is stored as well, so its error
  // is handed out again until it ages out or is flushed.
  std::optional<Result<SnapshotPtr>> value;
  Clock::time_point built;
};
Cache& TheCache() {
  static Cache c;
  return c;
}

Result<SnapshotPtr> Get() {
  auto& c = TheCache();
  std::unique_lock lock(c.mu);
  if (c.value && Clock::now() - c.built < kReuse) return *c.value;
  // Builds are serialised by the lock: concurrent callers wait and share.
  auto r = Build();
  c.value = r;
  // Taken after the build, so the time spent building does not count towards the age.
  c.built = Clock::now();
  return r;
}

bool IsLinkLocalUnicast(const net::IP& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return b[0] == 169 && b[1] == 254;
  }
  return ip.to_v6().is_link_local();
}

Result<Prefix> Pick(const Interface& ifc, const std::optional<net::IP>& dst, bool v4) {
  std::optional<Prefix> fallback;
  for (const auto& p : ifc.Addresses) {
    if (p.addr.is_v4() != v4) continue;
    if (!fallback && !IsLinkLocalUnicast(p.addr)) {
      fallback = p;
      // Without a destination the first address that is not link-local settles it. With one the
      // scan goes on, since a later prefix may contain it.
      if (!dst) break;
    }
    if (dst && PrefixContains(p, *dst)) return p;
  }
  if (fallback) return *fallback;
  return Fail(ErrAddrNotFound);
}

}  // namespace

bool PrefixContains(const Prefix& p, const net::IP& ip) {
  auto u = net::Unmap(ip);
  if (u.is_v4() != p.addr.is_v4()) return false;
  return Masked(KeyOf(u), p.bits) == Masked(KeyOf(p.addr), p.bits);
}

Result<Prefix> Interface::PickIPv4Addr(const std::optional<net::IP>& dst) const { return Pick(*this, dst, true); }
Result<Prefix> Interface::PickIPv6Addr(const std::optional<net::IP>& dst) const { return Pick(*this, dst, false); }

Result<InterfacePtr> ResolveInterface(const std::string& name) {
  NIMBRA_TRY(auto snap, Get());
  auto it = snap->by_name.find(name);
  if (it == snap->by_name.end()) return Fail(ErrIfaceNotFound);
  return it->second;
}

Result<InterfacePtr> ResolveInterfaceByAddr(const net::IP& addr) {
  NIMBRA_TRY(auto snap, Get());
  auto u = net::Unmap(addr);
  if (auto it = snap->by_addr.find(KeyOf(u)); it != snap->by_addr.end()) return it->second;
  if (auto m = snap->Match(u)) return m;
  return Fail(ErrIfaceNotFound);
}

Result<bool> IsLocalIp(const net::IP& addr) {
  NIMBRA_TRY(auto snap, Get());
  return snap->by_addr.count(KeyOf(net::Unmap(addr))) > 0;
}

Result<std::map<std::string, InterfacePtr>> Interfaces() {
  NIMBRA_TRY(auto snap, Get());
  return snap->by_name;
}

void FlushCache() {
  auto& c = TheCache();
  // A flush that meets a build waits for it and then drops its result.
  std::lock_guard lock(c.mu);
  c.value.reset();
}

}  // namespace nimbra::iface

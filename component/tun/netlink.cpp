/*
 * Builds rtnetlink requests by hand and runs each as one blocking exchange with the kernel. A
 * request starts as a zeroed buffer from Header, gets its family header and attributes appended,
 * and goes through Talk, which sends it and reads until the kernel acknowledges, ends the dump or
 * reports an error. Changes ask for an acknowledgement so that the kernel's errno comes back as
 * the Result; queries ask for a dump and filter its messages in a callback. The message lives in
 * the caller's vector, which must stay alive and unresized until Talk returns.
 */
#include "component/tun/netlink.h"

#include <arpa/inet.h>
#include <linux/fib_rules.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include <libmnl/libmnl.h>

namespace nimbra::tun::netlink {

namespace {

// One request on a fresh socket; `each` sees every answer message of a dump.
Result<> Talk(nlmsghdr* req, const std::function<void(const nlmsghdr*)>& each = {}) {
  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl) return Fail(Error::FromErrno(errno, "netlink socket"));
  // Closes the socket on every return below; the error values are built from errno before this
  // destructor runs.
  struct Closer {
    mnl_socket* s;
    ~Closer() { mnl_socket_close(s); }
  } closer{nl};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return Fail(Error::FromErrno(errno, "netlink bind"));
  const uint32_t portid = mnl_socket_get_portid(nl);
  // mnl_cb_run checks answers against this number and the port id. Two requests in the same second
  // share a number, but each has its own socket, so their answers cannot mix.
  const uint32_t seq = req->nlmsg_seq = static_cast<uint32_t>(time(nullptr));
  if (mnl_socket_sendto(nl, req, req->nlmsg_len) < 0) return Fail(Error::FromErrno(errno, "netlink send"));
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 2);
  struct Ctx {
    const std::function<void(const nlmsghdr*)>* each;
  } ctx{&each};
  // libmnl takes a plain function pointer, so the lambda captures nothing and reaches `each`
  // through the context pointer.
  auto cb = [](const nlmsghdr* n, void* data) -> int {
    auto* c = static_cast<Ctx*>(data);
    // Requests that only want an acknowledgement pass no function, and an empty std::function
    // would throw if called.
    if (*c->each) (*c->each)(n);
    return MNL_CB_OK;
  };
  // A dump may span several datagrams, so reading goes on until mnl_cb_run returns MNL_CB_STOP,
  // for the end of a dump or an acknowledgement with error 0. A kernel error gives a negative
  // result with errno set. A request must therefore carry NLM_F_ACK or NLM_F_DUMP, or the receive
  // could wait for an answer that never comes.
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) return Fail(Error::FromErrno(errno, "netlink receive"));
    int r = mnl_cb_run(buf.data(), static_cast<size_t>(n), seq, portid, cb, &ctx);
    if (r < 0) return Fail(Error::FromErrno(errno));
    if (r == MNL_CB_STOP) return Ok();
  }
}

nlmsghdr* Header(std::vector<char>& buf, uint16_t type, uint16_t flags) {
  // Zeroing matters: callers fill in only the fields they need and rely on the rest being 0. The
  // returned pointer points into `buf`.
  buf.assign(MNL_SOCKET_BUFFER_SIZE, 0);
  nlmsghdr* h = mnl_nlmsg_put_header(buf.data());
  h->nlmsg_type = type;
  h->nlmsg_flags = NLM_F_REQUEST | flags;
  return h;
}

// mnl_attr_for_each relies on C's implicit void* conversions.
template <class F>
void ForEachAttr(const nlmsghdr* n, size_t extra, F f) {
  // `extra` is the size of the family header, such as rtmsg, that sits between the netlink header
  // and the first attribute.
  auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(n, extra));
  const char* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(n));
  // The remaining length is worked out anew for each attribute, and mnl_attr_ok checks that a
  // whole one fits before `f` reads it.
  while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
    f(a);
    a = mnl_attr_next(a);
  }
}

int Family(const net::IP& ip) { return ip.is_v4() ? AF_INET : AF_INET6; }

// The attribute's length tells the families apart: 4 bytes for IPv4, 16 for IPv6, both in network
// byte order.
void PutAddr(nlmsghdr* h, uint16_t type, const net::IP& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    mnl_attr_put(h, type, b.size(), b.data());
  } else {
    auto b = ip.to_v6().to_bytes();
    mnl_attr_put(h, type, b.size(), b.data());
  }
}

// Shared by add and delete, so that a route is removed with the same destination, table and
// interface it was added with.
Result<> Route(uint16_t type, uint16_t flags, int table, const cidr::Prefix& dst, int oif, bool unreachable) {
  std::vector<char> buf;
  nlmsghdr* h = Header(buf, type, flags | NLM_F_ACK);
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rt->rtm_family = static_cast<uint8_t>(Family(dst.addr));
  rt->rtm_dst_len = static_cast<uint8_t>(dst.bits);
  // rtm_table has only 8 bits, so the id travels in the 32-bit RTA_TABLE attribute: table 1000
  // would not fit here, but does there.
  rt->rtm_table = RT_TABLE_UNSPEC;
  rt->rtm_protocol = RTPROT_STATIC;
  rt->rtm_scope = unreachable ? RT_SCOPE_NOWHERE : RT_SCOPE_LINK;
  rt->rtm_type = unreachable ? RTN_UNREACHABLE : RTN_UNICAST;
  // For a deletion RT_SCOPE_NOWHERE acts as a wildcard, so an IPv4 route is found whatever its
  // scope.
  if (type == RTM_DELROUTE) rt->rtm_scope = RT_SCOPE_NOWHERE;
  mnl_attr_put_u32(h, RTA_TABLE, static_cast<uint32_t>(table));
  // A default route has prefix length 0 and is described by that alone, without a destination
  // attribute.
  if (dst.bits > 0) PutAddr(h, RTA_DST, dst.addr);
  if (!unreachable) mnl_attr_put_u32(h, RTA_OIF, static_cast<uint32_t>(oif));
  return Talk(h);
}

// Turns a Rule into a message for both adding and deleting. Fields left at their "any" value
// produce no attribute and so do not take part in the match.
Result<> RuleMsg(uint16_t type, uint16_t flags, const Rule& r) {
  std::vector<char> buf;
  nlmsghdr* h = Header(buf, type, flags | NLM_F_ACK);
  auto* fr = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
  fr->family = static_cast<uint8_t>(r.family);
  fr->action = r.unreachable ? FR_ACT_UNREACHABLE : FR_ACT_TO_TBL;
  if (r.invert) fr->flags |= FIB_RULE_INVERT;
  if (!r.unreachable) {
    // The header field holds ids up to 255 only. Table 100 is written both here and in FRA_TABLE;
    // table 1000 leaves RT_TABLE_UNSPEC here and is carried by the attribute.
    fr->table = r.table < 256 ? static_cast<uint8_t>(r.table) : static_cast<uint8_t>(RT_TABLE_UNSPEC);
    mnl_attr_put_u32(h, FRA_TABLE, r.table);
  }
  mnl_attr_put_u32(h, FRA_PRIORITY, r.priority);
  // Mark 0 stands for no mark condition; any other mark must match in all 32 bits because of the
  // full mask.
  if (r.fwmark) {
    mnl_attr_put_u32(h, FRA_FWMARK, r.fwmark);
    mnl_attr_put_u32(h, FRA_FWMASK, 0xffffffff);
  }
  // 0 is a real value here and must be sent: it rejects a lookup result with prefix length 0, the
  // default route, so that later rules are tried. Only negative values mean unset.
  if (r.suppress_prefixlen >= 0) mnl_attr_put_u32(h, FRA_SUPPRESS_PREFIXLEN, static_cast<uint32_t>(r.suppress_prefixlen));
  if (!r.iifname.empty()) mnl_attr_put_strz(h, FRA_IIFNAME, r.iifname.c_str());
  if (!r.oifname.empty()) mnl_attr_put_strz(h, FRA_OIFNAME, r.oifname.c_str());
  if (r.ip_proto) mnl_attr_put_u8(h, FRA_IP_PROTO, r.ip_proto);
  // Both -1 and 0 bits mean any destination.
  if (r.dst.bits > 0) {
    fr->dst_len = static_cast<uint8_t>(r.dst.bits);
    PutAddr(h, FRA_DST, r.dst.addr);
  }
  // Both ends are inclusive, so a single port 53 is the pair 53, 53.
  if (r.sport) {
    fib_rule_port_range pr{r.sport->first, r.sport->second};
    mnl_attr_put(h, FRA_SPORT_RANGE, sizeof(pr), &pr);
  }
  if (r.dport) {
    fib_rule_port_range pr{r.dport->first, r.dport->second};
    mnl_attr_put(h, FRA_DPORT_RANGE, sizeof(pr), &pr);
  }
  if (r.uid) {
    fib_rule_uid_range ur{r.uid->first, r.uid->second};
    mnl_attr_put(h, FRA_UID_RANGE, sizeof(ur), &ur);
  }
  return Talk(h);
}

}  // namespace

Result<> LinkSetUp(int index, uint32_t mtu) {
  std::vector<char> buf;
  nlmsghdr* h = Header(buf, RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  ifi->ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to touch: only IFF_UP changes and the interface's other flags
  // stay as they are.
  ifi->ifi_change = IFF_UP;
  // An MTU of 0 leaves the current one in place.
  if (mtu) mnl_attr_put_u32(h, IFLA_MTU, mtu);
  auto r = Talk(h);
  if (!r) return Fail(r.error().Wrap("set link up"));
  return Ok();
}

Result<> AddrAdd(int index, const cidr::Prefix& p) {
  std::vector<char> buf;
  // With NLM_F_REPLACE an address that is already on the interface is updated instead of failing
  // with EEXIST.
  nlmsghdr* h = Header(buf, RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE | NLM_F_ACK);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<uint8_t>(Family(p.addr));
  ifa->ifa_prefixlen = static_cast<uint8_t>(p.bits);
  ifa->ifa_index = static_cast<uint32_t>(index);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  // Skips IPv6 duplicate address detection, so the address is usable at once rather than tentative
  // for a while.
  if (p.addr.is_v6()) ifa->ifa_flags = IFA_F_NODAD;
  // Equal local and peer addresses make this an ordinary address with a prefix, not a
  // point-to-point pair.
  PutAddr(h, IFA_LOCAL, p.addr);
  PutAddr(h, IFA_ADDRESS, p.addr);
  auto r = Talk(h);
  if (!r) return Fail(r.error().Wrapf("add address {}", p.String()));
  return Ok();
}

Result<> RouteAdd(int table, const cidr::Prefix& dst, int oif, bool unreachable) {
  // Create plus replace makes a repeated add of the same route succeed.
  auto r = Route(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, table, dst, oif, unreachable);
  if (!r) return Fail(r.error().Wrapf("add route {}", dst.String()));
  return Ok();
}

Result<> RouteDel(int table, const cidr::Prefix& dst, int oif, bool unreachable) {
  return Route(RTM_DELROUTE, 0, table, dst, oif, unreachable);
}

// Works in two passes: the dump is read to its end first, then each collected route is deleted
// with a request of its own.
Result<int> RouteFlush(int family, int table) {
  std::vector<char> buf;
  nlmsghdr* h = Header(buf, RTM_GETROUTE, NLM_F_DUMP);
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rt->rtm_family = static_cast<uint8_t>(family);
  // Each route of the table as the kernel described it, to be sent back as
  // its own deletion.
  std::vector<std::vector<char>> found;
  auto r = Talk(h, [&](const nlmsghdr* n) {
    if (n->nlmsg_type != RTM_NEWROUTE) return;
    const auto* m = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(n));
    // The 8-bit field is only the starting value; RTA_TABLE overrides it, which ids above 255
    // depend on.
    uint32_t t = m->rtm_table;
    ForEachAttr(n, sizeof(rtmsg), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) == RTA_TABLE) t = mnl_attr_get_u32(a);
    });
    if (t != static_cast<uint32_t>(table)) return;
    const char* b = reinterpret_cast<const char*>(n);
    // Copied because Talk reuses its receive buffer for the next datagram.
    found.emplace_back(b, b + n->nlmsg_len);
  });
  if (!r) return Fail(r.error().Wrap("list routes"));
  int removed = 0;
  for (auto& msg : found) {
    std::vector<char> req(MNL_SOCKET_BUFFER_SIZE, 0);
    if (msg.size() > req.size()) continue;
    std::memcpy(req.data(), msg.data(), msg.size());
    auto* d = reinterpret_cast<nlmsghdr*>(req.data());
    // The copy still has the type, flags and port id of a dump answer; these lines make it a
    // request. Talk sets the sequence number.
    d->nlmsg_type = RTM_DELROUTE;
    d->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    d->nlmsg_pid = 0;
    // A failed deletion, for example of a route that has vanished since the dump, does not stop
    // the flush; it is just not counted.
    if (Talk(d)) removed++;
  }
  return removed;
}

Result<> RuleAdd(const Rule& r) {
  // NLM_F_EXCL makes the kernel refuse an identical rule with EEXIST instead of installing a
  // second copy.
  auto res = RuleMsg(RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, r);
  if (!res) return Fail(res.error().Wrapf("add rule {}", r.priority));
  return Ok();
}

Result<> RuleDel(const Rule& r) { return RuleMsg(RTM_DELRULE, 0, r); }

Result<std::vector<Rule>> RuleList(int family) {
  std::vector<char> buf;
  nlmsghdr* h = Header(buf, RTM_GETRULE, NLM_F_DUMP);
  auto* fr = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(h, sizeof(fib_rule_hdr)));
  fr->family = static_cast<uint8_t>(family);
  std::vector<Rule> out;
  auto r = Talk(h, [&](const nlmsghdr* n) {
    if (n->nlmsg_type != RTM_NEWRULE) return;
    const auto* f = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(n));
    Rule rule;
    rule.family = f->family;
    // Replaced by FRA_TABLE below when that attribute is present, as the header field cannot hold
    // ids above 255.
    rule.table = f->table;
    rule.unreachable = f->action == FR_ACT_UNREACHABLE;
    rule.invert = (f->flags & FIB_RULE_INVERT) != 0;
    ForEachAttr(n, sizeof(fib_rule_hdr), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case FRA_PRIORITY: rule.priority = mnl_attr_get_u32(a); break;
        case FRA_TABLE: rule.table = mnl_attr_get_u32(a); break;
        case FRA_FWMARK: rule.fwmark = mnl_attr_get_u32(a); break;
        // An unset value arrives as 0xffffffff, which the cast turns into -1, the "absent" value
        // of Rule.
        case FRA_SUPPRESS_PREFIXLEN: rule.suppress_prefixlen = static_cast<int>(mnl_attr_get_u32(a)); break;
        case FRA_IIFNAME: rule.iifname = mnl_attr_get_str(a); break;
        case FRA_OIFNAME: rule.oifname = mnl_attr_get_str(a); break;
        case FRA_IP_PROTO: rule.ip_proto = mnl_attr_get_u8(a); break;
        case FRA_DST: {
          // The prefix length comes from the fixed header, while the address is in the attribute.
          // Without FRA_DST the rule keeps its default destination.
          rule.dst.bits = f->dst_len;
          auto len = mnl_attr_get_payload_len(a);
          const auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
          if (len == 4) rule.dst.addr = boost::asio::ip::address_v4({p[0], p[1], p[2], p[3]});
          if (len == 16) {
            boost::asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), p, 16);
            rule.dst.addr = boost::asio::ip::address_v6(b);
          }
          break;
        }
        case FRA_SPORT_RANGE:
        case FRA_DPORT_RANGE:
          // The length is checked before the payload is read as a struct.
          if (mnl_attr_get_payload_len(a) >= sizeof(fib_rule_port_range)) {
            const auto* pr = static_cast<const fib_rule_port_range*>(mnl_attr_get_payload(a));
            (mnl_attr_get_type(a) == FRA_SPORT_RANGE ? rule.sport : rule.dport) = std::pair{pr->start, pr->end};
          }
          break;
        case FRA_UID_RANGE:
          if (mnl_attr_get_payload_len(a) >= sizeof(fib_rule_uid_range)) {
            const auto* ur = static_cast<const fib_rule_uid_range*>(mnl_attr_get_payload(a));
            // The kernel reports every rule with the full range when none was set.
            if (ur->start != 0 || ur->end != UINT32_MAX) rule.uid = std::pair{ur->start, ur->end};
          }
          break;
        default: break;
      }
    });
    if (rule.suppress_prefixlen == -1 || rule.suppress_prefixlen == static_cast<int>(0xffffffff)) rule.suppress_prefixlen = -1;
    out.push_back(std::move(rule));
  });
  if (!r) return Fail(r.error().Wrap("list rules"));
  return out;
}

Result<int> DefaultRouteInterface(int family) {
  std::vector<char> buf;
  nlmsghdr* h = Header(buf, RTM_GETROUTE, NLM_F_DUMP);
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rt->rtm_family = static_cast<uint8_t>(family);
  int best = 0;
  uint32_t best_metric = UINT32_MAX;
  auto r = Talk(h, [&](const nlmsghdr* n) {
    if (n->nlmsg_type != RTM_NEWROUTE) return;
    const auto* m = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(n));
    // Prefix length 0 marks a default route; the type check leaves out unreachable and similar
    // ones, which lead nowhere.
    if (m->rtm_dst_len != 0 || m->rtm_type != RTN_UNICAST) return;
    // A route without RTA_PRIORITY has metric 0 and so beats those that carry one.
    uint32_t table = m->rtm_table, oif = 0, metric = 0;
    ForEachAttr(n, sizeof(rtmsg), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case RTA_TABLE: table = mnl_attr_get_u32(a); break;
        case RTA_OIF: oif = mnl_attr_get_u32(a); break;
        case RTA_PRIORITY: metric = mnl_attr_get_u32(a); break;
        default: break;
      }
    });
    if (table != RT_TABLE_MAIN || oif == 0) return;
    // Of two default routes with metrics 100 and 600 the first wins; at equal metrics the one
    // listed earlier stays.
    if (metric < best_metric) {
      best_metric = metric;
      best = static_cast<int>(oif);
    }
  });
  if (!r) return Fail(r.error().Wrap("list routes"));
  return best;
}

}  // namespace nimbra::tun::netlink

#include "component/process/process.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/task/blocking.h"

namespace nimbra::process {

namespace {

struct Found {
  uint32_t uid;
  uint64_t inode;
};

std::optional<net::IP> RowAddr(const inet_diag_msg& m) {
  if (m.idiag_family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), m.id.idiag_src, 4);
    return net::IP(asio::ip::address_v4(b));
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), m.id.idiag_src, 16);
  return net::Unmap(asio::ip::address_v6(b));
}

// Dumps the family's sockets of the protocol and returns the first match.
Result<std::optional<Found>> Search(int family, int protocol, const net::IP& want, uint16_t port) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return Fail(Error::FromErrno(errno, "netlink sock_diag"));
  // The kernel filters by source port, so the answer fits one message: a dump
  // that spans several reads resumes by position and can skip a socket while
  // other sockets come and go.
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 r;
    rtattr bc_attr;
    inet_diag_bc_op ge, ge_port, le, le_port;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.bc_attr.rta_type = INET_DIAG_REQ_BYTECODE;
  req.bc_attr.rta_len = RTA_LENGTH(4 * sizeof(inet_diag_bc_op));
  // Each comparison jumps past itself on success and past the end (reject) on failure.
  req.ge = {INET_DIAG_BC_S_GE, 8, 20};
  req.ge_port = {0, 0, port};
  req.le = {INET_DIAG_BC_S_LE, 8, 12};
  req.le_port = {0, 0, port};
  req.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.sdiag_family = static_cast<uint8_t>(family);
  req.r.sdiag_protocol = static_cast<uint8_t>(protocol);
  req.r.idiag_states = protocol == IPPROTO_TCP ? (1u << TCP_ESTABLISHED) : 0xffffffffu;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::FromErrno(e, "netlink sock_diag"));
  }
  std::vector<char> buf(64 * 1024);
  std::optional<Found> found;
  bool done = false;
  while (!done) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(Error::FromErrno(e, "netlink sock_diag"));
    }
    size_t len = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        ::close(fd);
        return Fail(Error::FromErrno(-err->error, "netlink sock_diag"));
      }
      if (found) continue;  // drain the rest of the dump
      auto* m = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (protocol == IPPROTO_TCP && m->idiag_state != TCP_ESTABLISHED) continue;
      if (ntohs(m->id.idiag_sport) != port) continue;
      auto addr = RowAddr(*m);
      if (!addr) continue;
      bool match = *addr == want || (protocol == IPPROTO_UDP && addr->is_unspecified());
      if (match) found = Found{m->idiag_uid, m->idiag_inode};
    }
  }
  ::close(fd);
  return found;
}

bool Numeric(const char* s) {
  if (!*s) return false;
  for (; *s; s++)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

std::string ReadLink(const std::string& path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The process holding the socket inode, by its /proc/<pid>/fd links.
std::optional<int> PidOfInode(uint64_t inode) {
  std::string want = "socket:[" + std::to_string(inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return std::nullopt;
  std::optional<int> pid;
  while (!pid) {
    dirent* e = ::readdir(proc);
    if (!e) break;
    if (!Numeric(e->d_name)) continue;
    std::string dir = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(dir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      if (!Numeric(f->d_name)) continue;
      if (ReadLink(dir + "/" + f->d_name) == want) {
        pid = std::atoi(e->d_name);
        break;
      }
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return pid;
}

}  // namespace

Result<> FindProcessMode::Set(std::string_view text) {
  std::string t(text);
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
  if (t == "strict") v_ = Strict;
  else if (t == "always") v_ = Always;
  else if (t == "off") v_ = Off;
  else return Fail(ErrInvalidMode);
  return Ok();
}

std::string FindProcessMode::String() const {
  switch (v_) {
    case Always: return "always";
    case Off: return "off";
    default: return "strict";
  }
}

Result<Owner> FindProcessName(std::string_view network, const std::optional<net::IP>& src0, uint16_t port) {
  int protocol;
  if (network == "tcp") protocol = IPPROTO_TCP;
  else if (network == "udp") protocol = IPPROTO_UDP;
  else return Fail(ErrInvalidNetwork);
  net::IP src = src0 ? net::Unmap(*src0) : net::IP(asio::ip::address_v4::any());
  bool v4 = !src0 || src.is_v4();
  NIMBRA_TRY(auto found, Search(v4 ? AF_INET : AF_INET6, protocol, src, port));
  // An IPv4 peer of a dual-stack socket is listed with the IPv6 sockets.
  if (!found && v4) {
    NIMBRA_TRY(auto mapped, Search(AF_INET6, protocol, src, port));
    found = mapped;
  }
  if (!found || found->inode == 0) return Fail(ErrNotFound);
  auto pid = PidOfInode(found->inode);
  if (!pid) return Fail(ErrNotFound);
  std::string exe = "/proc/" + std::to_string(*pid) + "/exe";
  std::string path = ReadLink(exe);
  if (path.empty()) return Fail(Error::FromErrno(errno, "readlink " + exe));
  return Owner{found->uid, path};
}

Task<Result<Owner>> FindProcessNameAsync(std::string network, std::optional<net::IP> src, uint16_t port) {
  // The blocking pool hands the result back on this coroutine's executor
  // and holds that executor's work until it has: nothing of the caller's
  // context is left for the pool's thread to touch once the caller is gone.
  auto find = [network = std::move(network), src, port] { return FindProcessName(network, src, port); };
  auto owner = co_await task::RunBlocking(std::move(find));
  co_return owner;
}

Result<std::string> FindPackageName(const constant::Metadata&) { return Fail(ErrPlatformNotSupport); }

}  // namespace nimbra::process

#include "transport/quic/io.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace nimbra::quic::detail {

namespace {

// The kernel takes at most this many segments per send.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxGsoBytes = 65000;

// Our own descriptor of pc's socket (its readiness is waited on without
// disturbing the packet connection's registration) and its family.
int OwnDescriptor(const net::PacketConn& pc, bool& v6);

// A layer that hands out its socket's descriptor passes datagrams through
// unchanged (the packet layer's own, such as the thread-safe one every
// server listener is given); one that changes them (an obfuscation, a set
// of ports) has none, and keeps its own reads and writes, unless it is a
// disguise that says how to change them in place (disguise.h).
bool KernelUdp(const net::PacketConn& pc, int& fd) {
  fd = pc.NativeHandle();
  if (fd < 0) return false;
  int type = 0;
  socklen_t len = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_DGRAM;
}

int OwnDescriptor(const net::PacketConn& pc, bool& v6) {
  int fd = -1;
  if (!KernelUdp(pc, fd)) return -1;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  v6 = local.ss_family == AF_INET6;
  if (!v6 && local.ss_family != AF_INET) return -1;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

std::unique_ptr<UdpBatch> UdpBatch::For(net::PacketConn& given, bool offload) {
  const auto* disguise = dynamic_cast<const DatagramDisguise*>(&given);
  net::PacketConn& pc = disguise ? disguise->Carrier() : given;
  int fd = -1;
  if (!KernelUdp(pc, fd)) return nullptr;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return nullptr;
  bool v6 = local.ss_family == AF_INET6;
  if (!v6 && local.ss_family != AF_INET) return nullptr;
  int size = 4 << 20;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  // Never fragmented (RFC 9000 section 14): DF set, and a datagram above
  // the device's MTU fails at once instead of following ICMP's word.
  int probe = IP_PMTUDISC_PROBE;
  (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
  if (v6) {
    int probe6 = IPV6_PMTUDISC_PROBE;
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe6, sizeof probe6);
  }
  bool gso = false;
  if (offload) {
    // A kernel that knows the option answers the query.
    int seg = 0;
    socklen_t sl = sizeof seg;
    gso = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, &sl) == 0;
  }
  return std::unique_ptr<UdpBatch>(new UdpBatch(pc, v6, gso, disguise));
}

UdpBatch::UdpBatch(net::PacketConn& pc, bool v6, bool gso, const DatagramDisguise* disguise)
    : pc_(&pc),
      v6_(v6),
      gso_(gso),
      disguise_(disguise),
      front_(disguise ? disguise->Overhead() : 0),
      slot_(kSlot + front_),
      buf_(new uint8_t[kFirstDatagrams * slot_]) {}

void UdpBatch::Grow() {
  if (room_ >= kMaxDatagrams) return;
  size_t room = std::min(room_ * 2, kMaxDatagrams);
  std::unique_ptr<uint8_t[]> buf(new uint8_t[room * slot_]);
  std::memcpy(buf.get(), buf_.get(), used_);
  buf_ = std::move(buf);
  room_ = room;
}

void UdpBatch::Commit(size_t n, uint8_t ecn, bool alone) {
  if (disguise_) {
    disguise_->Cover(buf_.get() + used_, n);
    n += front_;
  }
  ecn_[count_] = ecn & 3;
  alone_[count_] = alone;
  len_[count_++] = static_cast<uint16_t>(n);
  used_ += n;
}

UdpBatch::~UdpBatch() { Close(); }

void UdpBatch::Close() {
  pc_ = nullptr;
  if (wait_) {
    boost::system::error_code ec;
    wait_->close(ec);
    wait_.reset();
  }
}

// Where a batch goes, and the ancillary level and type that carry an ECN
// codepoint there (a v4 peer of a v6 socket takes the IPv4 form).
struct UdpBatch::Dest {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int tos_level = IPPROTO_IP, tos_type = IP_TOS;
};

namespace {
constexpr size_t kControlRoom = CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(int));

// The datagram's ECN codepoint as ancillary data; answers the next free
// position.
cmsghdr* PutEcn(msghdr& m, cmsghdr* c, int level, int type, uint8_t ecn) {
  c->cmsg_level = level;
  c->cmsg_type = type;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  int v = ecn;
  std::memcpy(CMSG_DATA(c), &v, sizeof v);
  m.msg_controllen += CMSG_SPACE(sizeof(int));
  return reinterpret_cast<cmsghdr*>(reinterpret_cast<char*>(c) + CMSG_SPACE(sizeof(int)));
}
}  // namespace

int UdpBatch::SendGso(int fd, const Dest& d, size_t from, size_t to, size_t& sent) {
  size_t off = 0;
  for (size_t i = 0; i < from; ++i) off += len_[i];
  size_t bytes = 0;
  for (size_t i = from; i < to; ++i) bytes += len_[i];
  iovec iov{buf_.get() + off, bytes};
  alignas(cmsghdr) char control[kControlRoom] = {};
  msghdr m{};
  m.msg_name = const_cast<sockaddr_storage*>(&d.ss);
  m.msg_namelen = d.len;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  if (to - from > 1) {
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = len_[from];
    std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    m.msg_controllen += CMSG_SPACE(sizeof(uint16_t));
    c = reinterpret_cast<cmsghdr*>(control + CMSG_SPACE(sizeof(uint16_t)));
  }
  if (ecn_[from]) PutEcn(m, c, d.tos_level, d.tos_type, ecn_[from]);
  if (!m.msg_controllen) m.msg_control = nullptr;
  calls_++;
  ssize_t r = ::sendmsg(fd, &m, MSG_DONTWAIT);
  if (r < 0) return errno;
  sent = to;
  return 0;
}

int UdpBatch::SendMmsg(int fd, const Dest& d, size_t from, size_t& sent) {
  mmsghdr msgs[kMaxDatagrams];
  iovec iov[kMaxDatagrams];
  alignas(cmsghdr) char control[kMaxDatagrams][CMSG_SPACE(sizeof(int))];
  size_t off = 0;
  for (size_t i = 0; i < from; ++i) off += len_[i];
  size_t n = 0;
  for (size_t i = from; i < count_; ++i, ++n) {
    iov[n] = {buf_.get() + off, len_[i]};
    off += len_[i];
    msgs[n] = {};
    msghdr& m = msgs[n].msg_hdr;
    m.msg_name = const_cast<sockaddr_storage*>(&d.ss);
    m.msg_namelen = d.len;
    m.msg_iov = &iov[n];
    m.msg_iovlen = 1;
    if (ecn_[i]) {
      m.msg_control = control[n];
      PutEcn(m, reinterpret_cast<cmsghdr*>(control[n]), d.tos_level, d.tos_type, ecn_[i]);
    }
  }
  calls_++;
  int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
  if (r < 0) return errno;
  sent = from + static_cast<size_t>(r);
  return 0;
}

Task<bool> UdpBatch::WaitWritable(int fd) {
  if (!wait_) {
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) co_return false;
    wait_ = std::make_unique<asio::ip::udp::socket>(pc_->GetExecutor());
    boost::system::error_code ec;
    wait_->assign(v6_ ? asio::ip::udp::v6() : asio::ip::udp::v4(), own, ec);
    if (ec) {
      ::close(own);
      wait_.reset();
      co_return false;
    }
  }
  auto [ec] = co_await wait_->async_wait(asio::socket_base::wait_write, use_nothrow);
  co_return !ec && pc_;
}

bool UdpBatch::Address(const net::AddrPort& to, Dest& d) const {
  if (v6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&d.ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(to.port);
    // A v4 peer on a v6 socket goes by its mapped form.
    auto v6 = to.addr.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, to.addr.to_v4()) : to.addr.to_v6();
    auto b = v6.to_bytes();
    std::memcpy(&a->sin6_addr, b.data(), 16);
    a->sin6_scope_id = v6.scope_id();
    d.len = sizeof(sockaddr_in6);
    if (!v6.is_v4_mapped()) {
      d.tos_level = IPPROTO_IPV6;
      d.tos_type = IPV6_TCLASS;
    }
    return true;
  }
  if (!to.addr.is_v4()) return false;
  auto* a = reinterpret_cast<sockaddr_in*>(&d.ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(to.port);
  auto b = to.addr.to_v4().to_bytes();
  std::memcpy(&a->sin_addr, b.data(), 4);
  d.len = sizeof(sockaddr_in);
  return true;
}

int UdpBatch::Push(int fd, const Dest& d, size_t& done) {
  while (done < count_) {
    size_t next = done;
    int err;
    if (gso_) {
      // A run of equal sizes and marks, its last one possibly shorter.
      size_t end = done + 1, bytes = len_[done];
      while (end < count_ && !alone_[done] && !alone_[end] && end - done < kMaxSegments &&
             bytes + len_[end] <= kMaxGsoBytes && len_[end] <= len_[done] && ecn_[end] == ecn_[done]) {
        bytes += len_[end];
        bool shorter = len_[end] < len_[done];
        ++end;
        if (shorter) break;
      }
      err = SendGso(fd, d, done, end, next);
      if (err == EIO || err == EINVAL || err == EOPNOTSUPP || err == ENOPROTOOPT) {
        // The socket or its device refuses segmentation: batches go by
        // sendmmsg from now on.
        gso_ = false;
        continue;
      }
    } else {
      err = SendMmsg(fd, d, done, next);
    }
    if (err == EINTR) continue;
    if (err == EMSGSIZE) {
      // Larger than the device takes: this one is lost, the rest go.
      // Counted as the datagram built, before its disguise.
      if (!alone_[done]) {
        size_t built = len_[done] - front_;
        refused_ = refused_ ? std::min(refused_, built) : built;
      }
      done++;
      continue;
    }
    if (err) return err;
    done = next;
  }
  return 0;
}

Task<bool> UdpBatch::Send(const net::AddrPort& to) {
  Dest d;
  if (!Address(to, d)) {
    used_ = count_ = 0;
    co_return false;
  }
  size_t done = 0;
  bool ok = true;
  while (done < count_) {
    // The descriptor is asked for each time: the packet connection gives
    // none once closed.
    int fd = pc_ ? pc_->NativeHandle() : -1;
    if (fd < 0) {
      ok = false;
      break;
    }
    int err = Push(fd, d, done);
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // The socket buffer is full: the rest goes once there is room.
      if (!co_await WaitWritable(fd)) {
        ok = false;
        break;
      }
      continue;
    }
    if (err) {
      // An error the socket reported for an earlier datagram (ICMP) or a
      // path that refuses: these datagrams count as lost.
      ok = err != EBADF;
      break;
    }
  }
  used_ = count_ = 0;
  co_return ok && pc_;
}

bool UdpBatch::SendNow(const net::AddrPort& to) {
  Dest d;
  int fd = pc_ ? pc_->NativeHandle() : -1;
  size_t done = 0;
  int err = fd < 0 ? EBADF : Address(to, d) ? Push(fd, d, done) : 0;
  used_ = count_ = 0;
  return err != EBADF && pc_;
}

// --- receiving ------------------------------------------------------------------

namespace {
// One coalesced buffer per read: below the allocator's mmap threshold, so
// a connection's reader comes from (and returns to) the heap.
constexpr size_t kGroSlots = 1, kGroSlotSize = 65536;
constexpr size_t kPlainSlots = 16, kPlainSlotSize = 2048;
}  // namespace

std::unique_ptr<UdpReader> UdpReader::For(const net::PacketConn& given, const Executor& ex, bool offload, bool ecn) {
  const auto* disguise = dynamic_cast<const DatagramDisguise*>(&given);
  const net::PacketConn& pc = disguise ? disguise->Carrier() : given;
  bool v6 = false;
  int own = OwnDescriptor(pc, v6);
  if (own < 0) return nullptr;
  // A window of datagrams arriving in bursts outgrows the default buffer;
  // the kernel caps what it grants at its own maximum.
  int size = 4 << 20;
  (void)::setsockopt(own, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  int on = 1;
  bool gro = offload && ::setsockopt(own, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  if (ecn) {
    // A v6 socket also takes v4 peers: both forms are asked for.
    (void)::setsockopt(own, IPPROTO_IP, IP_RECVTOS, &on, sizeof on);
    if (v6) (void)::setsockopt(own, IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof on);
  }
  return std::unique_ptr<UdpReader>(new UdpReader(own, v6, ex, gro, disguise));
}

UdpReader::UdpReader(int fd, bool v6, const Executor& ex, bool gro, const DatagramDisguise* disguise)
    : fd_(fd),
      gro_(gro),
      disguise_(disguise),
      slots_(gro ? kGroSlots : kPlainSlots),
      slot_size_(gro ? kGroSlotSize : kPlainSlotSize),
      wait_(ex),
      buf_(new uint8_t[slots_ * slot_size_]) {
  boost::system::error_code ec;
  wait_.assign(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd_, ec);
  if (ec) {
    ::close(fd_);
    fd_ = -1;
  }
}

UdpReader::~UdpReader() { Close(); }

void UdpReader::Close() {
  if (fd_ < 0) return;
  boost::system::error_code ec;
  wait_.close(ec);
  fd_ = -1;
}

Task<bool> UdpReader::ReadSome(const Sink& sink) {
  constexpr size_t kMax = std::max(kGroSlots, kPlainSlots);
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  sockaddr_storage from[kMax];
  alignas(cmsghdr) char control[kMax][2 * CMSG_SPACE(sizeof(int))];
  while (fd_ >= 0) {
    for (size_t i = 0; i < slots_; ++i) {
      iov[i] = {buf_.get() + i * slot_size_, slot_size_};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_control = control[i];
      msgs[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    int n = ::recvmmsg(fd_, msgs, static_cast<unsigned>(slots_), MSG_DONTWAIT, nullptr);
    if (n < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        auto [ec] = co_await wait_.async_wait(asio::socket_base::wait_read, use_nothrow);
        if (ec) co_return false;
        continue;
      }
      if (err == EBADF || err == ENOTSOCK) co_return false;
      // EINTR, or an ICMP error the socket reported: the next read may work.
      continue;
    }
    for (int i = 0; i < n; ++i) {
      const msghdr& h = msgs[i].msg_hdr;
      if (h.msg_flags & MSG_TRUNC) continue;  // handed on whole or not at all
      size_t len = msgs[i].msg_len, seg = len;
      uint8_t ecn = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(c), sizeof v);
          if (v > 0) seg = static_cast<size_t>(v);
        } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS && c->cmsg_len >= CMSG_LEN(1)) {
          ecn = *CMSG_DATA(c) & 3;
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int v = 0;
          std::memcpy(&v, CMSG_DATA(c), sizeof v);
          ecn = static_cast<uint8_t>(v & 3);
        }
      }
      asio::ip::udp::endpoint ep;
      std::memcpy(ep.data(), &from[i], std::min<size_t>(h.msg_namelen, ep.capacity()));
      ep.resize(std::min<size_t>(h.msg_namelen, ep.capacity()));
      net::AddrPort addr = net::AddrPort::From(ep);
      uint8_t* base = buf_.get() + static_cast<size_t>(i) * slot_size_;
      for (size_t off = 0; off < len && fd_ >= 0; off += seg) {
        uint8_t* d = base + off;
        size_t n = std::min(seg, len - off);
        if (disguise_) {
          size_t inner = disguise_->Uncover(d, n);
          if (!inner) continue;
          d += n - inner;
          n = inner;
        }
        sink(d, n, addr, ecn);
      }
    }
    co_return fd_ >= 0;
  }
  co_return false;
}

}  // namespace nimbra::quic::detail

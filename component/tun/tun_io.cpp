/*
 * Moves packets between the TUN descriptor and a stack. Start puts the descriptor into a shared
 * DeviceCore and launches a reader thread, which waits in PollLoop, frames each packet in Run and
 * hands it to the stack's callback. Writes go straight to the descriptor from the calling thread.
 * UDP writers and pending pings hold the core rather than the DeviceIO, so they may outlast Stop,
 * which ends the reader and then turns the descriptor into a sink.
 */
#include "component/tun/tun_io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "common/pool/pool.h"
#include "component/tun/ip.h"

namespace nimbra::tun {

// Runs when the last holder of the core lets go, so the descriptor number cannot be reused while a
// late writer still has it.
DeviceCore::~DeviceCore() {
  if (fd_ >= 0) ::close(fd_);
}

// A full device queue drops the packet, as a congested link would.
void DeviceCore::Write(std::span<const uint8_t> pkt) {
  // With offload on, the device expects a header before every packet, so a plain one gets a
  // default Offload.
  if (!vnet_) {
    (void)::write(fd_, pkt.data(), pkt.size());
    return;
  }
  Write(ip::Offload{}, pkt);
}

void DeviceCore::Write(const ip::Offload& off, std::span<const uint8_t> pkt) {
  uint8_t hdr[ip::kVnetHdrLen];
  ip::WriteOffload(hdr, off);
  // One gathered write, because the device takes each write as one packet. writev only reads the
  // data, which the const_cast relies on.
  iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<uint8_t*>(pkt.data()), pkt.size()}};
  (void)::writev(fd_, iov, 2);
}

// `n` counts the packet without its header. Where there is a header, it lies directly before the
// packet in the same buffer, so a single write covers both.
void DeviceCore::WriteBack(const Frame& f, size_t n) {
  if (f.header)
    (void)::write(fd_, f.header, ip::kVnetHdrLen + n);
  else
    (void)::write(fd_, f.packet.data(), n);
}

// dup2 swaps the file behind the same descriptor number, so writers that still hold the core then
// write to /dev/null.
void DeviceCore::GiveUp() {
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return;
  (void)::dup2(null, fd_);
  ::close(null);
}

Result<> DeviceCore::WriteUDP(const net::AddrPort& from, const net::AddrPort& to, std::span<const uint8_t> payload) {
  // 48 bytes fit the larger case, a 40-byte IPv6 header plus 8 for UDP; IPv4 needs 28.
  pool::Buffer buf(payload.size() + 48);
  std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buf.Data()), buf.Cap());
  size_t n = ip::BuildUDP(out, from, to, payload);
  if (n == 0) return Fail(ErrInvalidArgument);
  Write(out.first(n));
  return Ok();
}

void DeviceCore::WriteIcmp(const net::IP& from, const net::IP& to, std::span<const uint8_t> icmp, uint16_t id) {
  // 8 bytes is the echo header. The upper limit keeps the whole packet within a 16-bit length:
  // 65000 + 40 = 65040.
  if (icmp.size() < 8 || icmp.size() > 65000) return;
  pool::Buffer buf(icmp.size() + 40);
  std::span<uint8_t> out(reinterpret_cast<uint8_t*>(buf.Data()), buf.Cap());
  const uint8_t proto = from.is_v4() ? ip::kICMP : ip::kICMPv6;
  size_t ih = ip::BuildIPHeader(out, from, to, proto, icmp.size());
  if (ih == 0) return;
  uint8_t* m = out.data() + ih;
  std::memcpy(m, icmp.data(), icmp.size());
  // Echo reply is type 0 in ICMP and 129 in ICMPv6.
  m[0] = from.is_v4() ? 0 : 129;
  // Puts back the client's own identifier, high byte first, so that it recognises the reply:
  // 0x1234 is stored as 0x12, 0x34.
  m[4] = static_cast<uint8_t>(id >> 8);
  m[5] = static_cast<uint8_t>(id);
  // Must follow the edits above, since the checksum covers the type and identifier.
  ip::SetTransportChecksum(out, ih, icmp.size(), proto);
  Write(out.first(ih + icmp.size()));
}

namespace {

class Writer final : public PacketWriter {
 public:
  Writer(std::shared_ptr<DeviceCore> core, net::AddrPort client) : core_(std::move(core)), client_(client) {}
  Result<> WritePacket(std::span<const uint8_t> payload, const net::AddrPort& from) override {
    return core_->WriteUDP(from, client_, payload);
  }

 private:
  std::shared_ptr<DeviceCore> core_;
  net::AddrPort client_;
};

}  // namespace

PacketWriterPtr DeviceIO::Writer(const net::AddrPort& client) {
  // Qualified because inside this class the plain name means the method.
  return std::make_shared<tun::Writer>(core_, client);
}

Result<> DeviceIO::Start(std::function<void(Frame&)> on_packet, std::function<void()> on_batch) {
  // The eventfd and the core must exist before the thread starts, as Run uses both.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return Fail(Error::FromErrno(errno, "eventfd"));
  core_ = std::make_shared<DeviceCore>(device_->ReleaseFd(), device_->MTU(), device_->Opts().gso);
  reader_ = std::thread(
      [this, f = std::move(on_packet), b = std::move(on_batch)]() mutable { Run(std::move(f), std::move(b)); });
  return Ok();
}

// Does nothing before Start or on a second call. It joins the reader, so it must not be called
// from the packet callbacks; the eventfd is closed only after the join because the reader polls it
// until then.
void DeviceIO::Stop() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
  if (reader_.joinable()) reader_.join();
  ::close(wake_);
  wake_ = -1;
  if (core_) core_->GiveUp();
}

void PollLoop(int fd, int wake, const std::function<void()>& on_ready) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the device so that a stop wins over waiting packets.
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLHUP | POLLNVAL)) return;
    on_ready();
  }
}

void DeviceIO::Run(std::function<void(Frame&)> on_packet, std::function<void()> on_batch) {
  // Packets are read into a pooled buffer of the least class that holds
  // the largest the device gives (a super-packet with offload, else one of
  // its MTU), which a stack may keep (the payload then needs no copy). A
  // packet longer than that runs on into `spill` and is joined in `whole`.
  pool::Buffer storage;
  std::array<uint8_t, 64> spill;
  std::vector<uint8_t> whole;
  const bool vnet = core_->Vnet();
  const size_t size = vnet ? pool::kMaxSize : std::clamp<size_t>(core_->MTU(), 1, pool::kMaxSize);
  PollLoop(core_->Fd(), wake_, [&] {
    // The cap returns control to PollLoop under constant traffic, so on_batch runs and a stop is
    // noticed.
    for (int i = 0; i < 256; i++) {
      // The buffer is empty on the first round and after a stack has taken it; otherwise it is
      // reused.
      if (storage.Cap() == 0) storage = pool::Buffer(size);
      auto* base = reinterpret_cast<uint8_t*>(storage.Data());
      iovec iov[2] = {{base, storage.Cap()}, {spill.data(), spill.size()}};
      ssize_t got = ::readv(core_->Fd(), iov, 2);
      // Ends the batch once the queue is drained. This needs a non-blocking descriptor, or readv
      // would wait here, out of reach of the eventfd.
      if (got <= 0) break;
      auto n = static_cast<size_t>(got);
      Frame f;
      // With a capacity of 2048 and a read of 2060, 2048 bytes come from storage and 12 from
      // spill. f.storage is not set then, as the packet is not in the pooled buffer.
      if (n > storage.Cap()) {
        whole.assign(base, base + storage.Cap());
        whole.insert(whole.end(), spill.begin(), spill.begin() + static_cast<long>(n - storage.Cap()));
        base = whole.data();
      } else {
        f.storage = &storage;
      }
      if (vnet) {
        if (n < ip::kVnetHdrLen) continue;
        f.header = base;
        f.off = ip::ReadOffload(f.header);
        f.packet = std::span<uint8_t>(base + ip::kVnetHdrLen, n - ip::kVnetHdrLen);
      } else {
        f.packet = std::span<uint8_t>(base, n);
      }
      on_packet(f);
    }
    if (on_batch) on_batch();
  });
}

void DeviceIO::HandleUserSpace(ip::Packet& p, Handler& h) {
  if (p.proto == ip::kUDP) {
    // Relies on l4_len covering the 8-byte UDP header.
    const size_t len = p.l4_len - 8;
    pool::Buffer buf(len);
    std::memcpy(buf.Data(), p.L4() + 8, len);
    buf.Extend(len);
    net::AddrPort src(p.Src(), p.SrcPort()), dst(p.Dst(), p.DstPort());
    h.NewPacket(std::move(buf), src, dst, Writer(src));
    return;
  }
  // From here on the packet is treated as an ICMP echo request.
  net::IP src = p.Src(), dst = p.Dst();
  if (h.PingLocally(src, dst)) {
    ip::EchoReply(p);
    Write(p.bytes);
    return;
  }
  // The callback holds the core and copies of the addresses and identifier, because the reply may
  // come after the packet's buffer has been reused.
  auto io = core_;
  const uint16_t id = static_cast<uint16_t>(p.L4()[4] << 8 | p.L4()[5]);
  h.ForwardPing(src, dst, {p.L4(), p.l4_len}, [io, src, dst, id](std::span<const uint8_t> reply) {
    if (!reply.empty()) io->WriteIcmp(dst, src, reply, id);
  });
}

}  // namespace nimbra::tun

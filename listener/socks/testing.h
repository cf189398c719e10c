// Test-only peers for the local proxy ports: a tunnel that dials each
// destination directly and relays, a small HTTP origin, blocking raw
// sockets and a curl runner. Everything stays on 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "common/net/relay.h"
#include "common/net/tcp.h"
#include "common/task/runtime.h"
#include "common/task/spawn.h"
#include "constant/tunnel.h"

namespace nimbra::socks::testing {

// A NAT table that holds no flow and records which flows were ended.
class EndedFlows final : public constant::NatTable {
 public:
  bool AddForLocalConn(const std::string&, const std::string&, net::PacketConnPtr) override { return false; }
  void Delete(const std::string&) override {}
  void Close(const std::string& key) override {
    {
      std::lock_guard lock(mu_);
      closed_.push_back(key);
    }
    cv_.notify_all();
  }
  void DeleteForLocalConn(const std::string&, const std::string&) override {}
  void DeleteLockForLocalConn(const std::string&, const std::string&) override {}
  net::PacketConnPtr GetForLocalConn(const std::string&, const std::string&) override { return nullptr; }
  std::pair<constant::PacketSenderPtr, bool> GetOrCreate(const std::string&,
                                                         const std::function<constant::PacketSenderPtr()>&) override {
    return {nullptr, false};
  }
  std::pair<std::shared_ptr<task::Event>, bool> GetOrCreateLockForLocalConn(const std::string&,
                                                                            const std::string&) override {
    return {nullptr, false};
  }
  void RangeForLocalConn(const std::string&,
                         const std::function<bool(const std::string&, const net::PacketConnPtr&)>&) override {}
  // The keys ended so far once `key` is among them; gives up after 10 s.
  std::vector<std::string> WaitFor(const std::string& key) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10),
                 [&] { return std::find(closed_.begin(), closed_.end(), key) != closed_.end(); });
    return closed_;
  }
  std::vector<std::string> Ended() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> closed_;
};

class DirectTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr m) override {
    Record(*m);
    net::IP ip = asio::ip::make_address("127.0.0.1");
    if (m->DstIP) ip = *m->DstIP;
    else if (m->Host != "localhost") {
      (void)conn->Close();
      co_return;
    }
    auto up = co_await net::DialTcp(net::AddrPort(ip, m->DstPort));
    if (!up) {
      (void)conn->Close();
      co_return;
    }
    co_await net::Relay(conn, *up);
  }
  // Echoes the payload back as if the destination answered it.
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr m) override {
    {
      std::lock_guard lock(mu_);
      associations_.push_back(p->Association());
    }
    Record(*m);
    auto to = m->UDPAddr();
    if (!to) {
      p->Drop();
      return;
    }
    task::Spawn(task::Workers().Next(), Echo(std::move(p), *to), "test echo");
  }
  constant::NatTable& NatTable() override { return nat_; }
  EndedFlows& Nat() { return nat_; }
  // The association of each datagram handed over, in order.
  std::vector<uint64_t> Associations() {
    std::lock_guard lock(mu_);
    return associations_;
  }

  std::vector<constant::Metadata> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The records once at least n connections reached the tunnel. A listener
  // may answer its client before it hands the connection over, so a reply
  // alone does not mean the record exists yet. Gives up after 10 s.
  std::vector<constant::Metadata> SeenAtLeast(size_t n) {
    std::unique_lock lock(mu_);
    seen_cv_.wait_for(lock, std::chrono::seconds(10), [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  static Task<void> Echo(constant::UDPPacketPtr p, net::AddrPort from) {
    co_await p->WriteBack(p->Data(), from);
    p->Drop();
  }
  void Record(const constant::Metadata& m) {
    // Notified under the lock: a test that saw the record may end and free
    // this tunnel as soon as the lock is free.
    std::lock_guard lock(mu_);
    seen_.push_back(m);
    seen_cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable seen_cv_;
  std::vector<constant::Metadata> seen_;
  std::vector<uint64_t> associations_;
  EndedFlows nat_;
};

// Blocking sockets with a receive time-out, so a test never hangs.
inline int Connect(uint16_t port, int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
inline void Send(int fd, std::string_view s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
// Up to n bytes (fewer at end of stream or time-out).
inline std::string Recv(int fd, size_t n) {
  std::string out;
  while (out.size() < n) {
    char buf[4096];
    auto r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}
// Reads until `until` appears or the stream ends.
inline std::string RecvUntil(int fd, std::string_view until) {
  std::string out;
  while (out.find(until) == std::string::npos) {
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    out.push_back(c);
  }
  return out;
}
// True when the peer closed the connection (end of stream or reset).
inline bool Closed(int fd) {
  char c;
  auto r = ::recv(fd, &c, 1, 0);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

inline uint16_t PortOf(const std::string& addr) { return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))); }

struct CurlResult {
  int code = -1;
  std::string out;
};
inline CurlResult Curl(const std::string& args) {
  std::string cmd = "curl -sS --max-time 10 " + args + "" + std::string(std::getenv("NIMBRA_CURL_VERBOSE") ? " -v" : " 2>/dev/null");
  CurlResult res;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return res;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) res.out.append(buf.data(), n);
  int st = ::pclose(f);
  res.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

// An HTTP/1.1 origin on 127.0.0.1: every request on a connection gets a
// response whose body is the request head it received, so tests can see
// exactly what the proxy forwarded. "/close" answers with Connection: close
// and a body ended by closing.
class Origin {
 public:
  Origin() : acc_(ctx_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acc_.local_endpoint().port();
    asio::co_spawn(ctx_, Serve(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~Origin() {
    asio::post(ctx_, [this] { ctx_.stop(); });
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  Task<void> Serve() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(use_nothrow);
      if (ec) co_return;
      asio::co_spawn(ctx_, Conn(std::move(s)), asio::detached);
    }
  }
  static Task<void> Conn(asio::ip::tcp::socket s) {
    std::string buf;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", use_nothrow);
      if (ec) co_return;
      std::string head = buf.substr(0, n);
      buf.erase(0, n);
      bool close = head.find(" /close ") != std::string::npos;
      std::string resp = "HTTP/1.1 200 OK\r\n";
      if (close) resp += "Connection: close\r\n\r\n";
      else resp += "Content-Length: " + std::to_string(head.size()) + "\r\n\r\n";
      resp += head;
      auto [wec, wn] = co_await asio::async_write(s, asio::buffer(resp), use_nothrow);
      if (wec || close) co_return;
    }
  }
  asio::io_context ctx_;
  asio::ip::tcp::acceptor acc_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace nimbra::socks::testing

// A small HTTP/1.1 server on loopback for tests: every request's head is
// recorded and answered by a handler, one request per connection.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "common/asio/asio.h"

namespace nimbra::http::testing {

struct Request {
  // Ends with the blank line that closes the headers; body bytes are not kept here.
  std::string head;  // request line and headers
  std::string method, target;
  // The value of a header given in this exact spelling, "" when absent.
  std::string Header(const std::string& name) const {
    // The leading line break keeps a match from starting inside the request line or another
    // header's value. The 4 added below covers that break and the colon with its space: for
    // "Host", 4 + 4 = 8 characters are skipped.
    auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

inline std::string Reply(int status, const std::string& reason, const std::string& body,
                         const std::vector<std::string>& headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  // These two statuses carry no body, so a body passed with them is dropped and no length is
  // announced.
  if (status != 304 && status != 204) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (status != 304 && status != 204) out += body;
  return out;
}

class Server {
 public:
  using Handler = std::function<std::string(const Request&)>;
  explicit Server(Handler h)
      : handler_(std::move(h)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    // Port 0 let the kernel choose a free port, so the real one is read back here. The first
    // accept is queued before the thread starts; with no pending work, run() would return at once.
    port_ = acceptor_.local_endpoint().port();
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    io_.stop();
    // The thread uses the members below, so it must have ended before they are destroyed.
    thread_.join();
  }
  uint16_t Port() const { return port_; }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      auto sock = std::make_shared<asio::ip::tcp::socket>(std::move(s));
      auto buf = std::make_shared<asio::streambuf>();
      asio::async_read_until(*sock, *buf, "\r\n\r\n", [this, sock, buf](boost::system::error_code ec, size_t n) {
        if (ec) return;
        Request r;
        r.head.assign(asio::buffers_begin(buf->data()), asio::buffers_begin(buf->data()) + n);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving "GET" and a target of 6 - 3 - 1
        // = 2 characters, "/a".
        auto sp = r.head.find(' ');
        r.method = r.head.substr(0, sp);
        r.target = r.head.substr(sp + 1, r.head.find(' ', sp + 1) - sp - 1);
        {
          // Recorded before the reply is sent, so a test holding its reply finds the request in
          // Requests(). The lock ends before the handler runs, which may thus call Requests()
          // itself.
          std::lock_guard lock(mu_);
          requests_.push_back(r);
        }
        auto out = std::make_shared<std::string>(handler_(r));
        // The captures keep the socket and the reply's bytes alive until the write has finished.
        asio::async_write(*sock, asio::buffer(*out), [sock, out](boost::system::error_code, size_t) {
          boost::system::error_code ignored;
          sock->shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        });
      });
      // Queues the next accept without waiting for this connection's request; an accept error
      // returns earlier and ends the chain.
      Accept();
    });
  }

  Handler handler_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};

}  // namespace nimbra::http::testing

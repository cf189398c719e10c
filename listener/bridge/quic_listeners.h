// The QUIC listeners a protocol server runs on its UDP sockets: each
// accepted connection handed to the protocol, all of them closed together
// when the server closes (also one opened after that).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/quic/connection.h"

namespace nimbra::bridge {

class QuicListeners {
 public:
  using OnConn = std::function<void(quic::ConnectionPtr)>;
  // Listens on pc and hands over every accepted connection until Close.
  Task<void> Serve(net::PacketConnPtr pc, quic::ServerConfig cfg, OnConn on_conn, std::string name);
  Result<> Close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<quic::ListenerPtr> listeners_;
};

}  // namespace nimbra::bridge

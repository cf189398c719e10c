// The Sudoku server: plain TCP, a legacy HTTP disguise header dropped, the server handshake with the key-derived
// tables, then one TCP target, a
// multiplexed session of TCP targets, or UDP over the stream. A connection that
// does not behave like a Sudoku client (wrong key, replayed hello, a prober)
// gets nothing back: with a fallback configured it is relayed there with
// every byte it sent, else it is closed. With an HTTP tunnel mode the tunnel
// server sees every connection first: tunnel requests are served there and
// their streams handshaken here, refused ones go to the fallback byte for
// byte, and anything else is taken as a plain Sudoku stream.
#pragma once

#include <memory>
#include <string>

#include "adapter/inbound/metadata.h"
#include "common/socks5/addr.h"
#include "constant/tunnel.h"
#include "listener/bridge/server.h"
#include "listener/config/config.h"
#include "transport/sudoku/sudoku.h"

namespace nimbra::sudokuserver {

class Listener final : public constant::MultiAddrListener, public std::enable_shared_from_this<Listener> {
 public:
  static Result<std::shared_ptr<Listener>> New(const listener::config::SudokuServer& config, constant::Tunnel& tunnel,
                                               inbound::Additions additions = {});
  Result<> Close() override;
  std::string Config() const override { return config_.String(); }
  std::vector<net::Addr> AddrList() const override {
    return server_ ? server_->AddrList() : std::vector<net::Addr>{};
  }

  Task<void> HandleConn(net::ConnPtr conn);

 private:
  Task<void> Fallback(net::ConnPtr conn, sudoku::Bytes recorded);
  static Task<void> ServeStream(std::shared_ptr<Listener> self, socks5::Addr target, net::ConnPtr st);

  listener::config::SudokuServer config_;
  sudoku::ProtocolConfig proto_;
  std::string fallback_;
  constant::Tunnel* tunnel_ = nullptr;
  bridge::ListenerHandlerPtr handler_;
  bridge::ServerListenerPtr server_;
  sudoku::tunnel::ServerPtr http_tunnel_;
};
using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace nimbra::sudokuserver

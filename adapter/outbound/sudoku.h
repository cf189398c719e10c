// The sudoku proxy type: TCP to the server (with the legacy HTTP disguise
// header first unless "http-mask: false"), the Sudoku handshake (hint
// coding, records, X25519), then one target per connection, or with
// "http-mask-multiplex: on" every target as a stream of one shared
// multiplexed session; UDP as Sudoku datagram frames over one such
// connection per flow. With an HTTP tunnel mode (stream, poll, ws, auto)
// every such connection is a tunnel through one pool of HTTP connections
// (TLS with "http-mask-tls", HTTP/2 when the server picks it, and
// "http-mask-host" in URL, Host and server name).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapter/outbound/base.h"
#include "adapter/outbound/carrier.h"
#include "common/task/sync.h"
#include "transport/sudoku/multiplex.h"
#include "transport/sudoku/sudoku.h"

namespace nimbra::outbound {

inline const ErrorKind ErrSudokuNotBuilt{"not available for sudoku in this build"};

struct SudokuHTTPMaskOption {
  bool Disable = false;
  std::string Mode;
  bool TLS = false;
  std::string Host;
  std::string PathRoot;
  std::string Multiplex;
  static void Describe(structure::Fields<SudokuHTTPMaskOption>& f);
};

struct SudokuOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  std::string Key;
  std::string AEADMethod;
  std::optional<int> PaddingMin, PaddingMax;
  std::string TableType;
  std::optional<bool> EnablePureDownlink;
  std::optional<bool> HTTPMask;
  std::string HTTPMaskMode;
  bool HTTPMaskTLS = false;
  std::string HTTPMaskHost;
  std::string PathRoot;
  std::string HTTPMaskMultiplex;
  std::optional<SudokuHTTPMaskOption> HTTPMaskOpts;
  std::string CustomTable;
  std::vector<std::string> CustomTables;
  static void Describe(structure::Fields<SudokuOption>& f);
};

class Sudoku final : public Base {
 public:
  Sudoku(const BaseSettings& s, SudokuOption o, sudoku::ProtocolConfig conf);

  Task<Result<constant::ConnPtr>> DialContext(task::Context ctx, const constant::Metadata& m) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(task::Context ctx, const constant::Metadata& m) override;
  bool SupportUOT() const override { return true; }
  constant::ProxyInfo ProxyInfo() const override;
  Result<> Close() override;
  Result<> StartTunnel();

 private:
  Task<Result<net::ConnPtr>> DialTunnel(task::Context ctx, const sudoku::ProtocolConfig& conf);
  Result<sudoku::ProtocolConfig> BuildConfig(const constant::Metadata& m) const;
  Task<Result<net::ConnPtr>> DialAndHandshake(task::Context ctx, const sudoku::ProtocolConfig& conf);
  Task<Result<net::ConnPtr>> DialMultiplex(task::Context ctx, const std::string& target);
  Task<Result<sudoku::multiplex::SessionPtr>> MuxSession(task::Context ctx);
  void ResetMux();

  SudokuOption option_;
  sudoku::ProtocolConfig base_conf_;
  bool mux_on_ = false;
  std::mutex mux_mu_;
  sudoku::multiplex::SessionPtr mux_;
  std::optional<task::Event> mux_creating_;  // set while one dial makes the session
  std::shared_ptr<Carrier> tls_, tls_h2_;  // the TLS step offering HTTP/1.1, and HTTP/2 too
  sudoku::tunnel::ClientPtr tunnel_;
};

Result<std::shared_ptr<Sudoku>> NewSudoku(SudokuOption o);

}  // namespace nimbra::outbound

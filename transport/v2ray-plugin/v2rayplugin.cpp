/*
 * Builds the WebSocket carrier from the options and, when Mux is set, wraps it in a framing layer.
 * Mux::Write puts a header with a 16-bit length in front of each run of data; Mux::Read strips
 * such headers and keeps in remain_ how much of the current frame is still to be read. Both use
 * id_, which Read fills from received frames and Write puts into its own.
 */
#include "transport/v2ray-plugin/v2rayplugin.h"

#include <array>
#include <cctype>
#include <cstring>

#include "transport/vmess/websocket.h"

namespace nimbra::v2rayplugin {
namespace {

// Upper-cases the first letter and each one after a hyphen and lower-cases the rest: "hOST" gives
// "Host", so the test for Host in NewV2rayObfs matches any spelling.
std::string Canonical(std::string k) {
  bool up = true;
  for (auto& c : k) {
    c = up ? char(std::toupper(static_cast<unsigned char>(c))) : char(std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return k;
}

class Mux final : public net::WrapperConn {
 public:
  explicit Mux(net::ConnPtr c) : WrapperConn(std::move(c)) {
    static const unsigned char open[] = {0x00, 0x0C, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x01};
    pending_.assign(reinterpret_cast<const std::byte*>(open), reinterpret_cast<const std::byte*>(open) + sizeof open);
  }

  Task<Result<size_t>> Write(net::ConstBytes b) override {
    // Room for the opening frame, the data and 8 header bytes per frame, up to the pool's limit; a
    // longer write is flushed in parts. A first write of "abc" leaves as 14 + 8 + 3 = 25 bytes in
    // one carrier write.
    pool::Buffer out(std::min<size_t>(pool::kMaxSize, pending_.size() + b.size() + 8 * (b.size() / 65535 + 1)));
    out.Reset();
    if (!pending_.empty()) {
      out.Write(pending_);
      pending_.clear();
    }
    size_t off = 0;
    // Runs at least once, so an empty write still sends a frame, with length 0.
    do {
      size_t n = std::min<size_t>(b.size() - off, 65535);
      n = std::min(n, out.Free().size() - 8);
      const std::byte head[8] = {std::byte{0x00}, std::byte{0x04}, id_[0], id_[1], std::byte{0x02}, std::byte{0x01},
                                 std::byte(n >> 8), std::byte(n)};
      out.Write(head);
      if (n) out.Write(b.subspan(off, n));
      off += n;
      // Fewer than 9 free bytes can't hold a header and one byte of data.
      if (out.Free().size() < 9 || off == b.size()) {
        auto w = co_await conn_->Write(out.Content());
        if (!w) co_return Fail(w.error());
        out.Reset();
      }
    } while (off < b.size());
    co_return b.size();
  }

  Task<Result<size_t>> Read(net::MutableBytes b) override {
    while (remain_ == 0) {
      // Reached only when remain_ is 0, so data in the end frame is delivered before EOF.
      if (ended_) co_return Fail(ErrEOF);
      std::array<std::byte, 2> len;
      auto r = co_await net::ReadFull(*conn_, len);
      if (!r) co_return Fail(r.error());
      size_t meta = size_t(len[0]) << 8 | size_t(len[1]);
      if (meta > 512) co_return Fail(ErrInvalidMetaLen);
      // The bytes m[0] to m[3] are used below, so a shorter record can't be read; the upper limit
      // is the size of m.
      if (meta < 4) co_return Fail(ErrInvalidMetaLen);
      std::array<std::byte, 512> m;
      r = co_await net::ReadFull(*conn_, net::MutableBytes(m.data(), meta));
      if (!r) co_return Fail(r.error());
      id_[0] = m[0];
      id_[1] = m[1];
      const std::byte status = m[2];
      // The server's end of the stream; data it carries comes first.
      if (status == kStatusEnd) ended_ = true;
      if ((m[3] & kOptionData) == std::byte{0}) continue;
      r = co_await net::ReadFull(*conn_, len);
      if (!r) co_return Fail(r.error());
      const size_t n = size_t(len[0]) << 8 | size_t(len[1]);
      if (status == kStatusKeepAlive) {
        // A keep-alive's data is for nobody: skipped, so the next frame
        // starts where it should.
        std::array<std::byte, 2048> sink;
        for (size_t left = n; left > 0;) {
          const size_t k = std::min(left, sink.size());
          r = co_await net::ReadFull(*conn_, net::MutableBytes(sink.data(), k));
          if (!r) co_return Fail(r.error());
          left -= k;
        }
        continue;
      }
      remain_ = n;
    }
    // Asks for no more than the frame still holds, or the next frame's header would reach the
    // caller as data.
    auto r = co_await conn_->Read(b.first(std::min(b.size(), remain_)));
    if (!r) co_return Fail(r.error());
    remain_ -= *r;
    co_return *r;
  }

 private:
  static constexpr std::byte kStatusEnd{0x03}, kStatusKeepAlive{0x04}, kOptionData{0x01};

  std::vector<std::byte> pending_;
  std::byte id_[2] = {};
  size_t remain_ = 0;
  bool ended_ = false;
};

}  // namespace

net::ConnPtr NewMux(net::ConnPtr conn) { return std::make_shared<Mux>(std::move(conn)); }

Task<Result<net::ConnPtr>> NewV2rayObfs(task::Context ctx, net::ConnPtr conn, Option o) {
  vmess::WebsocketConfig cfg;
  cfg.Host = o.Host;
  cfg.Port = o.Port;
  cfg.Path = o.Path;
  std::string host_header;
  for (const auto& [k, v] : o.Headers) {
    auto name = Canonical(k);
    if (name == "Host") host_header = v;
    cfg.Headers.Add(std::move(name), v);
  }
  cfg.V2rayHttpUpgrade = o.V2rayHttpUpgrade;
  cfg.V2rayHttpUpgradeFastOpen = o.V2rayHttpUpgradeFastOpen;
  if (o.TLS) {
    cfg.TLS = true;
    // A copy, since the server name and protocol list are set below and the caller's config may be
    // shared.
    cfg.TLSConfig = o.TLSConfig ? std::make_shared<tls::Config>(*o.TLSConfig) : std::make_shared<tls::Config>();
    cfg.TLSConfig->ServerName = host_header.empty() ? o.Host : host_header;
    cfg.TLSConfig->NextProtos = {"http/1.1"};
    cfg.ECHConfig = o.ECHConfig;
  }
  auto ws = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), std::move(cfg));
  if (!ws) co_return Fail(ws.error());
  if (!o.Mux) co_return std::move(*ws);
  co_return NewMux(std::move(*ws));
}

}  // namespace nimbra::v2rayplugin

#include "transport/gost/websocket.h"

#include "common/net/wrapper.h"
#include "transport/mux/session.h"
#include "transport/v2ray-plugin/v2rayplugin.h"

namespace nimbra::gost {

namespace {

// The one stream of a session: closing it ends the session, and with it
// the WebSocket connection beneath.
class MuxConn final : public net::WrapperConn {
 public:
  MuxConn(mux::StreamPtr s, std::shared_ptr<mux::Session> session)
      : WrapperConn(std::move(s)), session_(std::move(session)) {}
  ~MuxConn() override { (void)Close(); }
  Result<> Close() override {
    auto r = conn_->Close();
    if (session_) session_->Close();
    session_.reset();
    return r;
  }

 private:
  std::shared_ptr<mux::Session> session_;
};

}  // namespace

Task<Result<net::ConnPtr>> NewGostWebsocket(task::Context ctx, net::ConnPtr conn, Option o) {
  // The same WebSocket client as v2ray-plugin, without its Mux.Cool frame.
  v2rayplugin::Option w;
  w.Host = o.Host;
  w.Port = o.Port;
  w.Path = o.Path;
  w.Headers = o.Headers;
  w.TLS = o.TLS;
  w.TLSConfig = o.TLSConfig;
  w.ECHConfig = o.ECHConfig;
  auto ws = co_await v2rayplugin::NewV2rayObfs(ctx, std::move(conn), std::move(w));
  if (!ws || !o.Mux) co_return ws;
  mux::SessionConfig cfg;
  cfg.framing = mux::Framing::kSmuxV1;
  cfg.client = true;
  cfg.max_frame = 32768;
  cfg.session_buffer = 4194304;
  cfg.stream_window = 65536;
  auto session = mux::Session::New(*ws, cfg);
  auto stream = session->Open();
  if (!stream) {
    session->Close();
    co_return Fail(stream.error());
  }
  co_return net::ConnPtr(std::make_shared<MuxConn>(std::move(*stream), std::move(session)));
}

}  // namespace nimbra::gost

/*
 * Hands the options to the v2ray-plugin WebSocket client and, when Mux is set, wraps the
 * connection it returns in a single smux stream.
 */
#include "transport/gost/websocket.h"

#include "transport/gost/relay.h"
#include "transport/v2ray-plugin/v2rayplugin.h"

namespace nimbra::gost {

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
  // A failed set-up leaves here with its own error, so *ws below holds a connection.
  if (!ws || !o.Mux) co_return ws;
  auto stream = NewSmuxStream(std::move(*ws));
  co_return stream;
}

}  // namespace nimbra::gost

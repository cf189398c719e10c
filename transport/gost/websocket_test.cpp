/*
 * Sends data through the gost WebSocket client to an echo server in the same process and expects
 * it back unchanged. The server runs as a spawned task on the same executor, since the client's
 * handshake needs it to answer meanwhile.
 */
#include "transport/gost/websocket.h"

#include <gtest/gtest.h>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "transport/mux/session.h"
#include "transport/vmess/websocket.h"

namespace nimbra::gost {
namespace {

using net::testing::ReadText;
using net::testing::TcpPair;

// The server side as a gost server runs it: the WebSocket upgrade on the
// path, then (with mux) an smux session whose first stream is the tunnel.
TEST(GostWebsocket, CarriesTheStreamWithAndWithoutMux) {
  for (bool mux : {false, true}) {
    task::RunSyncVoid([mux]() -> Task<void> {
      auto [client, server] = co_await TcpPair();
      auto ex = co_await asio::this_coro::executor;
      // The connection and flag are parameters, not captures: a coroutine keeps its parameters in
      // its own frame, while the lambda object is gone once this statement ends.
      task::Spawn(ex, [](net::ConnPtr s, bool mux) -> Task<void> {
        auto ws = co_await vmess::ServeWebsocket(s, "/ws");
        if (!ws) co_return;
        // The echo loop uses tunnel alone, so it is the same code for both runs.
        net::ConnPtr tunnel = *ws;
        std::shared_ptr<mux::Session> session;
        if (mux) {
          mux::SessionConfig cfg;
          cfg.client = false;
          session = mux::Session::New(*ws, cfg);
          auto st = co_await session->Accept();
          if (!st) co_return;
          tunnel = *st;
        }
        std::vector<std::byte> buf(4096);
        for (;;) {
          auto n = co_await tunnel->Read(buf);
          if (!n || !co_await tunnel->Write(net::ConstBytes(buf.data(), *n))) break;
        }
        if (session) session->Close();
      }(server, mux), "gost test server");
      Option o;
      o.Host = "ws.example";
      o.Path = "/ws";
      o.Headers = {{"x-test", "1"}};
      o.Mux = mux;
      auto c = co_await NewGostWebsocket(task::Context::Background(), client, o);
      NIMBRA_CO_ASSERT(c.has_value());
      // More than the client's 32768-byte frame limit, so with mux it takes at least four frames
      // and their order is tested too.
      std::string big(100000, 'g');
      auto w = co_await (*c)->Write(net::AsBytes(big));
      NIMBRA_CO_ASSERT(w.has_value());
      EXPECT_EQ(*w, big.size());
      EXPECT_EQ(co_await ReadText(**c, big.size()), big) << "mux " << mux;
      (void)(*c)->Close();
    });
  }
}

}  // namespace
}  // namespace nimbra::gost

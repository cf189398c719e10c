// The Sudoku HTTP tunnel server over an in-memory stream: the first-bytes
// test, the bounded head reader, the token check, the session, push, pull,
// one-shot and WebSocket handlers; with flag 6 instead the authorize answer
// parser, the token reader and the early-handshake payload reader.
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/sudoku/sudoku.h"
#include "transport/sudoku/tunnel/tunnel.h"

namespace nimbra::fuzz {

namespace {

const sudoku::ProtocolConfig& EarlyConfig() {
  static const auto c = [] {
    sudoku::ProtocolConfig c;
    c.Key = "fuzz";
    c.Table = sudoku::NewServerTablesWithCustomPatterns(sudoku::ServerAEADSeed(c.Key), "prefer_entropy", "", {})
                  ->front();
    return c;
  }();
  return c;
}

Task<void> Serve(std::shared_ptr<MemConn> conn, const Input& in) {
  static const char* const kModes[] = {"stream", "poll", "ws", "auto"};
  sudoku::tunnel::ServerSettings st;
  st.mode = kModes[(in.flags >> 3) & 3];
  st.path_root = in.Flag(5) ? "edge" : "";
  st.auth_key = in.Flag(7) ? "" : "fuzz";
  st.pass_through_on_reject = in.Flag(5);
  st.early = sudoku::NewServerEarlyHandshake(EarlyConfig());
  auto s = sudoku::tunnel::Server::New(std::move(st));
  auto r = co_await s->HandleConn(conn);
  if (r.outcome == sudoku::tunnel::Outcome::kPassOn) {
    Check(r.conn != nullptr, "sudoku tunnel: pass-on without a connection");
    std::byte buf[512];
    size_t replayed = 0;
    for (int i = 0; i < 128; ++i) {
      auto n = co_await r.conn->Read(buf);
      if (!n) break;
      replayed += *n;
    }
    // Everything read is handed on, and nothing more than the input.
    Check(replayed <= in.rest.size(), "sudoku tunnel: replayed more than was sent");
  } else if (r.outcome == sudoku::tunnel::Outcome::kTunnel) {
    Check(r.conn != nullptr, "sudoku tunnel: a tunnel without a stream");
    // No client follows the session up; closing the server must end the
    // tunnel at once rather than after the session's idle time.
    s->Close();
    std::byte buf[512];
    (void)co_await r.conn->Read(buf);
    (void)r.conn->Close();
  }
  s->Close();
}

Task<void> Readers(const Input& in) {
  auto a = sudoku::tunnel::ParseAuthorizeResponse(in.rest);
  if (a) Check(!a->token.empty(), "sudoku tunnel: an empty session token accepted");
  auto auth = sudoku::tunnel::Auth::New("fuzz");
  (void)auth->Verify(in.rest, "stream", "GET", "/session", 1700000000);
  (void)sudoku::tunnel::SplitTarget(in.rest);
  sudoku::tunnel::Bytes payload(in.rest.begin(), in.rest.end());
  auto prepare = sudoku::NewServerEarlyHandshake(EarlyConfig());
  (void)co_await prepare(std::move(payload));
}

}  // namespace

int SudokuTunnelServer(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  task::RunSyncVoid([&]() -> Task<void> {
    if (in.Flag(6)) {
      co_await Readers(in);
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    co_await Serve(conn, in);
  });
  return 0;
}

}  // namespace nimbra::fuzz

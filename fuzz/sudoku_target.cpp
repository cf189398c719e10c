// The Sudoku readers over an in-memory stream: the server handshake (the
// disguise header, the table probe over several tables, the clue-set
// decoder, records, kip messages), the multiplexer's server session, and
// UDP frames.
#include "common/task/spawn.h"
#include "fuzz/fuzz_conn.h"
#include "fuzz/targets.h"
#include "transport/sudoku/multiplex.h"
#include "transport/sudoku/sudoku.h"

namespace nimbra::fuzz {

namespace {

// Both configurations are built on the first call and kept for the life of the process, so later
// inputs skip the table setup and the returned reference stays valid while a coroutine is
// suspended.
const sudoku::ProtocolConfig& Config(bool many) {
  static const auto make = [](bool m) {
    sudoku::ProtocolConfig c;
    c.Key = "fuzz";
    c.EnablePureDownlink = !m;
    const auto seed = sudoku::ServerAEADSeed(c.Key);
    auto tables = m ? *sudoku::NewServerTablesWithCustomPatterns(seed, "prefer_entropy", "", {"xppvvvvx", "vvvvxxpp"})
                    : *sudoku::NewServerTablesWithCustomPatterns(seed, "up_ascii_down_entropy", "", {});
    // The number of tables returned decides the field, not the flag: a lone table goes in Table,
    // otherwise the whole set goes in Tables.
    if (tables.size() == 1)
      c.Table = tables.front();
    else
      c.Tables = tables;
    return c;
  };
  static const sudoku::ProtocolConfig one = make(false), several = make(true);
  return many ? several : one;
}

Task<void> Handshake(std::shared_ptr<MemConn> conn, bool many) {
  auto r = co_await sudoku::ServerHandshake(conn, Config(many));
  if (!r) {
    // A failed handshake hands back the bytes it recorded, which can't outnumber those taken from
    // the connection.
    Check(r.error().recorded.size() <= conn->Consumed(), "sudoku: recorded more than was read");
    co_return;
  }
  (void)co_await sudoku::ReadServerSession(*r->conn);
}

Task<void> Mux(std::shared_ptr<MemConn> conn) {
  auto s = sudoku::multiplex::Session::New(conn, false);
  // Eight streams at most, each read once, so an input that opens many can't stretch the run.
  for (int i = 0; i < 8; ++i) {
    auto a = co_await s->Accept();
    if (!a) break;
    (void)sudoku::DecodeAddress(a->payload);
    std::byte buf[512];
    auto r = co_await a->stream->Read(buf);
    if (r) Check(*r <= sizeof buf, "sudoku mux: read past the buffer");
    (void)a->stream->Close();
  }
  s->Close();
}

Task<void> Datagrams(std::shared_ptr<MemConn> conn) {
  sudoku::UoTPacketConn pc(conn);
  for (int i = 0; i < 64; ++i) {
    std::byte buf[300];
    auto r = co_await pc.ReadFrom(buf);
    if (!r) {
      // A datagram over 300 bytes costs one of the 64 rounds and reading goes on; any other error
      // ends the loop. The match is on the message text, so rewording that error would stop the
      // loop at the first oversized datagram.
      if (r.error().Message() == "short buffer") continue;
      break;
    }
    Check(r->n <= sizeof buf, "sudoku uot: datagram larger than the buffer");
  }
}

}  // namespace

int SudokuReaders(const uint8_t* data, size_t size) {
  auto in = Input::From(data, size);
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<MemConn>(ex, in.rest, in.Chunk());
    // Flag 5 is tested first and wins when flag 6 is set too; flag 3 counts only for the
    // handshake, where it picks the several-table configuration.
    if (in.Flag(5))
      co_await Mux(conn);
    else if (in.Flag(6))
      co_await Datagrams(conn);
    else
      co_await Handshake(conn, in.Flag(3));
  });
  return 0;
}

}  // namespace nimbra::fuzz

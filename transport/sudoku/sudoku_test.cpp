/*
 * Exercises the Sudoku protocol from the bottom up: clue tables and layouts, the stream coding on
 * the wire, addresses, replay guard and key seeds, then whole handshakes, the stream multiplexer
 * and the HTTP disguise. The lower tests call functions directly and compare exact bytes, digests
 * or error texts, since two peers must agree on them. The upper tests join two connection ends
 * inside one coroutine run; a side that must progress at the same time is spawned, and its outcome
 * is gathered into a string or struct that the test checks after the run. Small shared helpers
 * build configurations, frames and reads, and turn failures into text so that one comparison
 * covers success and error alike.
 */
#include "transport/sudoku/sudoku.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "common/net/test_util.h"
#include "common/task/spawn.h"
#include "common/net/deadline/pipe.h"
#include "transport/sudoku/obfs/conn.h"

namespace nimbra::sudoku {
namespace {

using net::testing::TcpPair;

// Properties of the tables that follow from the grid construction alone.
TEST(SudokuTable, GridsAndEncodings) {
  const auto& grids = obfs::AllGrids();
  ASSERT_EQ(grids.size(), 288u);
  // Read row by row, the first grid is 1234 3412 2143 4321, the smallest valid one, and the last
  // is 4321 2143 3412 1234, the largest. Checking both ends catches a change in enumeration order
  // that the count of 288 would miss.
  EXPECT_EQ(grids.front(), (obfs::Grid{1, 2, 3, 4, 3, 4, 1, 2, 2, 1, 4, 3, 4, 3, 2, 1}));
  EXPECT_EQ(grids.back(), (obfs::Grid{4, 3, 2, 1, 2, 1, 4, 3, 3, 4, 1, 2, 1, 2, 3, 4}));
  for (const char* type : {"prefer_entropy", "prefer_ascii"}) {
    auto t = obfs::NewTableWithCustom("key", type, "");
    ASSERT_TRUE(t.has_value());
    std::set<uint8_t> values;
    for (int b = 0; b < 256; ++b) {
      const auto list = (*t)->Encodings(uint8_t(b));
      EXPECT_TRUE(list.size() == 12 || list.size() == 128) << list.size();
      for (const auto& e : list) {
        // Two different shuffles of the same four clues must give the byte back, because the clues
        // carry no position of their own on the wire.
        EXPECT_EQ((*t)->Decode(e[3], e[1], e[0], e[2]), b);
        EXPECT_EQ((*t)->Decode(e[2], e[0], e[3], e[1]), b);
        // A clue byte missing from hintTable could not be told from padding by a reader, so each
        // byte used in an encoding must be marked there.
        for (auto x : e) EXPECT_TRUE((*t)->layout->hintTable[x]);
      }
    }
    // A table with one mode for both directions is its own opposite: the very same object, not an
    // equal copy, hence the comparison of addresses.
    EXPECT_EQ(&(*t)->Opposite(), t->get());
  }
  auto a = obfs::NewTableWithCustom("key", "prefer_entropy", "");
  auto b = obfs::NewTableWithCustom("key", "prefer_entropy", "");
  // Client and server build their tables separately from the key, so two builds must agree in the
  // order of the encodings as well as in their content.
  for (int x = 0; x < 256; ++x) {
    const auto ea = (*a)->Encodings(uint8_t(x)), eb = (*b)->Encodings(uint8_t(x));
    EXPECT_TRUE(std::equal(ea.begin(), ea.end(), eb.begin(), eb.end()));
  }
  EXPECT_EQ((*a)->hint, (*b)->hint);
  // With different modes per direction there are two linked tables. Taking the opposite twice
  // leads back to the first, and both carry one hint, so a single value identifies the pair.
  auto split = obfs::NewTableWithCustom("key", "up_entropy_down_ascii", "");
  ASSERT_TRUE(split.has_value());
  EXPECT_NE(&(*split)->Opposite(), split->get());
  EXPECT_EQ(&(*split)->Opposite().Opposite(), split->get());
  EXPECT_EQ((*split)->Opposite().hint, (*split)->hint);
  EXPECT_TRUE((*split)->Opposite().IsASCII);
}

// Gives 64 lower-case digits for the 32-byte digest, the form in which the expected digests are
// written, so results compare as plain strings.
std::string Sha256Hex(std::string_view b) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(b.data(), b.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// Hashes the encodings in byte order and, within a byte, in list order. A reordered list therefore
// changes the digest even when the same clue sets are present, which matters because a random draw
// picks by position.
std::string EncodeTableDigest(const obfs::Table& t) {
  std::string all;
  for (int b = 0; b < 256; ++b)
    for (const auto& e : t.Encodings(uint8_t(b))) all.append(reinterpret_cast<const char*>(e.data()), e.size());
  return Sha256Hex(all);
}

// Peers built on the reference generator must get the very same tables. The
// expected lines come from testdata/tables (run against the installed Go when
// SUDOKU_TABLES names its fresh output, else the committed copy).
TEST(SudokuTable, MatchesReferenceGenerator) {
  const char* env = std::getenv("SUDOKU_TABLES");
  const std::string path = env ? env : NIMBRA_SUDOKU_TESTDATA "/tables.txt";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  int cases = 0;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      // On the last field tab is npos, so the count is far too large and substr cuts it to the
      // rest of the line. Empty fields are kept: two tabs in a row give an empty pattern and the
      // line still has six fields.
      f.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    // The columns are key, table type, custom pattern, hint as eight hexadecimal digits, the
    // digest of the table and the digest of its opposite.
    ASSERT_EQ(f.size(), 6u) << line;
    SCOPED_TRACE(line);
    auto t = obfs::NewTableWithCustom(f[0], f[1], f[2]);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(fmt::format("{:08x}", (*t)->hint), f[3]);
    EXPECT_EQ(EncodeTableDigest(**t), f[4]);
    EXPECT_EQ(EncodeTableDigest((*t)->Opposite()), f[5]);
    ++cases;
  }
  // An empty or cut-off file would run the loop too few times and otherwise pass, so a minimum
  // number of cases is demanded.
  EXPECT_GE(cases, 6);
}

// The reader accepts exactly the clue sets the encoder uses, each for its
// own byte and in any order, and nothing else: every multiset of four of the
// layout's clue bytes (and hint bytes that are no clue) against the list of
// every byte's encodings.
TEST(SudokuTable, DecodesExactlyTheEncodedClueSets) {
  struct Case {
    const char* type;
    const char* pattern;
    std::vector<uint8_t> strays;  // hint bytes that encode no clue
  };
  const Case cases[] = {{"prefer_entropy", "", {}},
                        {"prefer_ascii", "", {0x7F, 0xC0, 0xFE}},
                        {"prefer_entropy", "vvpxxpvv", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.pattern));
    auto made = obfs::NewTableWithCustom("decode key", c.type, c.pattern);
    ASSERT_TRUE(made.has_value());
    const obfs::Table& t = **made;
    // Keys are the four clue bytes in ascending order, which makes lookup independent of the order
    // in which an encoding lists them.
    std::map<std::array<uint8_t, 4>, int> want;
    for (int b = 0; b < 256; ++b)
      for (auto e : t.Encodings(uint8_t(b))) {
        std::sort(e.begin(), e.end());
        // emplace reports false when the sorted set is already present, so this proves that no two
        // encodings share a clue set and that decoding can be unambiguous.
        ASSERT_TRUE(want.emplace(e, b).second) << "a clue set of two bytes";
      }
    // The alphabet is the 64 clue bytes plus the strays: 64 values for the entropy layouts and 67
    // for the ASCII one. It is sorted so that the loops below yield keys in the order the map
    // uses.
    std::vector<uint8_t> bytes(c.strays);
    for (int g = 0; g < 64; ++g) bytes.push_back(t.layout->encodeGroup[g]);
    std::sort(bytes.begin(), bytes.end());
    for (auto s : c.strays) EXPECT_EQ(t.ClueOf(s), obfs::Table::kNoClue);
    size_t accepted = 0, wrong = 0;
    const size_t n = bytes.size();
    // Each inner index starts at the outer one, so repeated bytes are included and every multiset
    // comes up once: 766480 of them for 64 values and 916895 for 67.
    for (size_t i = 0; i < n; ++i)
      for (size_t j = i; j < n; ++j)
        for (size_t k = j; k < n; ++k)
          for (size_t l = k; l < n; ++l) {
            const std::array<uint8_t, 4> key{bytes[i], bytes[j], bytes[k], bytes[l]};
            const auto it = want.find(key);
            const int expect = it == want.end() ? -1 : it->second;
            // The bytes are passed in a scrambled order on purpose, since Decode must not depend
            // on receiving them sorted.
            const int got = t.Decode(key[2], key[0], key[3], key[1]);
            // Mismatches are counted and checked once after the loops; an assertion per step would
            // run several hundred thousand times.
            wrong += got != expect;
            accepted += got >= 0;
          }
    EXPECT_EQ(wrong, 0u);
    // With no mismatch, an equal count shows that the loops reached each expected clue set, so the
    // check above was not passed by leaving some out.
    EXPECT_EQ(accepted, want.size());
  }
}

TEST(SudokuTable, ModesAndPatterns) {
  struct Case {
    const char* in;
    const char* want;  // empty: error
  };
  // Equal halves collapse to the single-mode name, letter case is ignored, and an empty half after
  // "down_" counts as entropy. Leaving out the down half altogether is an error, while an entirely
  // empty mode falls back to entropy.
  const Case cases[] = {{"up_ascii_down_ascii", "prefer_ascii"}, {"UP_Entropy_DOWN_", "prefer_entropy"},
                        {"up_entropy_down_ascii", "up_entropy_down_ascii"}, {"up_ascii", ""},
                        {"up_ascii_down_x", ""}, {"", "prefer_entropy"}};
  for (const auto& c : cases) {
    auto r = obfs::NormalizeASCIIMode(c.in);
    if (*c.want) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().Message(), fmt::format("invalid ascii mode: {}", c.in));
    }
  }
  auto l = obfs::ResolveLayout("entropy", " x p p v v v v x ");
  ASSERT_TRUE(l.has_value());
  // Spaces in the pattern are ignored, leaving xppvvvvx from the high bit down. The x bits are
  // 0x81 and are set in group 0; group 63 also sets the p bits 0x60 and the v bits 0x1E, which
  // gives 0xFF.
  EXPECT_EQ((*l)->encodeGroup[0], 0x81);
  EXPECT_EQ((*l)->encodeGroup[63], 0xFF);
  EXPECT_EQ((*l)->paddingPool.size(), 44u);
  // 0x1F has the low x bit but not the high one, so it cannot equal a clue byte of this layout,
  // where both x bits are set.
  EXPECT_EQ((*l)->padMarker, 0x1F);
  EXPECT_EQ(obfs::ResolveLayout("", "xppvvvv").error().Message(), "custom table must have 8 symbols, got 7");
  EXPECT_EQ(obfs::ResolveLayout("", "xppvvvvy").error().Message(), "invalid char 'y' in custom table");
  EXPECT_EQ(obfs::ResolveLayout("", "xxxpvvvv").error().Message(), "custom table must contain exactly 2 x, 2 p, 4 v");
  // A pattern is ignored by an ASCII table, fingerprint included.
  EXPECT_EQ((*obfs::NewTableWithCustom("k", "prefer_ascii", "xppvvvvx"))->hint,
            (*obfs::NewTableWithCustom("k", "prefer_ascii", ""))->hint);
  auto server = NewServerTablesWithCustomPatterns("k", "prefer_entropy", "", {"xppvvvvx", "vvvvxxpp"});
  auto client = NewTablesWithCustomPatterns("k", "prefer_entropy", "", {"xppvvvvx", "vvvvxxpp"});
  ASSERT_TRUE(server && client);
  // Two patterns give the client two tables, one for each, while the server list holds one more
  // than that.
  EXPECT_EQ(server->size(), 3u);
  EXPECT_EQ(client->size(), 2u);
}

TEST(SudokuTable, PaddingThreshold) {
  obfs::Rand r(1);
  // A maximum below the minimum is raised to it, so the result is exactly 30 percent of 2^32: 30 *
  // 2^31 / 50 = 1288490188, rounded down.
  EXPECT_EQ(obfs::PickPaddingThreshold(r, 30, 10), (uint64_t(30) << 31) / 50);
  EXPECT_EQ(obfs::PickPaddingThreshold(r, -5, 0), 0u);
  // Percentages are capped at 100. The result 2^32 does not fit in 32 bits, which is why the
  // threshold is 64 bits wide: it lies above every 32-bit draw, whereas 0 above lies below none.
  EXPECT_EQ(obfs::PickPaddingThreshold(r, 100, 300), uint64_t(1) << 32);
}

// Returns exactly n bytes, or the failure as text starting with "error: ", so a caller checks
// content and success in one comparison. It waits until all n bytes are there or the stream fails.
Task<std::string> ReadN(net::Conn& c, size_t n) {
  std::string s(n, '\0');
  auto r = co_await net::ReadFull(c, net::MutableBytes(reinterpret_cast<std::byte*>(s.data()), n));
  if (!r) co_return "error: " + r.error().Message();
  co_return s;
}

// Both codings round-trip whatever the padding, read back one byte at a time.
TEST(SudokuConn, PureAndPackedRoundTrip) {
  // The two directions use different layouts, so the packed half below has to be built on
  // Opposite(); a mix-up of the two tables would fail to decode.
  auto t = *obfs::NewTableWithCustom("k", "up_ascii_down_entropy", "");
  for (int pad : {0, 30, 100}) {
    task::RunSyncVoid([&]() -> Task<void> {
      auto [c, s] = co_await TcpPair();
      std::string msg;
      // The factor 7 is odd, so any 256 consecutive values of i cover all byte values, and the
      // 1000-byte message includes each of them several times.
      for (int i = 0; i < 1000; ++i) msg.push_back(char(i * 7));
      // Only the writer pads. The reader is given zero padding to show that it needs no knowledge
      // of the sender's rate.
      obfs::Conn wc(c, *t, pad, pad, false);
      obfs::Conn rc(s, *t, 0, 0, true);
      NIMBRA_CO_ASSERT(co_await wc.Write(net::AsBytes(msg)));
      EXPECT_EQ(co_await ReadN(rc, msg.size()), msg);
      obfs::PackedConn pw(s, t->Opposite(), pad, pad);
      obfs::PackedConn pr(c, t->Opposite(), 0, 0);
      // Short and uneven lengths make the packed coding finish a write whose bits do not fill its
      // units. The stream has no message borders, so the reader sees the 1 + 2 + 3 + 20 + 1000 =
      // 1026 bytes joined.
      for (size_t n : {1u, 2u, 3u, 20u, 1000u}) {
        NIMBRA_CO_ASSERT(co_await pw.Write(net::AsBytes(std::string_view(msg).substr(0, n))));
      }
      std::string want = msg.substr(0, 1) + msg.substr(0, 2) + msg.substr(0, 3) + msg.substr(0, 20) + msg;
      EXPECT_EQ(co_await ReadN(pr, want.size()), want);
    });
  }
}

TEST(SudokuConn, OneByteWireSizes) {
  auto t = *obfs::NewTableWithCustom("k", "prefer_entropy", "");
  task::RunSyncVoid([&]() -> Task<void> {
    auto [c, s] = co_await TcpPair();
    obfs::Conn a(c, *t, 0, 0, false), b(c, *t, 100, 100, false);
    NIMBRA_CO_ASSERT(co_await a.Write(net::AsBytes("x")));
    NIMBRA_CO_ASSERT(co_await b.Write(net::AsBytes("y")));
    // Without padding a byte costs its four clues; at 100 percent ten padding bytes are added. The
    // connection stays open, so a shorter encoding would leave this read waiting instead of
    // returning early.
    EXPECT_EQ((co_await ReadN(*s, 14)).size(), 14u);  // 4 + 10
  });
}

// The clue-set coding for a given table and draw sequence never changes:
// peers of older releases read it, and a faster encoder must put the very
// same bytes on the wire. The digests were taken from the first encoder.
TEST(SudokuConn, EncodedWireIsPinned) {
  struct Case {
    const char* type;
    const char* pattern;
    int pad_min, pad_max;
    const char* digest;
  };
  const Case cases[] = {
      {"prefer_entropy", "", 0, 0,
         "34730ec72089604ed4445a111052771c22f213574ed9eaac4f9a3655e394c95c"},
      {"prefer_entropy", "", 10, 30,
         "c8cc24b531fc1e2f8968b7db6cd63bb2d646c8e14174039b0f838643df5f0ca3"},
      {"prefer_entropy", "", 100, 100,
         "c8f33fd91e7d5ecc5eb50e340f6206efb2b438e45c2f6d48e778e45ee7606366"},
      {"prefer_ascii", "", 0, 0,
         "2add384228397d980de62d5f09150a28e14b54e085d18b01e105b9b7ed6310d5"},
      {"prefer_ascii", "", 10, 30,
         "541e76198121597189d422d92b76dad0cfb4ff7d0d6d100afec46649ec94ae2f"},
      {"prefer_entropy", "xppvvvvx", 10, 30,
         "b039524f78f32dbfcb2dd2dc839b049b45b507a7d0d3b93e16a7da5ecd906400"},
      {"prefer_entropy", "vvpxxpvv", 50, 100,
         "922dd2219f48c8f902e5b809cb80f10ccf8829c74f9cdc846b41c7a5408f473f"},
  };
  std::vector<uint8_t> payload(5000);
  // The shifted term changes the sequence every 256 bytes, so the payload does not simply repeat
  // with that period.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 131 + (i >> 8));
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}-{}", c.type, c.pattern, c.pad_min, c.pad_max));
    auto t = obfs::NewTableWithCustom("pinned key", c.type, c.pattern);
    ASSERT_TRUE(t.has_value());
    obfs::Rand rng(0x5EED);
    // The threshold is taken from the same generator that then drives the encoder, so the fixed
    // seed and the order of these calls are both part of what the digests pin.
    const uint64_t threshold = obfs::PickPaddingThreshold(rng, c.pad_min, c.pad_max);
    // Writes of several sizes into one buffer, as a connection appends them.
    std::vector<uint8_t> wire;
    size_t off = 0;
    // The sizes add up to the 5000 bytes of the payload (1 + 2 + 3 + 17 + 977 + 4000), and off
    // walks through it without gaps.
    for (size_t n : {1u, 2u, 3u, 17u, 977u, 4000u}) {
      obfs::EncodeSudokuPayload(wire, **t, rng, threshold,
                                net::ConstBytes(reinterpret_cast<const std::byte*>(payload.data() + off), n));
      off += n;
    }
    EXPECT_EQ(Sha256Hex(std::string_view(reinterpret_cast<const char*>(wire.data()), wire.size())), c.digest);
  }
}

// Draws produced ahead are the draws Uint32() gives, and handing the
// generator back leaves it where those calls would have, from either half
// of a step and across the buffer's moves.
TEST(SudokuConn, DrawsAheadAreThePlainDraws) {
  for (uint64_t seed : {1ull, 0x5EEDull}) {
    for (int held : {0, 1}) {
      for (size_t n : {0u, 1u, 2u, 3u, 255u, 1001u, 5000u}) {
        SCOPED_TRACE(fmt::format("seed {} held {} taken {}", seed, held, n));
        obfs::Rand a(seed), b(seed);
        // One 32-bit draw leaves both generators in the middle of a 64-bit step, so the draws
        // ahead have to begin with the half that is left over.
        for (int i = 0; i < held; ++i) EXPECT_EQ(a.Uint32(), b.Uint32());
        obfs::Rand::Ahead ahead(a);
        size_t mismatched = 0;
        for (size_t i = 0; i < n; ++i) {
          // Refills run only while ten more draws still fit, because five steps of two draws each
          // may be added. Producing more than is taken leaves unused draws for Commit to give
          // back.
          if (ahead.Waiting() < obfs::Rand::Ahead::kMaxWaiting - 10) ahead.Produce(5);
          ahead.Ensure(1);
          mismatched += ahead.Take() != b.Uint32();
        }
        EXPECT_EQ(mismatched, 0u);
        ahead.Commit();
        // A 32-bit draw followed by a 64-bit one checks the position within a step as well as the
        // step itself; a generator handed back half a step off would differ here.
        EXPECT_EQ(a.Uint32(), b.Uint32());
        EXPECT_EQ(a.Uint64(), b.Uint64());
      }
    }
  }
}

// Writes wire in slices of `slice` bytes (0: at once) through one pipe end,
// so each read of the other end gets at most one slice, then closes it.
Task<void> WriteInSlices(net::ConnPtr c, std::vector<uint8_t> wire, size_t slice) {
  // A slice of 0 means the whole wire in one write; an empty wire would make the step 0 too, but
  // then the loop does not run. The connection and the wire are parameters by value because the
  // coroutine is spawned and must own them.
  const size_t step = slice ? slice : wire.size();
  for (size_t off = 0; off < wire.size(); off += step) {
    const auto piece = net::ConstBytes(reinterpret_cast<const std::byte*>(wire.data()) + off,
                                       std::min(step, wire.size() - off));
    // A failed write means the reading end has gone, which one test does on purpose, so the writer
    // just stops.
    if (!co_await c->Write(piece)) break;
  }
  (void)c->Close();
}

// The reader rebuilds the stream however the carrier cuts it (a byte's clues
// split over reads, padding between them) and however little the caller
// takes at a time; a clue set that names no byte breaks the stream for good.
TEST(SudokuConn, ReaderAcrossCutsAndBadClueSets) {
  auto t = *obfs::NewTableWithCustom("cuts", "prefer_entropy", "");
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 37 + (i >> 7));
  const std::string msg(payload.begin(), payload.end());
  struct Case {
    int pad;
    size_t slice, take;  // carrier write size (0: all at once), caller buffer
  };
  // Slices of 1, 3, 5 and 7 bytes do not line up with groups of four clues, so single bytes are
  // split across reads. Small take values make the reader hold decoded bytes over to the next
  // call.
  const Case cases[] = {{0, 1, 1}, {30, 3, 5}, {100, 7, 4096}, {30, 0, 1}, {100, 0, 4096}, {0, 5, 64}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("pad {} slice {} take {}", c.pad, c.slice, c.take));
    // Each case gets its own fixed seed, for example 3005 for slice 3 and take 5, so a failure
    // repeats exactly.
    obfs::Rand rng(c.slice * 1000 + c.take);
    std::vector<uint8_t> wire;
    obfs::EncodeSudokuPayload(wire, *t, rng, obfs::PickPaddingThreshold(rng, c.pad, c.pad), net::AsBytes(msg));
    task::RunSyncVoid([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto [w, raw] = net::deadline::Pipe(ex);
      task::Spawn(ex, WriteInSlices(w, wire, c.slice), "writer");
      obfs::Conn r(raw, *t, 0, 0, false);
      std::string got;
      std::string buf(c.take, '\0');
      for (;;) {
        auto n = co_await r.Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf.data()), buf.size()));
        // The writer closes its end after the last slice, and the failing read is the normal way
        // out. A loop that ends too early shows up in the comparison with msg.
        if (!n) break;
        EXPECT_LE(*n, c.take);
        got.append(buf, 0, *n);
      }
      EXPECT_EQ(got, msg);
    });
  }
  // Good bytes, then the same clue four times, then good bytes again.
  obfs::Rand rng(9);
  std::vector<uint8_t> wire;
  obfs::EncodeSudokuPayload(wire, *t, rng, 0, net::AsBytes(std::string_view("ok")));
  // With threshold 0 there is no padding, so "ok" takes 8 bytes. Used as the slice size below, it
  // delivers "ok" alone in the first write and puts the bad clues at the start of the second.
  const size_t good = wire.size();
  const uint8_t clue = t->Encodings(0)[0][0];
  // No encoding consists of one clue repeated four times, so this set passes as clues but decodes
  // to no byte.
  wire.insert(wire.end(), 4, clue);
  obfs::EncodeSudokuPayload(wire, *t, rng, 0, net::AsBytes(std::string_view("later")));
  task::RunSyncVoid([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto [w, raw] = net::deadline::Pipe(ex);
    task::Spawn(ex, WriteInSlices(w, wire, good), "writer");
    obfs::Conn r(raw, *t, 0, 0, false);
    const std::string miss = "error: " + std::string(obfs::ErrMapMiss.text);
    std::string first = co_await net::testing::ReadOnce(r);
    EXPECT_EQ(first, "ok");
    std::string second = co_await net::testing::ReadOnce(r);
    EXPECT_EQ(second, miss);
    // The rest of the wire is well formed, yet the same error must return: after a bad set the
    // reader has no point from which it could trust the grouping again.
    std::string third = co_await net::testing::ReadOnce(r);
    EXPECT_EQ(third, miss);
    (void)r.Close();  // the writer's rest then fails
  });
}

TEST(SudokuAddress, Forms) {
  struct Case {
    const char* in;
    std::vector<uint8_t> want;
  };
  // The first byte is the type: 1 for IPv4, 3 for a name preceded by its length, 4 for IPv6. The
  // port comes last, high byte first, so 443 is 1, 0xBB. An IPv4-mapped IPv6 address is written as
  // plain IPv4, and a zone such as %eth0 is dropped.
  const Case cases[] = {
      {"1.2.3.4:80", {1, 1, 2, 3, 4, 0, 80}},
      {"[::ffff:1.2.3.4]:80", {1, 1, 2, 3, 4, 0, 80}},
      {"[fe80::1%eth0]:22", {4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22}},
      {"example.com:443", {3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1, 0xBB}},
  };
  for (const auto& c : cases) {
    auto r = EncodeAddress(c.in);
    ASSERT_TRUE(r.has_value()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  // The name length is a single byte, so 255 characters are the longest that can be encoded and
  // 256 must be refused, not cut.
  EXPECT_EQ(EncodeAddress(std::string(256, 'a') + ":1").error().Message(), "domain too long");
  EXPECT_TRUE(EncodeAddress(std::string(255, 'a') + ":1").has_value());
  EXPECT_FALSE(EncodeAddress("a:65536").has_value());
  EXPECT_EQ(*DecodeAddress(*EncodeAddress("[2001:db8::1]:53")), "[2001:db8::1]:53");
  const uint8_t bad[] = {9, 0, 0};
  EXPECT_EQ(DecodeAddress(bad).error().Message(), "unknown address type: 9");
}

TEST(SudokuReplay, OncePerUserWithinWindow) {
  // A guard of its own keeps this test apart from the process-wide one that the handshake tests
  // fill.
  ReplayGuard g;
  auto now = ReplayGuard::Clock::now();
  std::array<uint8_t, 16> n{1};
  EXPECT_TRUE(g.Allow("a", now, n));
  EXPECT_FALSE(g.Allow("a", now + std::chrono::seconds(59), n));
  EXPECT_TRUE(g.Allow("b", now, n));
  // 61 seconds lie outside the 60-second window, so the nonce counts as new, while the attempt at
  // 59 seconds was still refused.
  EXPECT_TRUE(g.Allow("a", now + std::chrono::seconds(61), n));
}

// Over the cap, the oldest nonce makes room, never one that is still fresh.
TEST(SudokuReplay, FullSetEvictsTheOldest) {
  ReplayGuard g;
  const auto t0 = ReplayGuard::Clock::now();
  // The counter is copied into the first four bytes, which gives each i a distinct nonce.
  auto nonce = [](uint32_t i) {
    std::array<uint8_t, 16> n{};
    std::memcpy(n.data(), &i, sizeof i);
    return n;
  };
  const uint32_t n = ReplayGuard::kMaxEntries + 1;
  // 4097 nonces, one millisecond apart, go over the cap of 4096 by one. They span about four
  // seconds, so nothing expires and only the cap can push an entry out, here nonce 0.
  for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(g.Allow("u", t0 + std::chrono::milliseconds(i), nonce(i)));
  const auto later = t0 + std::chrono::milliseconds(n + 1);
  EXPECT_TRUE(g.Allow("u", later, nonce(n)));
  EXPECT_TRUE(g.Allow("u", later, nonce(0)));  // evicted first, so fresh again
  // Covers nonces 4096 down to 4048. The two insertions above pushed out further old entries, but
  // the newest ones must still be remembered, or they could be replayed.
  for (uint32_t i = n - 1; i > n - 50; --i) EXPECT_FALSE(g.Allow("u", later, nonce(i))) << i;
  EXPECT_FALSE(g.Allow("u", later, nonce(n)));
}

TEST(SudokuKeys, BlankKeyIsRefused) {
  ProtocolConfig c;
  auto t = obfs::NewTableWithCustom("k", "prefer_entropy", "");
  ASSERT_TRUE(t.has_value());
  // With a usable table in place the key is the only reason left for Validate to fail, which the
  // exact message confirms.
  c.Table = *t;
  for (const char* key : {"", "   ", " \t "}) {
    c.Key = key;
    ASSERT_FALSE(c.Validate().has_value()) << "[" << key << "]";
    EXPECT_EQ(c.Validate().error().Message(), "key cannot be empty");
  }
  c.Key = " k ";
  EXPECT_TRUE(c.Validate().has_value()) << c.Validate().error().Message();
}

TEST(SudokuKeys, Seeds) {
  EXPECT_EQ(ClientAEADSeed("  pass phrase "), "pass phrase");
  // Although "abcd" is valid hexadecimal, it is far too short for a key and stays the seed as
  // typed. In the pass phrase above only the outer blanks go; the inner one counts.
  EXPECT_EQ(ClientAEADSeed("abcd"), "abcd");
  EXPECT_EQ(UserHashFromKey("   "), (std::array<uint8_t, 8>{}));
  // A private scalar and its public point normalise to one seed.
  std::string priv = "0100000000000000000000000000000000000000000000000000000000000000";
  auto pub = crypto::RecoverPublicKey(priv);
  ASSERT_TRUE(pub.has_value());
  const auto pub_hex = crypto::EncodePoint(*pub);
  EXPECT_EQ(ClientAEADSeed(priv), pub_hex);
  std::string upper = pub_hex;
  // toupper is undefined for negative values, hence the cast to unsigned char. The upper-case form
  // must give the same seed, or two peers that differ only in letter case would derive different
  // keys.
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(ServerAEADSeed(upper), pub_hex);
  // Split key: halves 1 and 0 sum to the same scalar.
  EXPECT_EQ(ClientAEADSeed(priv + std::string(64, '0')), pub_hex);
}

// Server half of an exchange: handshake, session request, five bytes of data, then the answer. The
// outcome is written to got before done is set, so whoever waits for done may read it.
Task<void> Serve(net::ConnPtr s, ProtocolConfig scfg, std::string* got, task::Event done) {
  auto r = co_await ServerHandshake(s, scfg);
  if (!r) {
    *got = "server: " + r.error().err.Message();
  } else {
    auto sess = co_await ReadServerSession(*r->conn);
    // Target and data are joined with a bar, for example "example.com:80|hello". A failed read
    // adds its error text instead and so fails the comparison.
    if (sess) *got = sess->Target + "|" + co_await ReadN(*r->conn, 5);
    (void)co_await r->conn->Write(net::AsBytes("world"));
  }
  done.Set();
}

// The key must be the one the tables were built from. The disguise is off so that tests meet the
// bare handshake, and a list of one goes into Table because the two fields are alternatives. The
// server address only fills the field, as the connections are handed in already open.
ProtocolConfig Config(const std::vector<TablePtr>& tables, bool pure, std::string method = "chacha20-poly1305") {
  ProtocolConfig c;
  c.Key = "secret";
  c.DisableHTTPMask = true;
  c.AEADMethod = std::move(method);
  c.EnablePureDownlink = pure;
  if (tables.size() == 1)
    c.Table = tables[0];
  else
    c.Tables = tables;
  c.ServerAddress = "x:1";
  return c;
}

// Runs both ends over one TCP pair. The server is spawned first because each handshake waits for
// bytes from the other side; running them in sequence would stall.
Task<void> Exchange(ProtocolConfig ccfg, ProtocolConfig scfg, std::string* got) {
  auto pair = co_await TcpPair();
  auto ex = co_await asio::this_coro::executor;
  task::Event done;
  task::Spawn(ex, Serve(pair.second, scfg, got, done), "server");
  auto rc = co_await ClientHandshake(pair.first, ccfg);
  if (!rc) {
    *got = "client: " + rc.error().Message();
    co_return;
  }
  auto target = *EncodeAddress("example.com:80");
  // The open message has to come before the data, since the server reads the session request first
  // and takes what follows as payload.
  auto w = co_await WriteKIPMessage(**rc, kKIPTypeOpenTCP, target);
  auto w2 = co_await (*rc)->Write(net::AsBytes("hello"));
  EXPECT_TRUE(w && w2);
  EXPECT_EQ(co_await ReadN(**rc, 5), "world");
  // The client can be done before the server has finished its last steps, so got is compared only
  // after the server has signalled.
  co_await net::testing::WaitFor(done);
}

TEST(SudokuHandshake, ClientServerExchange) {
  auto one = *NewTablesWithCustomPatterns(ClientAEADSeed("secret"), "up_ascii_down_entropy", "", {});
  auto many = *NewTablesWithCustomPatterns(ClientAEADSeed("secret"), "prefer_entropy", "", {"xppvvvvx", "vvvvxxpp"});
  auto server_many =
      *NewServerTablesWithCustomPatterns(ServerAEADSeed("secret"), "prefer_entropy", "", {"xppvvvvx", "vvvvxxpp"});
  struct Case {
    std::vector<TablePtr> client, server;
    bool pure;
    const char* method;
  };
  // Covers one shared table and a choice among several, where the server must find the one the
  // client picked, combined with both downlink codings and three record methods.
  const Case cases[] = {{one, one, true, "chacha20-poly1305"},
                        {one, one, false, "aes-128-gcm"},
                        {many, server_many, false, "none"},
                        {many, server_many, true, "chacha20-poly1305"}};
  for (const auto& tc : cases) {
    std::string got;
    task::RunSyncVoid([&] { return Exchange(Config(tc.client, tc.pure, tc.method), Config(tc.server, tc.pure, tc.method), &got); });
    EXPECT_EQ(got, "example.com:80|hello") << tc.method;
  }
}

// A peer that is not a Sudoku client: suspicious, with every byte it sent.
TEST(SudokuHandshake, ProberGetsNothingAndBytesAreKept) {
  auto one = *NewTablesWithCustomPatterns(ClientAEADSeed("secret"), "prefer_ascii", "", {});
  task::RunSyncVoid([&]() -> Task<void> {
    auto [c, s] = co_await TcpPair();
    const std::string probe = "GET / HTTP/1.1\r\nHost: example\r\n\r\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    NIMBRA_CO_ASSERT(co_await c->Write(net::AsBytes(probe)));
    (void)c->CloseWrite();
    auto r = co_await ServerHandshake(s, Config(one, true));
    NIMBRA_CO_ASSERT(!r.has_value());
    EXPECT_TRUE(r.error().suspicious);
    // What was read comes back; the rest is still on the stream, in order.
    std::string seen(r.error().recorded.begin(), r.error().recorded.end());
    // The server cannot have read more than was sent. This also keeps the subtraction below from
    // wrapping round, as sizes are unsigned.
    NIMBRA_CO_ASSERT(seen.size() <= probe.size());
    // Whatever the handshake consumed plus what remains on the socket must be the original
    // request, which lets a fallback serve the peer as if nothing had been read. How much was
    // consumed is left open.
    EXPECT_EQ(seen + co_await ReadN(*s, probe.size() - seen.size()), probe);
  });
}

}  // namespace
}  // namespace nimbra::sudoku

namespace nimbra::sudoku {
namespace {

Task<void> WrongKey(std::string* seen, bool* suspicious) {
  auto pair = co_await TcpPair();
  auto ct = *NewTablesWithCustomPatterns(ClientAEADSeed("guess"), "prefer_entropy", "", {});
  auto st = *NewTablesWithCustomPatterns(ServerAEADSeed("secret"), "prefer_entropy", "", {});
  auto ccfg = Config(ct, true);
  ccfg.Key = "guess";
  auto ex = co_await asio::this_coro::executor;
  // The lambda captures nothing and takes its data as parameters, which the coroutine frame keeps.
  // Captures would live in the temporary lambda object, gone once this statement ends while the
  // client still runs. The client's own result does not matter, only what the server sees.
  task::Spawn(ex, [](net::ConnPtr c, ProtocolConfig cfg) -> Task<void> { (void)co_await ClientHandshake(c, cfg); }(pair.first, ccfg), "client");
  auto r = co_await ServerHandshake(pair.second, Config(st, true));
  if (!r) {
    *suspicious = r.error().suspicious;
    *seen = std::string(r.error().recorded.begin(), r.error().recorded.end());
  }
  (void)pair.first->Close();
}

// A client with another key is suspicious and its bytes are kept.
TEST(SudokuHandshake, WrongKeyIsSuspicious) {
  std::string seen;
  bool suspicious = false;
  task::RunSyncVoid([&] { return WrongKey(&seen, &suspicious); });
  EXPECT_TRUE(suspicious);
  EXPECT_FALSE(seen.empty());
}

}  // namespace
}  // namespace nimbra::sudoku

#include "transport/sudoku/multiplex.h"

namespace nimbra::sudoku {
namespace {

namespace mx = multiplex;

// Builds a frame by hand, independent of the session's writer: type, stream id and payload length,
// both numbers in four bytes with the high byte first, then the payload. Stream 7 with "hello"
// gives id 0 0 0 7, length 0 0 0 5 and 14 bytes in all.
std::string Frame(uint8_t type, uint32_t id, std::string_view payload) {
  std::string f(9, '\0');
  f[0] = char(type);
  for (int i = 0; i < 4; ++i) f[1 + i] = char(id >> (24 - 8 * i));
  const uint32_t n = uint32_t(payload.size());
  for (int i = 0; i < 4; ++i) f[5 + i] = char(n >> (24 - 8 * i));
  return f + std::string(payload);
}

struct MuxResult {
  std::string accepted_payload, data, reset_error, after_bad_frame, client_reply;
};

// Plays the peer on a raw socket against a real server session, so the wire format is checked from
// both directions without trusting the client code to match it.
Task<void> MuxScenario(MuxResult* out) {
  auto pair = co_await TcpPair();
  auto server = mx::Session::New(pair.second, false);
  // A peer opens stream 7 with a target, sends data, then resets stream 8
  // with a padded reason.
  std::string wire = Frame(mx::kOpen, 7, "target") + Frame(mx::kData, 7, "hello") + Frame(mx::kOpen, 8, "") +
                     Frame(mx::kReset, 8, " gone\r\n");
  (void)co_await pair.first->Write(net::AsBytes(wire));
  // Streams are accepted in the order of their open frames, so this is stream 7 and the next one
  // is stream 8.
  auto a = co_await server->Accept();
  if (!a) co_return;
  out->accepted_payload.assign(a->payload.begin(), a->payload.end());
  out->data = co_await ReadN(*a->stream, 5);
  auto b = co_await server->Accept();
  if (!b) co_return;
  uint8_t buf[8];
  // Stream 8 received no data before its reset, so the read fails at once with the reason the peer
  // gave. Stream 7 is untouched and is used again below.
  auto r = co_await b->stream->Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf), 8));
  out->reset_error = r ? "" : r.error().Message();
  // Our write on stream 7 goes out as one data frame.
  (void)co_await a->stream->Write(net::AsBytes("back"));
  // Nine header bytes and the four of "back".
  out->client_reply = co_await ReadN(*pair.first, 9 + 4);
  // An unknown frame type ends the session and every stream with it.
  (void)co_await pair.first->Write(net::AsBytes(Frame(5, 7, "")));
  auto after = co_await a->stream->Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf), 8));
  out->after_bad_frame = after ? "" : after.error().Message();
  server->Close();
}

TEST(SudokuMux, FramesFromAPeer) {
  MuxResult r;
  task::RunSyncVoid([&] { return MuxScenario(&r); });
  EXPECT_EQ(r.accepted_payload, "target");
  EXPECT_EQ(r.data, "hello");
  // The reason was sent as " gone" with a line end; the session hands it on without the
  // surrounding blanks.
  EXPECT_EQ(r.reset_error, "gone");
  EXPECT_EQ(r.client_reply, Frame(mx::kData, 7, "back"));
  EXPECT_EQ(r.after_bad_frame, "unknown mux frame type: 5");
}

Task<void> MuxRoundTrip(std::string* out) {
  auto pair = co_await TcpPair();
  auto client = mx::Session::New(pair.first, true);
  auto server = mx::Session::New(pair.second, false);
  std::string big(300000, 'z');
  auto s1 = client->Open(std::vector<uint8_t>{1, 2});
  auto s2 = client->Open(std::vector<uint8_t>{3});
  if (!s1 || !s2) co_return;
  (void)co_await (*s2)->Write(net::AsBytes("two"));
  (void)co_await (*s1)->Write(net::AsBytes(big));
  // Accept follows the order of opening, not of writing: stream 2 was written first, yet stream 1
  // comes out first.
  auto a = co_await server->Accept();
  auto b = co_await server->Accept();
  if (!a || !b) co_return;
  *out = std::to_string(a->stream->Id()) + "," + std::to_string(b->stream->Id()) + ":" +
         std::to_string((co_await ReadN(*a->stream, big.size())) == big) + co_await ReadN(*b->stream, 3);
  (void)(*s1)->Close();
  uint8_t buf[4];
  // Closing the client's stream must end this one with an ordinary end of stream, after the data
  // already read and without disturbing the session.
  auto eof = co_await a->stream->Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf), 4));
  *out += eof ? "" : "|" + eof.error().Message();
  client->Close();
  server->Close();
}

TEST(SudokuMux, ClientServerStreams) {
  std::string got;
  task::RunSyncVoid([&] { return MuxRoundTrip(&got); });
  // The ids, then 1 for the large payload having arrived intact, then the short stream's data and
  // the end of stream.
  EXPECT_EQ(got, "1,2:1two|EOF");
}

// A client that shuts its sending side still gets the whole reply, and each
// side sees end of stream only after the other's close.
Task<void> MuxHalfClose(std::vector<std::string>* out) {
  auto pair = co_await TcpPair();
  auto client = mx::Session::New(pair.first, true);
  auto server = mx::Session::New(pair.second, false);
  auto c = client->Open(std::vector<uint8_t>{1});
  if (!c) co_return;
  (void)co_await (*c)->Write(net::AsBytes("ping"));
  out->push_back((*c)->CloseWrite() ? "shut" : "shut failed");
  auto a = co_await server->Accept();
  if (!a) co_return;
  auto& s = *a->stream;
  out->push_back(co_await ReadN(s, 4));
  uint8_t buf[8];
  // "ping" has been read in full, so only the client's half close remains and the read reports the
  // end. The server's own direction stays open for the reply.
  auto eof = co_await s.Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf), sizeof buf));
  out->push_back(eof ? "data" : eof.error().Message());
  auto w = co_await s.Write(net::AsBytes("pong"));
  out->push_back(w ? "written" : w.error().Message());
  (void)s.CloseWrite();
  out->push_back(co_await ReadN(**c, 4));
  auto end = co_await (*c)->Read(net::MutableBytes(reinterpret_cast<std::byte*>(buf), sizeof buf));
  out->push_back(end ? "data" : end.error().Message());
  // The client shut its sending side earlier, so this write must fail even though it could still
  // read until a moment ago.
  auto late = co_await (*c)->Write(net::AsBytes("x"));
  out->push_back(late ? "late write" : "late write refused");
  client->Close();
  server->Close();
}

TEST(SudokuMux, HalfCloseKeepsTheReply) {
  std::vector<std::string> got;
  task::RunSyncVoid([&] { return MuxHalfClose(&got); });
  EXPECT_EQ(got, (std::vector<std::string>{"shut", "ping", Error(ErrEOF).Message(), "written", "pong",
                                           Error(ErrEOF).Message(), "late write refused"}));
}

}  // namespace
}  // namespace nimbra::sudoku

namespace nimbra::sudoku {
namespace {

TEST(SudokuHTTPMask, HeaderReaderAndWriter) {
  struct Case {
    std::string in;
    bool ok, complete;
    size_t n;
  };
  // The count covers whole lines only and stops after the empty one: 17 + 9 + 2 = 28 leaves REST
  // alone. Bare newlines are accepted too, 17 + 8 + 1 = 26. Without the empty line the 27 bytes
  // count but the header is incomplete. Other methods, lower-case ones and a line over 4096 bytes
  // fail.
  const Case cases[] = {
      {"GET /x HTTP/1.1\r\nHost: a\r\n\r\nREST", true, true, 28},
      {"POST /x HTTP/1.1\nHost: a\n\nREST", true, true, 26},
      {"POST /x HTTP/1.1\r\nHost: a\r\n", true, false, 27},
      {"CONNECT a:1 HTTP/1.1\r\n\r\n", false, false, 0},
      {"get / HTTP/1.1\r\n\r\n", false, false, 0},
      {"GET /" + std::string(5000, 'a'), false, false, 0},
  };
  for (const auto& c : cases) {
    bool complete = false;
    auto n = ConsumeHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.in.data()), c.in.size()),
                           &complete);
    EXPECT_EQ(n.has_value(), c.ok) << c.in.substr(0, 40);
    if (n) {
      EXPECT_EQ(complete, c.complete) << c.in;
      EXPECT_EQ(*n, c.n) << c.in;
    }
  }
  bool dummy = false;
  // The length 12 leaves out the literal's closing zero. The message shows the line without its
  // trailing blank and line end.
  EXPECT_EQ(ConsumeHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("CONNECT x \r\n"), 12), &dummy)
                .error()
                .Message(),
            "invalid method or garbage: CONNECT x");
  auto first4 = [](std::string_view s) {
    return LooksLikeHTTPRequestStart(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  };
  EXPECT_TRUE(first4("OPTI") && first4("PATC") && first4("DELE") && first4("GET "));
  // The check needs exactly four bytes: three are too few to decide and five are refused as well,
  // even when they start with a valid method.
  EXPECT_FALSE(first4("GETX") || first4("GET") || first4("GET /"));
  EXPECT_EQ(NormalizePathRoot(" //edge// "), "/edge");
  // A root is a single path segment, so an inner slash makes it count as none, as does a root made
  // only of slashes.
  EXPECT_EQ(NormalizePathRoot("a/b"), "");
  EXPECT_EQ(NormalizePathRoot("///"), "");
  EXPECT_EQ(TrimPortForHost("[2001:db8::1]:443"), "2001:db8::1");
  // The header is put together at random, so one pass would show only one of its shapes; fifty
  // make it likely that both methods and many variants are parsed.
  for (int i = 0; i < 50; ++i) {
    const auto h = RandomRequestHeader("[2001:db8::1]:443", "edge");
    bool complete = false;
    auto n = ConsumeHeader(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(h.data()), h.size()), &complete);
    ASSERT_TRUE(n.has_value());
    EXPECT_TRUE(complete);
    // The server's parser must stop at the very end of the generated header; otherwise it would
    // take protocol bytes for header or leave header bytes in the stream.
    EXPECT_EQ(*n, h.size());
    EXPECT_TRUE(h.starts_with("POST /edge/") || h.starts_with("GET /edge/")) << h;
    // The Host line keeps the port and the brackets of the IPv6 address, unlike the trimmed form
    // checked above.
    EXPECT_NE(h.find("\r\nHost: [2001:db8::1]:443\r\n"), std::string::npos);
  }
}

Task<void> MaskedExchange(std::string* got) {
  auto one = *NewTablesWithCustomPatterns(ClientAEADSeed("secret"), "prefer_entropy", "", {});
  auto cfg = Config(one, true);
  // Both ends use one configuration, so this single switch makes the client send the disguise and
  // the server expect it, with the rest of the exchange unchanged.
  cfg.DisableHTTPMask = false;
  co_await Exchange(cfg, cfg, got);
}

TEST(SudokuHTTPMask, DisguisedClientIsServed) {
  std::string got;
  task::RunSyncVoid([&] { return MaskedExchange(&got); });
  EXPECT_EQ(got, "example.com:80|hello");
}

}  // namespace
}  // namespace nimbra::sudoku

namespace nimbra::sudoku {
namespace {

Task<void> WriteText(net::ConnPtr c, std::string s) { (void)co_await c->Write(net::AsBytes(s)); }

// Streams share the session's 4 MiB: an unread stream holding 3 MiB leaves
// room for another to be read through, frame after frame.
Task<void> SharedBuffer(std::string* out) {
  auto pair = co_await TcpPair();
  auto server = multiplex::Session::New(pair.second, false);
  std::string wire = Frame(multiplex::kOpen, 1, "") + Frame(multiplex::kOpen, 2, "");
  const std::string chunk(200000, 'a');
  // Fifteen chunks of 200000 bytes put 3000000 on stream 1. Of the 4194304 shared bytes 1194304
  // remain, enough for five chunks of stream 2 at a time, while the two streams together need
  // 6000000.
  for (int i = 0; i < 15; ++i) wire += Frame(multiplex::kData, 1, chunk);
  for (int i = 0; i < 15; ++i) wire += Frame(multiplex::kData, 2, chunk);
  auto ex = co_await asio::this_coro::executor;
  // The peer cannot finish its 6 MB before the streams are read, so the write runs beside the
  // reader; awaiting it here would block both.
  task::Spawn(ex, WriteText(pair.first, wire), "peer");
  auto a = co_await server->Accept();
  auto b = co_await server->Accept();
  if (!a || !b) co_return;
  // The second stream is drained first on purpose while the first stays full. If the unread stream
  // held up the session, this read would never finish.
  const auto second = co_await ReadN(*b->stream, 15 * chunk.size());
  const auto first = co_await ReadN(*a->stream, 15 * chunk.size());
  *out = std::to_string(second.size()) + "," + std::to_string(first.size());
  server->Close();
}

TEST(SudokuMux, StreamsShareTheSessionBuffer) {
  std::string got;
  task::RunSyncVoid([&] { return SharedBuffer(&got); });
  // An error text from ReadN would have a different length, so the two sizes also show that both
  // reads succeeded.
  EXPECT_EQ(got, "3000000,3000000");
}

}  // namespace
}  // namespace nimbra::sudoku

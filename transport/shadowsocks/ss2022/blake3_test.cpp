/*
 * Checks the three BLAKE3 modes against rows of a fixture file, each holding an input length and
 * the expected plain, keyed and derived output in hex.
 */
#include "transport/shadowsocks/ss2022/blake3.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/aead/hex_testing.h"

namespace nimbra::blake3 {
namespace {

const auto& Hex = aead::testing::ToHex;

// The standard inputs (byte i is i % 251) against the committed fixture,
// fed in uneven pieces so that block and chunk edges fall inside updates.
TEST(Blake3, StandardVectors) {
  std::ifstream f(std::string(NIMBRA_SS2022_TESTDATA) + "/blake3.txt");
  ASSERT_TRUE(f.good());
  std::string line;
  int rows = 0;
  const std::string key = "whats the Elvish word for friend";
  while (std::getline(f, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream in(line);
    size_t n;
    std::string hash, keyed, derive;
    in >> n >> hash >> keyed >> derive;
    std::vector<std::byte> input(n);
    for (size_t i = 0; i < n; ++i) input[i] = std::byte(i % 251);
    // Takes the hasher by value, so each mode starts afresh. The pieces grow as 1, 10, 37, 118,
    // 361, 1090 bytes, the last one longer than a whole chunk.
    auto feed = [&](Hasher h) {
      size_t off = 0, step = 1;
      while (off < n) {
        size_t k = std::min(step, n - off);
        h.Update(std::span<const std::byte>(input).subspan(off, k));
        off += k;
        step = step * 3 + 7;
      }
      return h;
    };
    SCOPED_TRACE(n);
    // The fixture's hex length sets the output length, so rows longer than 64 hex digits also test
    // the extended output.
    std::vector<std::byte> out(hash.size() / 2);
    feed(Hasher()).Finalize(out);
    EXPECT_EQ(Hex(out), hash);
    std::vector<std::byte> k32(32);
    std::memcpy(k32.data(), key.data(), 32);
    std::vector<std::byte> o32(32);
    feed(Hasher(std::span<const std::byte, 32>(k32.data(), 32))).Finalize(o32);
    EXPECT_EQ(Hex(o32), keyed);
    // DeriveKey passes the input in a single Update, unlike the two modes above.
    DeriveKey("BLAKE3 2019-12-27 16:29:52 test vectors context", input, o32);
    EXPECT_EQ(Hex(o32), derive);
    ++rows;
  }
  // A fixture without data rows would otherwise pass unnoticed.
  EXPECT_GT(rows, 10);
}

}  // namespace
}  // namespace nimbra::blake3

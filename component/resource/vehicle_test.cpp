/*
 * Checks the HTTP and file sources without a fetcher around them: conditional requests, size
 * limits, error texts and the replacing write. Each HTTP test starts a local server whose handler
 * decides the answer, reads through ReadSync, and then looks at the result and, where headers
 * matter, at the recorded requests. The tag store and its switch are process-wide, so the test
 * that turns the switch off turns it on again.
 */
#include "component/resource/vehicle.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/task/spawn.h"
#include "component/http/testing/server.h"

namespace nimbra::resource::vehicle_test {
namespace {

using http::testing::Reply;
using namespace std::chrono_literals;

// The background context sets no deadline of its own, which leaves the vehicle's timeout as the
// limit.
Result<cp::VehicleContent> ReadSync(HTTPVehicle& v, utils::HashType held) {
  return task::RunSync<Result<cp::VehicleContent>>(
      [&]() -> Task<Result<cp::VehicleContent>> { co_return co_await v.Read(task::Context::Background(), held); });
}

struct TempDir {
  // Only the name is made here, not the folder, so SafeWrite has to create the whole path.
  std::filesystem::path p = std::filesystem::temp_directory_path() /
                            ("nimbra-vehicle-" + std::to_string(::getpid()) + "-" + std::to_string(rand()));
  ~TempDir() { std::filesystem::remove_all(p); }
};

TEST(HTTPVehicle, ConditionalRequestAnd304) {
  const std::string body = "payload:\n  - example.com\n";
  int answer304 = 0;  // 1: answer 304 when asked conditionally, 2: always
  http::testing::Server srv([&](const http::testing::Request& r) {
    // The quotes belong to the tag and must come back exactly as they were sent.
    if (answer304 == 2 || (answer304 == 1 && r.Header("If-None-Match") == "\"v1\""))
      return Reply(304, "Not Modified", "");
    return Reply(200, "OK", body, {"ETag: \"v1\""});
  });
  SetETag(true);
  http::Header provider_header{{"X-Token", {"t"}}};
  // Read does not touch the local copy, so a path that does not exist is enough.
  HTTPVehicle v(srv.Url("/rules"), "/nonexistent/unused", "", provider_header, 5s, 0);
  // An empty digest is not valid: with nothing held, the request must go out unconditionally.
  auto first = ReadSync(v, {});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->bytes, body);
  EXPECT_EQ(first->hash, utils::HashType::Of(body));
  EXPECT_EQ(srv.Requests().at(0).Header("If-None-Match"), "");

  answer304 = 1;
  auto again = ReadSync(v, first->hash);
  ASSERT_TRUE(again) << again.error().Message();
  // A 304 is told from an empty download by its digest: no bytes, but the digest that was held.
  EXPECT_TRUE(again->bytes.empty());
  EXPECT_EQ(again->hash, first->hash);
  EXPECT_EQ(srv.Requests().at(1).Header("If-None-Match"), "\"v1\"");
  // The provider's own headers are still sent next to the added condition.
  EXPECT_EQ(srv.Requests().at(1).Header("X-Token"), "t");

  // Another held digest, or the switch off: unconditional, and a 304 then is
  // an error carrying the status line.
  answer304 = 2;
  // The record holds the digest of the body, not of "other", so no condition is sent and the
  // server's 304 is unexpected.
  auto other = ReadSync(v, utils::HashType::Of(std::string_view("other")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "download " + srv.Url("/rules") + ": 304 Not Modified");
  EXPECT_EQ(srv.Requests().at(2).Header("If-None-Match"), "");
  SetETag(false);
  // The digest matches the record here, so the switch alone keeps the request unconditional.
  EXPECT_FALSE(ReadSync(v, first->hash));
  EXPECT_EQ(srv.Requests().at(3).Header("If-None-Match"), "");
  SetETag(true);
}

TEST(HTTPVehicle, OversizedBodyAndErrorStatusFail) {
  http::testing::Server srv([](const http::testing::Request& r) {
    if (r.target == "/big") return Reply(200, "OK", std::string(4096, 'a'));
    return Reply(404, "Not Found", "missing");
  });
  HTTPVehicle big(srv.Url("/big"), "", "", std::nullopt, 5s, 1024);
  auto r = ReadSync(big, {});
  ASSERT_FALSE(r);  // never a cut-off copy taken as complete
  EXPECT_TRUE(r.error().Is(http::ErrBodyTooLarge));
  // The limit is inclusive: 4096 bytes pass a limit of 4096, while the same body failed at 1024.
  HTTPVehicle fits(srv.Url("/big"), "", "", std::nullopt, 5s, 4096);
  EXPECT_TRUE(ReadSync(fits, {}));

  HTTPVehicle missing(srv.Url("/gone"), "", "", std::nullopt, 5s, 0);
  bool seen = false;
  // The hook sees the 404 although the read itself ends as an error.
  missing.SetInRead([&](const http::Response& resp) { seen = resp.status == 404; });
  auto m = ReadSync(missing, {});
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrBadStatus));
  EXPECT_EQ(m.error().Message(), "download " + srv.Url("/gone") + ": 404 Not Found");
  EXPECT_TRUE(seen);
}

// Without a size-limit a body declared longer than the ceiling fails before
// a byte of it is read, naming the setting; a limit that is set stands, above
// the ceiling as below it.
TEST(HTTPVehicle, CeilingWithoutSizeLimit) {
  const std::string declared = std::to_string(kBodyCeiling + 1);
  http::testing::Server srv([&](const http::testing::Request&) {
    // Declares 67108865 bytes, one over the ceiling, but sends five. The refusal can be tested
    // without moving 64 MiB.
    return "HTTP/1.1 200 OK\r\nContent-Length: " + declared + "\r\nConnection: close\r\n\r\nshort";
  });
  HTTPVehicle unset(srv.Url("/sub"), "", "", std::nullopt, 5s, 0);
  auto r = ReadSync(unset, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(http::ErrBodyTooLarge));
  EXPECT_EQ(r.error().Message(), "download " + srv.Url("/sub") +
                                     ": response body exceeds 64 MiB, the most read without a size-limit; set the "
                                     "provider's size-limit to accept a larger one");
  // At 128 MiB the declared length is acceptable, so the read goes ahead and fails for another
  // reason: the connection closes after five bytes.
  HTTPVehicle above(srv.Url("/sub"), "", "", std::nullopt, 5s, 2 * kBodyCeiling);
  auto cut = ReadSync(above, {});
  ASSERT_FALSE(cut);  // the body ends early: read, not refused
  EXPECT_FALSE(cut.error().Is(http::ErrBodyTooLarge)) << cut.error().Message();
}

TEST(SafeWrite, CreatesFolderAndReplacesWhole) {
  TempDir d;
  auto path = (d.p / "a" / "b" / "rules.yaml").string();
  FileVehicle v(path);
  ASSERT_TRUE(v.Write("one"));
  // The second write meets an existing file and must replace it, not append to it or fail.
  ASSERT_TRUE(v.Write("two"));
  auto back = task::RunSync<Result<cp::VehicleContent>>(
      [&]() -> Task<Result<cp::VehicleContent>> { co_return co_await v.Read(task::Context::Background(), {}); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, "two");
  EXPECT_EQ(back->hash, utils::HashType::Of(std::string_view("two")));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry after two writes: both temporary files were renamed onto the target.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.p / "a" / "b"), {}), 1);  // no temporary left

  // The folder exists by now but this file does not, so opening it fails and the read must report
  // an error, not empty content.
  FileVehicle absent((d.p / "none").string());
  auto miss = task::RunSync<Result<cp::VehicleContent>>(
      [&]() -> Task<Result<cp::VehicleContent>> { co_return co_await absent.Read(task::Context::Background(), {}); });
  ASSERT_FALSE(miss);
  EXPECT_FALSE(miss.error().Message().empty());
}

}  // namespace
}  // namespace nimbra::resource::vehicle_test

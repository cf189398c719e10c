/*
 * Checks the start-argument parsing, the HTTP codec, both logs, the core's pipe reader and the
 * core's start and stop. Parsers run through tables of input and expected result. The pipe tests
 * feed a real pipe, let ReadCorePipe run to its end on the test's own thread and compare the
 * ring's lines without their time stamps. The process tests copy a system program into a temporary
 * folder and start it through CoreControl, so that folder must outlive the control object.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "helper/src/service/hub/core.h"
#include "helper/src/service/hub/http.h"
#include "helper/src/service/hub/logs.h"
#include "helper/src/service/hub/start_params.h"

namespace nimbra::helper {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    // mkdtemp writes the unique suffix over the X characters in place, so it needs a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/helper_test_XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// A refused argument is written as port 0, which works because 0 is itself refused. The rows mark
// the edges: 65535 passes and 65536 does not, one plus sign and leading zeros pass, and white
// space is trimmed at the ends, Unicode spaces included, but refused between digits.
TEST(CorePort, Table) {
  struct Case {
    std::string arg;
    int port;  // 0: refused
  } cases[] = {
      {"8080", 8080},     {" 8080 ", 8080},  {"\n8080\r\n", 8080}, {"+8080", 8080}, {"08080", 8080},
      {"+08080", 8080},   {"\u3000" "8080\u00a0", 8080},           {"1", 1},        {"65535", 65535},
      {"0", 0},           {"65536", 0},      {"-1", 0},            {"", 0},         {"80 80", 0},
      {"8080a", 0},       {"++80", 0},       {"+", 0},             {"99999999999999999999", 0},
      {"\xef\xbc\x98", 0},  // a full-width digit is not ASCII
  };
  for (const auto& c : cases) {
    auto p = ParseCorePort(c.arg);
    EXPECT_EQ(p ? int(*p) : 0, c.port) << "arg " << c.arg;
  }
}

TEST(StartParams, Table) {
  struct Case {
    std::string body;
    std::string arg;    // expected on success
    std::string error;  // substring of the description, on failure
  } cases[] = {
      {R"({"arg":"8080"})", "8080", ""},
      {R"({"x":1,"arg":" 1 ","y":{"arg":2}})", " 1 ", ""},
      {R"(["8080"])", "8080", ""},
      {R"({"arg":"a\"b\u0041"})", "a\"bA", ""},
      {"", "", ""},  // malformed: any description
      {R"({"arg":8080})", "", "invalid type: integer `8080`, expected a string"},
      {R"({"arg":null})", "", "invalid type: null"},
      {R"({"arg":{"v":"1"}})", "", "invalid type: a map"},
      {R"({})", "", "missing field `arg`"},
      {R"({"arg":"1","arg":"2"})", "", "duplicate field `arg`"},
      {R"(["1","2"])", "", "invalid length 2"},
      {R"([])", "", "invalid length 0"},
      {R"([1])", "", "invalid type: integer `1`"},
      {R"("8080")", "", "expected struct StartParams"},
      {R"({"arg":"1"} x)", "", ""},
      {R"({"arg":"1")", "", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeStartParams(c.body);
    // An empty expected arg marks a row that must fail, so this table cannot express a successful
    // decode to an empty string.
    if (!c.arg.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().Message();
      EXPECT_EQ(*r, c.arg);
    } else {
      ASSERT_FALSE(r) << c.body;
      // Searching for an empty string finds it at position 0, so rows without an expected text
      // pass here and only need the non-empty description checked next.
      EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.body << ": " << r.error().Message();
      EXPECT_FALSE(r.error().Message().empty());
    }
  }
}

// Lengths given twice pass if they agree and get 400 if they differ; 999999 is over the 65536
// bytes of kMaxBody and gets 413. Bare line feeds are accepted as line ends, folded header lines
// are not.
TEST(Http, HeadTable) {
  struct Case {
    std::string head;
    int status;
    http::BodyKind body;
  } cases[] = {
      {"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", 0, http::BodyKind::kNone},
      {"POST /start HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 0, http::BodyKind::kLength},
      {"POST /start HTTP/1.1\r\ncontent-length: 5\r\nContent-Length: 5\r\n\r\n", 0, http::BodyKind::kLength},
      {"POST /start HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400, http::BodyKind::kNone},
      {"POST /start HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400, http::BodyKind::kNone},
      {"POST /start HTTP/1.1\r\nContent-Length: 999999\r\n\r\n", 413, http::BodyKind::kNone},
      {"POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0, http::BodyKind::kChunked},
      {"POST /start HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400, http::BodyKind::kNone},
      {"POST /start HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501, http::BodyKind::kNone},
      {"GET /ping HTTP/2.0\r\n\r\n", 505, http::BodyKind::kNone},
      {"GET /ping\r\n\r\n", 400, http::BodyKind::kNone},
      {"GET  /ping HTTP/1.1\r\n\r\n", 400, http::BodyKind::kNone},
      {"GET /ping HTTP/1.1\r\nBad Name: x\r\n\r\n", 400, http::BodyKind::kNone},
      {"GET /ping HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", 400, http::BodyKind::kNone},
      {"GET /ping HTTP/1.1\nHost: x\n\n", 0, http::BodyKind::kNone},
  };
  for (const auto& c : cases) {
    auto end = http::FindHeadEnd(c.head);
    ASSERT_TRUE(end) << c.head;
    EXPECT_EQ(*end, c.head.size()) << c.head;
    auto r = http::ParseHead(c.head);
    EXPECT_EQ(r.status, c.status) << c.head;
    if (!r.status) {
      EXPECT_EQ(r.body, c.body) << c.head;
    }
  }
  EXPECT_FALSE(http::FindHeadEnd("GET / HTTP/1.1\r\nHost: x\r\n"));
}

TEST(Http, KeepAliveAndSegments) {
  auto parse = [](const std::string& h) { return http::ParseHead(h).request; };
  EXPECT_TRUE(parse("GET / HTTP/1.1\r\n\r\n").KeepAlive());
  // The token is found inside a comma-separated list and without regard to case. HTTP/1.1 keeps
  // the connection unless told to close; 1.0 closes unless told to keep it.
  EXPECT_FALSE(parse("GET / HTTP/1.1\r\nConnection: foo, Close\r\n\r\n").KeepAlive());
  EXPECT_FALSE(parse("GET / HTTP/1.0\r\n\r\n").KeepAlive());
  EXPECT_TRUE(parse("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").KeepAlive());
  EXPECT_EQ(http::FirstSegment("/ping/extra?x=1"), "ping");
  EXPECT_EQ(http::FirstSegment("/logs?x"), "logs");
  EXPECT_EQ(http::FirstSegment("/PING"), "PING");
  EXPECT_EQ(http::FirstSegment("//ping"), "");
  EXPECT_EQ(http::FirstSegment("http://127.0.0.1/ping"), "");
}

TEST(Http, Chunked) {
  std::string body;
  size_t used = 0;
  // Chunk sizes are hexadecimal: 4 bytes, then `a` for 10, together the 14 bytes of the body. The
  // extension after the semicolon and the trailer are consumed but leave nothing in it.
  std::string in = "4\r\n{\"ar\r\na;ext=1\r\ng\":\"8080\"}\r\n0\r\nTrailer: x\r\n\r\nNEXT";
  ASSERT_EQ(http::DecodeChunked(in, body, used), http::ChunkState::kDone);
  EXPECT_EQ(body, "{\"arg\":\"8080\"}");
  EXPECT_EQ(in.substr(used), "NEXT");
  // The last cut tried is one byte short of the body's end, because NEXT takes the final 4 bytes;
  // each shorter prefix must ask for more instead of failing.
  for (size_t cut = 0; cut + 4 < in.size(); cut++)
    EXPECT_EQ(http::DecodeChunked(in.substr(0, cut), body, used), http::ChunkState::kNeedMore) << cut;
  EXPECT_EQ(http::DecodeChunked("zz\r\n", body, used), http::ChunkState::kError);
  EXPECT_EQ(http::DecodeChunked("4\r\nabcdXY", body, used), http::ChunkState::kError);
  // fffff is 1048575, over kMaxBody, so the size line alone is enough to refuse, before a byte of
  // data has come.
  EXPECT_EQ(http::DecodeChunked("fffff\r\n", body, used), http::ChunkState::kTooLarge);
}

TEST(LogRing, KeepsTheLast500) {
  LogRing ring;
  for (int i = 0; i < 501; i++) ring.Push("line " + std::to_string(i));
  auto lines = ring.Lines();
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_TRUE(lines.front().ends_with(" line 1"));
  EXPECT_TRUE(lines.back().ends_with(" line 500"));
  auto joined = ring.Joined();
  EXPECT_EQ(std::count(joined.begin(), joined.end(), '\n'), 499);
  // "<millis> <message>"
  auto sp = lines.front().find(' ');
  EXPECT_GT(std::stoull(lines.front().substr(0, sp)), 1600000000000ull);
}

TEST(HelperLog, StartsAnewPastTheLimit) {
  TempDir dir;
  HelperLog log(dir.path);
  std::string path = log.Path();
  // The size past the limit has to come last: the file is read back afterwards, and its first line
  // is the message only if the file was started anew.
  for (uint64_t size : {kHelperLogLimit, kHelperLogLimit + 1}) {
    { std::ofstream(path, std::ios::trunc) << std::string(size, 'x'); }
    log.Append("[helper] next");
    auto now = fs::file_size(path);
    if (size == kHelperLogLimit) EXPECT_GT(now, size) << "a file at the limit grows";
    else EXPECT_LT(now, 100u) << "a file past the limit starts anew";
  }
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.ends_with(" [helper] next")) << line;
  HelperLog(std::string()).Append("nowhere");  // no folder: nothing, no failure
}

// The data fits into the pipe and the write end is closed before reading, so one thread is enough
// and the reader meets the end of the stream. An empty line stays, and the invalid byte ends the
// reading: neither its line nor the one after is stored.
TEST(CorePipe, LinesUntilInvalidUtf8) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string data = "one\r\ntwo\n\nth\xc3\xa9\nbad \xff line\nnever\n";
  ASSERT_EQ(::write(p[1], data.data(), data.size()), ssize_t(data.size()));
  ::close(p[1]);
  LogRing ring;
  ReadCorePipe("err", p[0], ring);
  auto lines = ring.Lines();
  std::vector<std::string> msgs;
  for (auto& l : lines) msgs.push_back(l.substr(l.find(' ') + 1));
  EXPECT_EQ(msgs, (std::vector<std::string>{"[err] one", "[err] two", "[err] ", "[err] th\xc3\xa9", "[err] stream closed"}));

  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::write(p[1], "a\nlast", 6), 6);
  ::close(p[1]);
  LogRing tail;
  ReadCorePipe("out", p[0], tail);
  ASSERT_EQ(tail.Lines().size(), 3u);
  EXPECT_TRUE(tail.Lines()[1].ends_with(" [out] last"));
}

TEST(CorePipe, LongLinesAreCutAndMarked) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // A writer of its own: the pipe holds far less than these lines.
  std::thread writer([fd = p[1]] {
    auto put = [fd](const std::string& s) {
      for (size_t at = 0; at < s.size();) {
        ssize_t n = ::write(fd, s.data() + at, s.size() - at);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
      }
    };
    for (int i = 0; i < 4; i++) put(std::string(4 << 20, 'a' + i) + '\n');
    // A cut inside a two-byte character drops the whole character.
    put(std::string(kCoreLineLimit - 1, 'x') + "\xc3\xa9\xc3\xa9\n");
    put(std::string(kCoreLineLimit, 'y') + "\n");  // exactly the limit: whole
    put("after\n");
    put(std::string(kCoreLineLimit + 1, 'z'));  // cut, and no line end before the close
    ::close(fd);
  });
  LogRing ring;
  ReadCorePipe("out", p[0], ring);
  writer.join();
  std::vector<std::string> msgs;
  for (auto& l : ring.Lines()) msgs.push_back(l.substr(l.find(' ') + 1));
  const std::string mark = kCutMark;
  std::vector<std::string> want;
  for (int i = 0; i < 4; i++) want.push_back("[out] " + std::string(kCoreLineLimit, 'a' + i) + mark);
  // The first two-byte character would take bytes kCoreLineLimit and kCoreLineLimit + 1, so it
  // goes as a whole and the line stays one byte under the limit.
  want.push_back("[out] " + std::string(kCoreLineLimit - 1, 'x') + mark);
  want.push_back("[out] " + std::string(kCoreLineLimit, 'y'));
  want.push_back("[out] after");
  want.push_back("[out] " + std::string(kCoreLineLimit, 'z') + mark);
  want.push_back("[out] stream closed");
  EXPECT_EQ(msgs, want);
}

// A stand-in core: any executable named NimbraCore beside the "helper".
struct FakeCore {
  // copy_file carries the permissions over, so the copy can be executed. The digest is taken from
  // the copy, the very file that CoreControl will be asked to start.
  explicit FakeCore(const char* program) {
    path = dir.path + "/" + kCoreFileName;
    fs::copy_file(program, path);
    int fd = ::open(path.c_str(), O_RDONLY);
    digest = Sha256OfFd(fd);
    ::close(fd);
  }
  TempDir dir;
  std::string path, digest;
};

TEST(CoreControl, StartChecksAndStops) {
  FakeCore fake("/bin/sleep");  // "NimbraCore 8080" sleeps 8080 s
  auto ring = std::make_shared<LogRing>();
  // StartCore and StopCore return an empty string on success and the error text otherwise. `fake`
  // is declared before `core` and so outlives it.
  CoreControl core({.folder = fake.dir.path, .expected_sha256 = fake.digest}, ring);
  EXPECT_EQ(core.StartCore("x"), "invalid core argument: x");
  EXPECT_EQ(core.LogsText(), "# core: not running\n");
  EXPECT_EQ(core.StartCore(" +08080\n"), "");
  EXPECT_TRUE(core.LogsText().starts_with("# core: running\n")) << core.LogsText();
  EXPECT_NE(core.LogsText().find("[helper] core started pid="), std::string::npos);
  EXPECT_EQ(core.StopCore(), "");
  EXPECT_TRUE(core.LogsText().starts_with("# core: not running\n"));
  EXPECT_EQ(core.StopCore(), "");  // nothing recorded: nothing logged

  CoreControl other({.folder = fake.dir.path, .expected_sha256 = std::string(64, '0')}, ring);
  EXPECT_EQ(other.StartCore("8080"), "The SHA256 hash of the program requesting execution is: " + fake.digest +
                                         ". The helper program only allows execution of applications with the "
                                         "SHA256 hash: " + std::string(64, '0') + ".");
  CoreControl missing({.folder = fake.dir.path + "/none", .expected_sha256 = fake.digest}, ring);
  EXPECT_EQ(missing.StartCore("8080"), "core executable not found next to helper");
}

TEST(CoreControl, ExitCodeStaysUntilStop) {
  FakeCore fake("/bin/false");
  CoreControl core({.folder = fake.dir.path, .expected_sha256 = fake.digest}, std::make_shared<LogRing>());
  ASSERT_EQ(core.StartCore("1"), "");
  std::string logs;
  // Polls for up to about 5 seconds (500 times 10 ms), as the program ends some time after the
  // start. `logs` keeps the last text for the message below.
  for (int i = 0; i < 500 && !(logs = core.LogsText()).starts_with("# core: exited"); i++) ::usleep(10000);
  EXPECT_TRUE(logs.starts_with("# core: exited code=1\n")) << logs;
  EXPECT_TRUE(core.LogsText().starts_with("# core: exited code=1\n"));
  core.StopCore();
  EXPECT_TRUE(core.LogsText().starts_with("# core: not running\n"));
}

TEST(CoreControl, FailedReaderStopsTheCore) {
  FakeCore fake("/bin/sleep");
  CoreControl core({.folder = fake.dir.path, .expected_sha256 = fake.digest}, std::make_shared<LogRing>());
  int started = 0;
  // Stands in for the starter of the pipe readers: `err` fails, while the other succeeds and
  // closes its descriptor, since no thread will read it. StartCore must then undo the whole start.
  core.SetReaderStarter([&](const std::string& tag, int fd, std::shared_ptr<LogRing>) -> Result<> {
    if (tag == "err") return Fail(Error::New("start err reader: Resource temporarily unavailable"));
    started++;
    ::close(fd);
    return Ok();
  });
  EXPECT_EQ(core.StartCore("8080"), "start err reader: Resource temporarily unavailable");
  EXPECT_EQ(started, 1);
  auto logs = core.LogsText();
  EXPECT_TRUE(logs.starts_with("# core: not running\n")) << logs;
  EXPECT_NE(logs.find("[helper] spawn failed: start err reader"), std::string::npos);
  EXPECT_EQ(logs.find("core started"), std::string::npos);
  // waitpid gives 0 for a child still running and its pid for one not yet reaped; only -1 with
  // ECHILD proves there is none. errno is cleared first so that an old value cannot pass for it. A
  // child left behind by an earlier test would fail this one too.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "the started core is gone and reaped";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace nimbra::helper

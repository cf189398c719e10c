#include "listener/bridge/reset_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "constant/path.h"
#include "log/log.h"

namespace nimbra::bridge {

namespace {

constexpr size_t kKeySize = 32;

std::vector<uint8_t> RandomKey() {
  std::vector<uint8_t> key(kKeySize);
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fatal("quic reset key: no random bytes");
    got += static_cast<size_t>(n);
  }
  return key;
}

// Exactly kKeySize bytes, or nothing: a short or long file is not a key.
std::vector<uint8_t> ReadKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  std::vector<uint8_t> key(kKeySize + 1);
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd, key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != kKeySize) return {};
  key.resize(kKeySize);
  return key;
}

// Written whole under a temporary name and renamed into place, so a reader
// never sees half a key and two processes starting at once end up with one.
bool WriteKey(const std::string& path, const std::vector<uint8_t>& key) {
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t put = 0;
  while (put < key.size()) {
    ssize_t n = ::write(fd, key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<size_t>(n);
  }
  bool ok = put == key.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // A link fails where a concurrent start already put its key in place;
  // that key then wins for both.
  ok = ok && ::link(tmp.c_str(), path.c_str()) == 0;
  ::unlink(tmp.c_str());
  return ok;
}

}  // namespace

std::vector<uint8_t> QuicResetKeyIn(const std::string& home) {
  static std::mutex mu;
  static std::map<std::string, std::vector<uint8_t>> keys;
  std::lock_guard lk(mu);
  auto& key = keys[home];
  if (!key.empty()) return key;
  std::string path = constant::JoinPath({home, kQuicResetKeyFile});
  key = ReadKey(path);
  if (!key.empty()) return key;
  auto fresh = RandomKey();
  for (int turn = 0; turn < 2; ++turn) {
    if (WriteKey(path, fresh)) return key = fresh;
    // A concurrent start put its key there first: that one holds for both.
    if (!(key = ReadKey(path)).empty()) return key;
    // A regular file that is no key goes, once; anything else (a read-only
    // home, a link or a folder of that name) is left alone.
    struct stat st {};
    if (turn > 0 || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::unlink(path.c_str()) != 0) break;
  }
  log::Warnln("QUIC servers: cannot keep a reset key in %s; clients of a restarted server wait for their idle timeout",
              home);
  return key = fresh;
}

std::vector<uint8_t> QuicResetKey() { return QuicResetKeyIn(constant::Paths().HomeDir()); }

}  // namespace nimbra::bridge

#include "listener/bridge/reset_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string_view>

#include "component/tlsengine/crypto.h"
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

// What the home holds under the key's name.
struct Found {
  enum Kind {
    kMissing,
    kKey,         // a regular file of kKeySize bytes, owner-only (now)
    kReplaceable, // a file that is no key, or one we cannot make owner-only
    kRefused,     // something we do not remove: a folder, a link, a device
  } kind = kMissing;
  std::vector<uint8_t> key;
  const char* what = "";  // for the log; empty: no more than a file of the wrong size
};

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// Only a regular file is opened (and checked again once open): a FIFO
// would block the listener's start on its open or read, a device may do
// anything. A node that holds no data of its own (FIFO, socket) may go;
// a folder, a link or a device may be someone's and is left alone.
Found Inspect(const std::string& path) {
  struct stat st {};
  // Nothing to look at (no file, or a home we cannot search): the write
  // that follows finds out whether the home has room for a key.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    bool node = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    return {node ? Found::kReplaceable : Found::kRefused, {}, KindOf(st.st_mode)};
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return errno == ENOENT ? Found{} : Found{Found::kRefused, {}, "a file this process cannot read"};
  Found f{Found::kReplaceable, {}, ""};
  if (::fstat(fd, &st) != 0) {
    f = {Found::kRefused, {}, "a file this process cannot read"};
  } else if (!S_ISREG(st.st_mode)) {
    // Swapped for something else between the look and the open.
    f = {Found::kRefused, {}, KindOf(st.st_mode)};
  } else if (st.st_size == static_cast<off_t>(kKeySize)) {
    // Exactly kKeySize bytes, or nothing: a short or long file is no key.
    std::vector<uint8_t> key(kKeySize + 1);
    size_t got = 0;
    while (got < key.size()) {
      ssize_t n = ::read(fd, key.data() + got, key.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == kKeySize) {
      key.resize(kKeySize);
      f = {Found::kKey, std::move(key), ""};
      if ((st.st_mode & 077) != 0) {
        if (::fchmod(fd, 0600) == 0) {
          log::Warnln("QUIC servers: the reset key file %s was open to other users; made it owner-only", path);
        } else {
          f = {Found::kReplaceable, {}, "a key file open to other users that cannot be made owner-only"};
        }
      }
    }
  }
  ::close(fd);
  return f;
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
  auto fresh = RandomKey();
  // Twice at most: a concurrent start may put its key there between our
  // look and our write, and that key then holds for both.
  for (int turn = 0; turn < 2; ++turn) {
    auto f = Inspect(path);
    if (f.kind == Found::kKey) return key = std::move(f.key);
    if (f.kind == Found::kRefused) {
      log::Warnln("QUIC servers: %s is %s, not a reset key file; it is left as it is and this process uses a key "
                  "of its own, so clients of a restarted server wait for their idle timeout",
                  path, f.what);
      return key = fresh;
    }
    if (f.kind == Found::kReplaceable) {
      if (turn > 0) break;
      if (*f.what) log::Warnln("QUIC servers: replacing %s, %s, with a new reset key", path, f.what);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) break;
    }
    if (WriteKey(path, fresh)) return key = fresh;
  }
  log::Warnln("QUIC servers: cannot keep a reset key in %s; clients of a restarted server wait for their idle timeout",
              home);
  return key = fresh;
}

std::vector<uint8_t> QuicResetKey() { return QuicResetKeyIn(constant::Paths().HomeDir()); }

std::vector<uint8_t> QuicServerResetKey(const std::vector<uint8_t>& home_key, std::string_view kind,
                                        const net::Addr& local) {
  // The kind and the address are both text without a NUL, so the NULs keep
  // every pair apart.
  std::string label = "quic server reset key";
  label += '\0';
  label += kind;
  label += '\0';
  label += local.String();
  return tlsengine::Hmac(tlsengine::Hash::kSha256, home_key, tlsengine::ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()));
}

std::vector<uint8_t> QuicServerResetKey(std::string_view kind, const net::Addr& local) {
  return QuicServerResetKey(QuicResetKey(), kind, local);
}

}  // namespace nimbra::bridge

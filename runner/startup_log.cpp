/*
 * Builds the start-up log's path, writes its lines and puts together the dialog shown when the
 * start fails. A message given to StartupLog goes to standard error first, then, when a path
 * exists, to the file through AppendStartupLine. The path rests on AppIdentity and the environment
 * and is computed on first use, creating its folders on the way; the result, even an empty one,
 * stays for the whole process. A log file that cannot be opened is passed over without an error.
 * ShowInitError ties the parts together: last error, log line, language, text, dialog.
 */
#include "runner/startup_log.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "runner/platform/window_system.h"
#include "runner/version.h"

namespace nimbra::runner {

// Trailing blanks go before trailing dots, in one pass each: "name. " becomes "name", while "name
// ." keeps its blank. A text of dots alone, such as "..", ends up empty, so it cannot step up a
// folder.
std::string SanitizePathComponent(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (std::string_view("\"*/:<>?\\|").find(c) != std::string_view::npos) c = '_';
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\r' || out.back() == '\n'))
    out.pop_back();
  while (!out.empty() && out.back() == '.') out.pop_back();
  if (out.size() > 255) {
    // 255 characters, not bytes: never cut inside a UTF-8 sequence.
    size_t chars = 0, i = 0;
    // Continuation bytes (10xxxxxx) are not counted, so i stops at the first byte of character
    // 256. With 300 two-byte characters that is offset 510; with 255 characters or fewer i reaches
    // the end and the resize changes nothing.
    for (; i < out.size(); i++) {
      if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80 && chars++ == 255) break;
    }
    out.resize(i);
  }
  return out;
}

std::string ExecutableBaseName(std::string_view path) {
  auto slash = path.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A dot in front is part of the name: ".exe" stays whole, and "my.app.exe" loses only its last
  // suffix.
  if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  return std::string(name);
}

namespace {

std::string ExecutablePath() {
  char buf[kPathLimit];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink adds no terminating zero and cuts a long target silently, so a full buffer is treated
  // as a failure and the string is built from the length.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The application-data folder: $XDG_DATA_HOME, else $HOME/.local/share.
std::string AppDataFolder() {
  std::string folder;
  // A relative XDG_DATA_HOME is passed over for HOME. With neither usable the folder stays empty,
  // which turns the file log off further on.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') {
    folder = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    folder = std::string(h) + "/.local/share";
  }
  if (folder.size() >= kPathLimit) return {};
  return folder;
}

// EEXIST only says that the name is taken. If a plain file holds it, this step passes and making
// the next folder below it fails.
bool MakeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// The folder and the folders above it that do not exist yet ($XDG_DATA_HOME
// may name one that nothing has created).
bool MakeFolders(const std::string& path) {
  // The search starts at 1 to skip the root's slash: "/a/b/c" makes "/a", then "/a/b", and the
  // last level is left to the return.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (!MakeFolder(path.substr(0, slash))) return false;
  return MakeFolder(path);
}

}  // namespace

const Identity& AppIdentity() {
  static const Identity id = [] {
    Identity i;
    i.company = SanitizePathComponent(VersionString("CompanyName"));
    i.product = SanitizePathComponent(VersionString("ProductName"));
    if (i.product.empty()) i.product = ExecutableBaseName(ExecutablePath());
    return i;
  }();
  return id;
}

// Creates each folder as it extends the path, but not the log file itself. The company level is
// optional, the product is required; an empty result means no log.
std::string ComputeStartupLogPath(const std::string& app_data, const Identity& id) {
  if (app_data.empty() || id.product.empty()) return {};
  if (!MakeFolders(app_data)) return {};
  std::string path = app_data;
  if (!id.company.empty()) {
    path += "/" + id.company;
    if (!MakeFolder(path)) return {};
  }
  for (const char* part : {id.product.c_str(), "logs"}) {
    path += "/";
    path += part;
    if (!MakeFolder(path)) return {};
  }
  return path + "/startup.log";
}

const std::string& StartupLogPath() {
  static const std::string path = ComputeStartupLogPath(AppDataFolder(), AppIdentity());
  return path;
}

std::string StartupLogLine(std::string_view message) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  ::localtime_r(&ts.tv_sec, &local);
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%d] ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(ts.tv_nsec / 1000000),
                static_cast<int>(::getpid()));
  std::string line = head;
  line += message;
  line += '\n';
  return line;
}

void AppendStartupLine(const std::string& path, std::string_view message) {
  struct stat st{};
  // The size is checked before the append, so a file of exactly 262144 bytes still grows by this
  // line and is removed at the next call.
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kStartupLogLimit) ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line = StartupLogLine(message);
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());  // one write: lines never interleave
  ::close(fd);
}

void StartupLog(std::string_view message) {
  std::string diag = "[startup] " + std::string(message) + "\n";
  [[maybe_unused]] ssize_t n = ::write(2, diag.data(), diag.size());
  const std::string& path = StartupLogPath();
  if (path.empty()) return;
  AppendStartupLine(path, message);
}

std::string DescribeOsVersion() {
  utsname u{};
  if (::uname(&u) != 0) return "unknown";
  // "6.1.0-18-amd64" reads as 6.1.0.
  unsigned parts[3] = {0, 0, 0};
  const char* p = u.release;
  for (int i = 0; i < 3; i++) {
    char* end;
    unsigned long v = std::strtoul(p, &end, 10);
    if (end == p) {
      if (i == 0) return "unknown";
      break;
    }
    parts[i] = static_cast<unsigned>(v);
    // Only a dot leads on to the next number: "6.10-rc1" stops at the hyphen and reads as 6.10.0,
    // the unread part staying 0.
    if (*end != '.') break;
    p = end + 1;
  }
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]);
}

std::string DescribeGpus() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return "unknown";
  std::string gathered;
  Window root = DefaultRootWindow(dpy);
  int ev, err;
  XRRScreenResources* screen = XRRQueryExtension(dpy, &ev, &err) ? XRRGetScreenResourcesCurrent(dpy, root) : nullptr;
  XRRProviderResources* providers = screen ? XRRGetProviderResources(dpy, root) : nullptr;
  for (int i = 0; providers && i < providers->nproviders && i < 16; i++) {
    XRRProviderInfo* info = XRRGetProviderInfo(dpy, screen, providers->providers[i]);
    if (!info) break;
    // An adapter counts when one of its outputs drives part of the desktop.
    bool attached = false;
    for (int o = 0; o < info->noutputs && !attached; o++) {
      XRROutputInfo* out = XRRGetOutputInfo(dpy, screen, info->outputs[o]);
      // A monitor that is plugged in but switched off has no CRTC and does not count.
      attached = out && out->connection == RR_Connected && out->crtc != 0;
      if (out) XRRFreeOutputInfo(out);
    }
    std::string name = info->name ? info->name : "";
    if (attached && !name.empty() && gathered.find(name) == std::string::npos) {
      if (!gathered.empty()) gathered += "; ";
      gathered += name;
    }
    XRRFreeProviderInfo(info);
  }
  if (providers) XRRFreeProviderResources(providers);
  if (screen) XRRFreeScreenResources(screen);
  XCloseDisplay(dpy);
  return gathered.empty() ? "unknown" : gathered;
}

void LogLaunchBegin(size_t argument_count) {
  StartupLog("launch begin version=" + std::string(kVersionText) + " os=" + DescribeOsVersion() +
             " gpu=" + DescribeGpus() + " args=" + std::to_string(argument_count));
}

bool UiLanguageIsChinese() {
  // The user's interface language: the first of LANGUAGE, LC_ALL, LC_MESSAGES, LANG that is set.
  for (const char* var : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string_view s(v);
    // The first variable with a value decides alone: LANGUAGE "en" gives false even when LANG is
    // "zh_CN".
    return s.starts_with("zh");
  }
  return false;
}

std::string MissingFile(const std::string& path) {
  std::string full = path;
  if (!full.empty() && full.front() != '/') {
    std::string exe = ExecutablePath();
    // The slash is kept: "/opt/app/Tavrel" and "data/x" give "/opt/app/data/x". Without a known
    // executable path rfind gives npos, npos + 1 is 0, and the path stays relative.
    full = exe.substr(0, exe.rfind('/') + 1) + path;
  }
  struct stat st{};
  bool present = ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), R_OK) == 0;
  return present ? std::string() : full;
}

std::string InitErrorText(bool chinese, const std::string& log_path, const std::string& missing) {
  std::string text;
  if (!missing.empty()) {
    // What is known beats the list of what might be.
    text = chinese ? "程序初始化失败，无法创建显示窗口。\n\n缺少程序文件：\n" + missing + "\n请重新安装后再试。"
                   : "The app failed to initialize and could not create its window.\n\nA file it needs is "
                     "missing:\n" + missing + "\nReinstall the app, then try again.";
  } else {
    text = chinese ? "程序初始化失败，无法创建显示窗口。\n\n可能原因：显卡驱动异常、程序文件被安全软件拦截，或安装不完整。\n"
                     "请更新显卡驱动或重新安装后再试。"
                   : "The app failed to initialize and could not create its window.\n\nPossible causes: "
                     "graphics driver problems, files blocked by security software, or an incomplete "
                     "installation.\nUpdate the graphics driver or reinstall, then try again.";
  }
  if (!log_path.empty()) text += (chinese ? "\n\n日志位置：\n" : "\n\nLog file:\n") + log_path;
  return text;
}

void ShowInitError(std::string_view message, const std::string& missing) {
  // Read before anything else, since the calls below could replace the code.
  const int code = platform::GetLastError();
  StartupLog("[E-INIT-04] " + std::string(message) + " lastError=" + std::to_string(static_cast<uint32_t>(code)) +
             (missing.empty() ? "" : " missing=" + missing));
  std::string text = InitErrorText(UiLanguageIsChinese(), StartupLogPath(), missing);
  const std::string& product = AppIdentity().product;
  platform::MessageBoxError(product.empty() ? "Error" : product, text);
}

}  // namespace nimbra::runner

// The start-up log (a small UTF-8 file under the user's application-data
// folder, every line also copied to the diagnostic output) and the start-up
// error dialog.
//
// Linux layer: the application-data folder is $XDG_DATA_HOME (by default
// $HOME/.local/share), the version resource is compiled in (version.h), the
// diagnostic output is standard error, the OS version comes from uname and
// the display adapters from XRandR's providers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nimbra::runner {

inline constexpr uint64_t kStartupLogLimit = 262144;
inline constexpr size_t kPathLimit = 4096;  // paths this long or longer count as absent

struct Identity {
  std::string company, product;
};

// Computed once per process.
const Identity& AppIdentity();
const std::string& StartupLogPath();

void StartupLog(std::string_view message);
void LogLaunchBegin(size_t argument_count);
// Logs the failure with the error code current at the call and shows the
// error dialog, which names `missing` (a file the start needs) when given;
// returns once it is closed.
void ShowInitError(std::string_view message, const std::string& missing = {});
// The full path of a file the start needs (relative paths are taken from
// the executable's folder) when it is not there to be read, else empty.
std::string MissingFile(const std::string& path);

// Helpers, exposed for tests.
std::string SanitizePathComponent(std::string_view text);
std::string ExecutableBaseName(std::string_view path);
std::string DescribeOsVersion();
std::string DescribeGpus();
std::string StartupLogLine(std::string_view message);  // one line, time stamp and process id in front
bool UiLanguageIsChinese();
// The dialog's text for the language, naming the missing file when one is
// given, with the log-file lines when a path is given.
std::string InitErrorText(bool chinese, const std::string& log_path, const std::string& missing = {});
// Computes the path afresh from the given folder and identity (what
// StartupLogPath does once).
std::string ComputeStartupLogPath(const std::string& app_data, const Identity& id);
// Appends one line to the file at `path`, starting it anew past the limit.
void AppendStartupLine(const std::string& path, std::string_view message);

}  // namespace nimbra::runner

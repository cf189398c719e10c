// The engine apply: prepares a parsed configuration while the running one
// keeps routing every connection and datagram, then switches to it in one
// step once its providers have had their chance to load (each kind at most
// 5 s). Of applies that overlap the newest wins: an older one still
// preparing is discarded and ends when the newest has switched.
//
// The apply never fails; a step that cannot be carried out logs and the apply
// goes on. Steps whose owning component is not part of the engine yet are
// kept as named calls; when the configuration holds something for such a
// step, its name is returned, so callers can tell the user what was not put
// into effect instead of reporting it done.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/asio/asio.h"
#include "common/errors/error.h"
#include "config/config.h"

namespace nimbra::hub::executor {

// The steps of `cfg` not put into effect (empty: everything applied).
Task<std::vector<std::string>> ApplyConfig(const config::Config& cfg);

// The general view of the live engine.
config::General GetGeneral();

// Reads a profile file (missing or empty is an error) and parses it.
Result<config::Config> ParseWithPath(const std::string& path);
Result<config::Config> ParseWithBytes(std::string_view bytes);

// Closes what must not outlive the process.
void Shutdown();

// Called with a provider's name after its initial load succeeded; any thread.
void SetProviderLoadedHook(std::function<void(const std::string&)> hook);

// Binds the parse pipeline's temporary general update to this package.
void BindTemporaryUpdateGeneral();

}  // namespace nimbra::hub::executor

// The front of the apply step used by the request channel: re-creates the
// REST controller, then runs the engine apply.
#pragma once

#include <string>
#include <vector>

#include "common/asio/asio.h"
#include "config/config.h"

namespace nimbra::hub {

// The steps not put into effect, as executor::ApplyConfig reports them; each
// was logged as a warning.
Task<std::vector<std::string>> ApplyConfig(const config::Config& cfg);

// The warning for a configured REST endpoint, which this engine cannot open.
void WarnControllerUnavailable();

}  // namespace nimbra::hub

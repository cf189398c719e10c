// The front of the apply step used by the request channel: re-creates the
// REST controller, then runs the engine apply.
#pragma once

#include <string>
#include <vector>

#include "common/asio/asio.h"
#include "config/config.h"
#include "hub/route/route.h"

namespace nimbra::hub {

// The steps not put into effect, as executor::ApplyConfig reports them; each
// was logged as a warning.
Task<std::vector<std::string>> ApplyConfig(const config::Config& cfg);

// The controller settings of a configuration (the UI folder is not part of
// them; ApplyConfig sets it).
route::Config RouteConfig(const config::Config& cfg);

}  // namespace nimbra::hub

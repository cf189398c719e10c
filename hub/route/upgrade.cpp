// POST /upgrade and /upgrade/ui: the core and web-UI updaters.
#include "hub/route/router.h"

namespace nimbra::route {

void AddUpgradeRoutes(Router&) {}

}  // namespace nimbra::route

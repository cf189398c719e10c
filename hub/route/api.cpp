#include "hub/route/router.h"

namespace nimbra::route {

void AddApiRoutes(Router&) {}
void AddUpgradeRoutes(Router&) {}
void AddDohRoute(Router&, std::string) {}

}  // namespace nimbra::route

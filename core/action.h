#pragma once

namespace nimbra::core {
// Fills the method table with the handlers of the core's main package.
void RegisterActions();
}  // namespace nimbra::core

#pragma once

namespace nimbra::core {
// Connects the engine's packages once at start: the configuration sections
// to their parsers, the rule providers to the tunnel.
void InitEngine();
}  // namespace nimbra::core

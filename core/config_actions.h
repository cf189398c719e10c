#pragma once

namespace nimbra::core {
// The configuration methods: setupConfig, updateConfig, getConfig,
// validateConfig, startListener, stopListener and shutdown (also the exit
// clean-up's shutdown step).
void RegisterConfigActions();
}  // namespace nimbra::core

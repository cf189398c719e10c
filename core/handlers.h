// The request channel's methods that work on the running engine: proxies and
// group selection, delay tests, traffic and connections, the external
// providers, data files, memory, country lookups and file deletion.
#pragma once

namespace nimbra::core {

// Adds the methods to the table and fills the delay-result push hook.
void RegisterHandlers();

}  // namespace nimbra::core

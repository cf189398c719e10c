// The system hosts file: read, parsed into a by-name map and cached. The
// cache is trusted for 5 seconds at a time; after that the file's
// modification time and size decide whether it is read again.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nimbra::resolver::hosts {

// The address texts and the canonical name of host in the system hosts file
// (both empty when the name is absent or the file is missing).
std::pair<std::vector<std::string>, std::string> LookupStaticHost(std::string_view host);

// The file that LookupStaticHost reads ("/etc/hosts" unless replaced).
std::string Path();
void SetPath(std::string path);
// Ends the current 5-second trust period, so the next lookup looks at the
// file again (tests and tools).
void ExpireCache();

}  // namespace nimbra::resolver::hosts

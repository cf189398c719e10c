// The rule-set bundle: a 7z archive in the home directory whose members
// give rule providers their first content.
#pragma once

#include <memory>
#include <string>

#include "component/resource/fetcher.h"

namespace nimbra::rules::bundle {

// Opens `path_in_bundle` in the archive at `archive_path` (empty: the home
// directory's BundleMRS.7z). Errors: "open bundle file error: ..." and
// "open path in bundle file error: ..." (invalid paths, missing members).
Result<std::unique_ptr<resource::BundleMember>> Open(const std::string& path_in_bundle,
                                                     const std::string& archive_path = {});
// None for an empty path; otherwise an opener of that member.
resource::BundleFile MakeBundleFile(const std::string& path_in_bundle);

}  // namespace nimbra::rules::bundle

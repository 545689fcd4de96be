#pragma once
// Blocking folder helpers of the core client: run them on the blocking pool.
#include <string>

#include "platform/base/error.h"

namespace yorvnativeclient_core::common {

// True when a file or folder exists at `path`, through links. A failed
// query, whatever its reason (a link that leads nowhere included), counts as
// nothing there.
bool path_exists(const std::string& path) noexcept;

// Removes `folder` and everything below it. Unlike a plain recursive
// removal, a folder that does not exist is an error: callers report that
// nothing was there to clean.
platform::Result<void> remove_folder_tree(const std::string& folder);

}  // namespace yorvnativeclient_core::common

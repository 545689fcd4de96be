#pragma once
// Local folders of the core: the size of what a folder holds, and the
// private folders where staged parts of an object are kept.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/runtime/async.h"
#include "platform/base/error.h"
#include "yorv_sdk/request/error.h"

namespace yorvnativeclient_core::common {

// The bytes held below `folder`: the sizes of every entry that is not a
// folder (a symbolic link counts by its own size, never followed), summed
// over every sub-folder. The first error met ends the walk with that error
// and no partial total. Blocking: run it on the blocking pool.
platform::Result<std::uint64_t> get_folder_size(std::string_view folder);

// mkdir -p where every folder created is private (0700); existing folders
// are kept as they are. Blocking: run it on the blocking pool.
platform::Result<void> create_private_folders(const std::string& path);

// The folder under `base_folder` that belongs to the pair (first, second):
// "{base}/{2 hex digits}/{62 hex digits}" of a SHA-256 over both texts with
// their boundary marked, so that two different pairs never share a folder
// even when their concatenations are equal.
std::string base_path_for(std::string_view base_folder, std::string_view first,
                          std::string_view second);

// base_path_for(...), created with every missing parent on the blocking
// pool. Folders it creates are private to the user (0700): they hold user
// data. An existing folder is no error; nothing created is removed again on
// failure. Errors are client errors with the I/O error's text, or
// "background task failed".
asio::awaitable<yorv_sdk::Result<std::string>> get_base_path(std::string base_folder,
                                                             std::string first, std::string second);

}  // namespace yorvnativeclient_core::common

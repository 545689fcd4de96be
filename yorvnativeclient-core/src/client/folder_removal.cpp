/*
 * Tests whether a path exists and removes folder trees, reporting failures as values instead of
 * exceptions.
 */
#include "client/folder_removal.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace yorvnativeclient_core::common {

bool path_exists(const std::string& path) noexcept {
  std::error_code error;
  // Follows links: a link that leads nowhere is nothing there.
  const auto status = std::filesystem::status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

platform::Result<void> remove_folder_tree(const std::string& folder) {
  std::error_code error;
  // Links are not followed: if the folder is itself a link, the link goes and its target stays.
  const auto status = std::filesystem::symlink_status(folder, error);
  if (!error && status.type() == std::filesystem::file_type::not_found) {
    // remove_all treats a missing path as success, so absence has to become an error before it is
    // called.
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  if (!error) std::filesystem::remove_all(folder, error);
  if (error) {
    return platform::make_error(
        platform::Errc::io,
        error.message() + " (os error " + std::to_string(error.value()) + ")", error.value());
  }
  return {};
}

}  // namespace yorvnativeclient_core::common

/*
 * Cuts names out of keys and paths as views into the caller's text, which must outlive the result.
 */
#include "yorvnativeclient_core/common/names.h"

namespace yorvnativeclient_core::common {

std::string_view split_object_name(std::string prefix, std::string_view key) noexcept {
  if (!prefix.empty() && key.starts_with(prefix)) return key.substr(prefix.size());
  return key;
}

// Trailing slashes are dropped first: "a/b//" gives "b", and "//" gives an empty view.
std::string_view get_base_folder_name(std::string_view path) noexcept {
  const auto last_kept = path.find_last_not_of('/');
  if (last_kept == std::string_view::npos) return {};
  path = path.substr(0, last_kept + 1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Trailing slashes count here: "a/b/" gives an empty view.
std::string_view get_base_object_name(std::string_view key) noexcept {
  const auto slash = key.rfind('/');
  return slash == std::string_view::npos ? key : key.substr(slash + 1);
}

}  // namespace yorvnativeclient_core::common

#pragma once
// Pure helpers on object keys and folder paths. Comparisons are byte-wise
// and case-sensitive; "/" is the only separator. Results are views into the
// argument, valid as long as it is.
#include <string>
#include <string_view>

namespace yorvnativeclient_core::common {

// `key` without `prefix` when `prefix` is not empty and begins `key`; else
// `key` unchanged.
std::string_view split_object_name(std::string prefix, std::string_view key) noexcept;

// The last name of `path` after its trailing "/" are removed ("a/b//" -> "b");
// empty for an empty path or one made only of "/".
std::string_view get_base_folder_name(std::string_view path) noexcept;

// What follows the last "/" of `key` (empty when `key` ends with "/"), or the
// whole key when it holds none.
std::string_view get_base_object_name(std::string_view key) noexcept;

}  // namespace yorvnativeclient_core::common

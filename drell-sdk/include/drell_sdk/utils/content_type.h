#pragma once
// Content types named from the extension of a file path.
#include <optional>
#include <string_view>

namespace drell_sdk::utils {

// The extension of the path's last component (trailing "/" ignored): the
// text after its last "."; none for a component without a "." or whose
// only "." comes first (".profile"), and for "." and "..".
std::optional<std::string_view> file_extension(std::string_view path);

// The media type of the path's extension: the SDK's own table of common
// types first (extension compared in lower case), then a general table
// (extension as written); none when neither knows it. Never a default.
std::optional<std::string_view> recognize_content_type(std::string_view path);

}  // namespace drell_sdk::utils

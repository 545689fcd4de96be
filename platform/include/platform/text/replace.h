#pragma once
// Replacing every occurrence of a piece of text.
#include <string>
#include <string_view>

namespace platform {

// `text` with every occurrence of `from` replaced by `to`, scanning left to
// right without looking into what was put in. An empty `from` replaces
// nothing.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace platform

#pragma once
// The value of a JSON number with a fraction or an exponent, shared by the
// tree and the streaming parser.
#include <optional>
#include <string_view>

namespace platform::json::detail {

// `text` is the whole number as the document spells it; `boost_value` is
// Boost's reading of it. Nothing when the number is beyond a double's range:
// Boost makes it infinite, which the writer writes as `Infinity`, a text the
// parser refuses, so such a number is refused as that text is.
std::optional<double> finite_double(double boost_value, std::string_view text) noexcept;

}  // namespace platform::json::detail

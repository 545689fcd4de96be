#include "json/number.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace platform::json::detail {

std::optional<double> finite_double(double boost_value, std::string_view text) noexcept {
  // Boost 1.81 rounds some numbers one unit off in the last place, so that
  // a value does not survive writing and reading back; from_chars rounds
  // correctly.
  double exact = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, exact);
  const double value = error == std::errc() && stop == end ? exact : boost_value;
  if (std::isinf(value)) return std::nullopt;
  return value;
}

}  // namespace platform::json::detail

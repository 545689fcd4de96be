/*
 * Helpers for the JSON readers: a map that may be null, and a record of which required keys were
 * met.
 */
#include "drell_sdk/types/json_fields.h"

#include <fmt/format.h>

namespace drell_sdk::types {

platform::Result<void> read_null_default(const boost::json::value& value, StringMap& out) {
  if (value.is_null()) {
    // Clearing drops entries left from an earlier read.
    out.clear();
    return {};
  }
  return platform::json::read_json(value, out);
}

void RequiredFields::saw(std::string_view name) noexcept {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) seen_[i] = true;
  }
}

platform::Result<void> RequiredFields::check() const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (!seen_[i]) {
      // Reports only the first missing name, in list order.
      return platform::make_error(platform::Errc::parse,
                                  fmt::format("missing field `{}`", names_[i]));
    }
  }
  return {};
}

}  // namespace drell_sdk::types

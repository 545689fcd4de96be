/*
 * Stores headers in a list under lower-case names, so set() and get() ignore ASCII case and
 * setting a name again replaces its value in place.
 */
#include "drell_sdk/types/header_map.h"

#include "platform/text/unicode.h"

namespace drell_sdk::types {

void HeaderMap::set(std::string_view name, std::string value) {
  std::string lowered = platform::ascii_lower(name);
  for (Entry& entry : entries_) {
    if (entry.first == lowered) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::move(lowered), std::move(value));
}

// The view points into the stored value, and a later set() may invalidate it.
std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  const std::string lowered = platform::ascii_lower(name);
  for (const Entry& entry : entries_) {
    if (entry.first == lowered) return std::string_view(entry.second);
  }
  return std::nullopt;
}

}  // namespace drell_sdk::types

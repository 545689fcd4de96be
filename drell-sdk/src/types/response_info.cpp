/*
 * Looks up one response header; the returned view points into the stored headers and must not
 * outlive them.
 */
#include "drell_sdk/types/response_info.h"

namespace drell_sdk::types {

std::optional<std::string_view> ResponseInfo::header(std::string_view name) const {
  const auto found = headers.find(std::string(name));
  if (found == headers.end()) return std::nullopt;
  return std::string_view(found->second);
}

}  // namespace drell_sdk::types

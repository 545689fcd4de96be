#pragma once
// Documents for the JSON tests: nesting deep enough to reach a reader's
// depth limit.
#include <cstddef>
#include <string>

namespace platform::json::json_testing {

inline std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

inline std::string nested_objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "null";
  text += std::string(depth, '}');
  return text;
}

}  // namespace platform::json::json_testing

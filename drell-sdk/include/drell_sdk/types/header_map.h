#pragma once
// The headers of one request as the SDK builds them: lower-case names in
// the order they were first set, one value each.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drell_sdk::types {

class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::string>;

  // Sets `name` (any case) to `value`, replacing a value set before.
  void set(std::string_view name, std::string value);
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace drell_sdk::types

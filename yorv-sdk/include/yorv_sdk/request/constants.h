#pragma once
// The SDK's fixed vocabulary: operation-name sets, refused caller headers,
// default endpoints by region, the service's S3-compatible hosts, and the
// name patterns. Built once on first use, read without locks afterwards.
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace yorv_sdk::constant {

// A set of fixed names compared byte for byte.
class NameSet {
 public:
  NameSet(std::initializer_list<std::string_view> names) : names_(names) {}
  bool contains(std::string_view name) const { return names_.contains(name); }
  std::size_t size() const noexcept { return names_.size(); }

 private:
  std::unordered_set<std::string_view> names_;
};

class EndpointMap {
 public:
  EndpointMap(std::initializer_list<std::pair<const std::string_view, std::string_view>> entries)
      : entries_(entries) {}
  std::optional<std::string_view> get(std::string_view region) const {
    auto it = entries_.find(region);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  std::unordered_map<std::string_view, std::string_view> entries_;
};

const NameSet& ALL_UPLOAD_OPERATIONS();
const NameSet& STREAM_UPLOAD_OPERATIONS();
const NameSet& NO_IDEMPOTENT_OPERATIONS();
const NameSet& AUTO_RECOGNIZE_CONTENT_TYPE_OPERATIONS();
// Lower-case header names a caller may not add to a request.
const NameSet& NOT_ALLOWED_REQUEST_HEADER();
const EndpointMap& REGION_ENDPOINTS();
const EndpointMap& REGION_CONTROL_ENDPOINTS();
const NameSet& YORV_S3_ENDPOINTS();

// "^[a-z0-9-]+$": the whole text is lower-case letters, digits and "-".
bool bucket_regex_is_match(std::string_view text) noexcept;
// One code point in U+4E00..U+9FA5.
bool chinese_regex_is_match(char32_t code_point) noexcept;

}  // namespace yorv_sdk::constant

#pragma once
// Content types named from the file extension of an object key.
#include <cstddef>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk::constant {

// A fixed table from lower-case file extension (no dot) to media type.
class MimeTypeMap {
 public:
  using Entries = std::unordered_map<std::string_view, std::string_view>;

  explicit MimeTypeMap(Entries entries) : entries_(std::move(entries)) {}
  std::optional<std::string_view> get(std::string_view extension) const {
    const auto it = entries_.find(extension);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::size_t size() const noexcept { return entries_.size(); }
  Entries::const_iterator begin() const noexcept { return entries_.begin(); }
  Entries::const_iterator end() const noexcept { return entries_.end(); }

 private:
  Entries entries_;
};

// Built on first use; read without locks afterwards.
const MimeTypeMap& MIME_TYPES();

}  // namespace yorv_sdk::constant

namespace yorv_sdk::internal {

using yorv_sdk::auto_recognize_content_type;

// The extension of a key as the table is keyed: everything after the last
// ".", lower-cased; empty when there is no dot or when no key of the table
// can match.
std::optional<std::string_view> mime_type_of_key(std::string_view key);

}  // namespace yorv_sdk::internal

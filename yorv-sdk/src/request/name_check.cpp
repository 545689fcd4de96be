#include "yorv_sdk/request/name_check.h"

#include "yorv_sdk/request/constants.h"

namespace yorv_sdk {

namespace {

bool is_white_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Result<void> check_bucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) {
    return client_error("invalid bucket name, the length must be [3, 63]");
  }
  if (bucket.front() == '-' || bucket.back() == '-') {
    return client_error(
        "invalid bucket name, the bucket name can be neither starting with '-' nor ending with "
        "'-'");
  }
  if (!constant::bucket_regex_is_match(bucket)) {
    return client_error("invalid bucket name, the character set is illegal");
  }
  return {};
}

Result<CheckedNames> check_bucket_and_key(const InputDescriptor& input, bool is_custom_domain) {
  CheckedNames names;
  names.operation = input.operation();
  // An input without a key or bucket answers with an error: it is dropped.
  if (Result<std::string_view> key = input.key()) {
    if (key->empty()) return client_error("invalid object name");
    names.key = *key;
  }
  if (Result<std::string_view> bucket = input.bucket()) {
    if (!is_custom_domain) {
      if (auto checked = check_bucket(trim(*bucket)); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
    names.bucket = *bucket;
  }
  return names;
}

}  // namespace yorv_sdk

#include "yorv_sdk/request/name_check.h"

#include "request/unicode_text.h"
#include "yorv_sdk/request/constants.h"

namespace yorv_sdk {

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
      // The same trim as the translators and pre-signed URLs make: the name
      // checked is the name sent.
      if (auto checked = check_bucket(internal::trim_unicode_white_space(*bucket)); !checked) {
        return std::unexpected(std::move(checked.error()));
      }
    }
    names.bucket = *bucket;
  }
  return names;
}

}  // namespace yorv_sdk

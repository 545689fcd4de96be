#pragma once
// The check of bucket names and object keys that runs once per operation,
// before any request is built: a refusal costs no attempt.
#include <string>
#include <string_view>

#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/input.h"

namespace yorv_sdk {

// 3 to 63 bytes, no "-" at either end, lower-case letters, digits and "-"
// only; the first rule broken gives the error.
Result<void> check_bucket(std::string_view bucket);

struct CheckedNames {
  std::string_view operation;
  std::string_view bucket;  // as the input gives it (untrimmed); empty when it has none
  std::string_view key;     // empty when the input has none

  friend bool operator==(const CheckedNames&, const CheckedNames&) = default;
};

// A key that the input gives must not be empty ("invalid object name",
// checked first); a bucket that it gives is checked trimmed of Unicode
// white space, as the translators and pre-signed URLs trim it, unless the
// domain is the caller's own. An input that answers its bucket or key with
// an error has none. The texts borrow from the input.
Result<CheckedNames> check_bucket_and_key(const InputDescriptor& input, bool is_custom_domain);

}  // namespace yorv_sdk

#pragma once
// The platform's text helpers under the names signing, the setters and the
// log set-up use. Header names that reach the wire are HTTP tokens (ASCII),
// for which ASCII lower-casing is the whole of Unicode lower-casing.
#include "platform/text/unicode.h"

namespace yorv_sdk::internal {

using platform::append_ascii_lower;
using platform::ascii_lower;
using platform::decode_utf8;
using platform::equals_ignore_ascii_case;
using platform::is_unicode_white_space;
using platform::kInvalidCodePoint;
using platform::trim_ascii_white_space;
using platform::trim_unicode_white_space;
using platform::unicode_lower;

}  // namespace yorv_sdk::internal

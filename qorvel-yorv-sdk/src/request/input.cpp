/*
 * Validates the bucket and the object key of an operation's input and hands back the operation
 * name on success. The bucket is checked with surrounding Unicode white space trimmed, which needs
 * whole UTF-8 characters decoded at both ends of the text.
 */
#include "qorvel_yorv_sdk/request/input.h"

#include "platform/text/utf8.h"
#include "qorvel_yorv_sdk/request/fields.h"

namespace qorvel_yorv_sdk {
namespace {

// The code point of a valid sequence.
std::uint32_t code_point(std::string_view c) {
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(c[i])); };
  switch (c.size()) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// Unicode's White_Space property.
bool white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Returns a view into text, so the caller's buffer must outlive it. Malformed UTF-8 at either end
// stops the trimming there.
std::string_view trim_white_space(std::string_view text) {
  // Leading characters.
  while (!text.empty()) {
    const platform::Utf8Read read = platform::read_utf8(text, 0);
    if (read.length == 0 || !white_space(code_point(text.substr(0, read.length)))) break;
    text.remove_prefix(read.length);
  }
  // Trailing characters: find the start of the last one.
  while (!text.empty()) {
    // Continuation bytes have the form 10xxxxxx, so stepping back over them finds the lead byte.
    // For a trailing E3 80 80 (U+3000), start moves from the last 80 to E3, and the three bytes
    // are removed together.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const platform::Utf8Read read = platform::read_utf8(text, start);
    if (read.length == 0 || start + read.length != text.size() ||
        !white_space(code_point(text.substr(start, read.length)))) {
      break;
    }
    text.remove_suffix(read.length);
  }
  return text;
}

}  // namespace

Result<std::string_view> check_bucket_and_key(const InputDescriptor& input,
                                              std::string_view bucket) {
  // An input without an object key skips this test; only a key that is present and empty fails.
  if (const auto key = input.object_key(); key && key->empty()) return client_error("invalid object name");
  // Trimming serves the check alone: " abc " passes, but the trimmed name is not handed back to
  // the caller.
  if (auto checked = check_bucket(trim_white_space(bucket)); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  return input.operation();
}

}  // namespace qorvel_yorv_sdk

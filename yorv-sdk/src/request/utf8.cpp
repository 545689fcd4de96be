/*
 * Locates the first byte sequence that breaks UTF-8 in a text and words it as an error message.
 */
#include "request/utf8.h"

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace yorv_sdk::detail {

std::optional<Utf8Problem> find_utf8_problem(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const platform::Utf8Read read = platform::read_utf8(text, i);
    if (read.length != 0) {
      i += read.length;
      continue;
    }
    // A zero error length marks a sequence cut off by the end of the text, so no byte count is
    // kept.
    if (read.error_length == 0) return Utf8Problem{i, std::nullopt};
    return Utf8Problem{i, read.error_length};
  }
  return std::nullopt;
}

std::string describe_utf8_problem(const Utf8Problem& problem) {
  if (!problem.length)
    return fmt::format("incomplete utf-8 byte sequence from index {}", problem.index);
  return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *problem.length,
                     problem.index);
}

}  // namespace yorv_sdk::detail

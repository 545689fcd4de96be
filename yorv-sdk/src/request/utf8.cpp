#include "request/utf8.h"

#include <fmt/format.h>

namespace yorv_sdk::detail {

std::optional<Utf8Problem> find_utf8_problem(std::string_view text) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size) {
    const unsigned char lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    unsigned char low = 0x80;  // bounds of the second byte
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return Utf8Problem{i, 1};
    }
    // The valid prefix decides: a bad byte names the sequence up to it, an
    // end of text inside a sequence makes it incomplete.
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= size) return Utf8Problem{i, std::nullopt};
      const unsigned char c = bytes[i + k];
      const unsigned char lo = k == 1 ? low : 0x80;
      const unsigned char hi = k == 1 ? high : 0xBF;
      if (c < lo || c > hi) return Utf8Problem{i, k};
    }
    i += width;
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

#pragma once
// UTF-8 validation for texts taken from responses.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace yorv_sdk::detail {

struct Utf8Problem {
  std::size_t index = 0;              // offset of the first byte of the bad sequence
  std::optional<std::size_t> length;  // bytes of the bad sequence; none when cut short
};

// Nothing when `text` is valid UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
std::optional<Utf8Problem> find_utf8_problem(std::string_view text) noexcept;

// "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8
// byte sequence from index {}".
std::string describe_utf8_problem(const Utf8Problem& problem);

}  // namespace yorv_sdk::detail

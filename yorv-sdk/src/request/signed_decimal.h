#pragma once
// Strict signed decimals of header values.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace yorv_sdk::detail {

// An optional "+" or "-" and one or more digits, nothing else, within the
// signed 64-bit range.
inline std::optional<std::int64_t> parse_signed_decimal(std::string_view text) noexcept {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes "-" but not "+": parse from the minus sign or the digits.
  const char* first = text.front() == '-' ? text.data() : digits.data();
  const char* last = text.data() + text.size();
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc() || end != last) return std::nullopt;
  return value;
}

}  // namespace yorv_sdk::detail

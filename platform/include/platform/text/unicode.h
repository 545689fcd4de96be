#pragma once
// Small text helpers over UTF-8: code points, Unicode white space, ASCII
// case. Bytes that do not form valid UTF-8 are treated as ordinary
// characters that are not white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// What decode_utf8 yields for a byte that starts no valid UTF-8 sequence.
inline constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;

// Decodes the code point that starts at `pos` and advances `pos` past it;
// an invalid byte yields kInvalidCodePoint and advances by one.
char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept;

// True for the code points with the Unicode White_Space property.
bool is_unicode_white_space(char32_t code_point) noexcept;

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// The text without leading and trailing ASCII white space (space, tab,
// line feed, vertical tab, form feed, carriage return).
std::string_view trim_ascii_white_space(std::string_view text) noexcept;

// Full Unicode lower-casing of a UTF-8 text, the same on every machine
// whatever its locales: U+0130 becomes "i" and a combining dot above, and a
// capital sigma that ends a word becomes the final small sigma. Bytes that
// are not valid UTF-8 are kept as they are.
std::string unicode_lower(std::string_view text);

// ASCII letters lower-cased, every other byte unchanged.
std::string ascii_lower(std::string_view text);
void append_ascii_lower(std::string& out, std::string_view text);

// Case-insensitive comparison of ASCII letters; other bytes must be equal.
bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept;

}  // namespace platform

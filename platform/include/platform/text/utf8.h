#pragma once
// Showing outside text in messages and debug forms.
//
// Error texts reach Python as `str`, so they must be valid UTF-8 even when
// the value they show is not (a header, a name from the network) or is cut
// short. Both forms here read the text as UTF-8 and write every byte that
// is not part of a valid sequence as "\xHH"; a cut falls between characters.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// How the bytes at `text[pos]` read as UTF-8 (no overlong forms, surrogates
// or code points above U+10FFFF). A valid sequence gives its `length`, 1 to
// 4. Otherwise `length` is 0 and `error_length` counts the bytes of the
// broken sequence: the lead byte and the continuation bytes before the
// first bad one (1 for a byte that starts no sequence), or 0 when the text
// ends inside the sequence.
struct Utf8Read {
  std::size_t length = 0;
  std::size_t error_length = 0;
};
Utf8Read read_utf8(std::string_view text, std::size_t pos) noexcept;

// At most `max_bytes` bytes of `text`, followed by "..." when it was cut.
void append_excerpt(std::string& out, std::string_view text, std::size_t max_bytes);
std::string excerpt(std::string_view text, std::size_t max_bytes);

// True when the whole text is valid UTF-8.
bool is_valid_utf8(std::string_view text) noexcept;

// The text read as UTF-8 with every invalid sequence (each maximal run of
// bytes that starts a character and cannot complete it, or one stray byte)
// replaced by U+FFFD, as a text cut inside a character ends.
std::string utf8_lossy(std::string_view text);

// The debug form of a text: in double quotes, with '"', '\\', '\n', '\r',
// '\t' and '\0' escaped by a backslash, other control characters as
// "\u{1f}", and invalid bytes as "\xHH".
void append_debug_quoted(std::string& out, std::string_view text);
std::string debug_quoted(std::string_view text);

}  // namespace platform

/*
 * Turns log levels into fixed upper-case names and parses words back into levels. Parsing trims
 * blanks, then compares the word with a lower-case table, ignoring ASCII case, so the name given
 * for a listed level parses back to that level.
 */
#include "platform/log/level.h"

#include <array>
#include <string>

namespace platform::log {
namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// Only `text` is folded, so `lower` must already be lower case: an upper-case letter in the table
// would never match. The size check keeps lower[i] in range.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

struct Named {
  std::string_view name;
  Level level;
};
constexpr std::array<Named, 6> kNames{{{"off", Level::off},
                                       {"error", Level::error},
                                       {"warn", Level::warn},
                                       {"info", Level::info},
                                       {"debug", Level::debug},
                                       {"trace", Level::trace}}};

}  // namespace

std::string_view level_name(Level level) noexcept {
  switch (level) {
    case Level::off:
      return "OFF";
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  // Reached only by a value that is none of the cases above, such as a cast integer; parse_level
  // rejects this text.
  return "?";
}

Result<Level> parse_level(std::string_view text) {
  const std::string_view word = trim(text);
  for (const Named& named : kNames) {
    if (equals_ignoring_case(word, named.name)) return named.level;
  }
  // Quotes the trimmed word: " loud " is reported as "loud".
  return make_error(Errc::parse, "unknown level \"" + std::string(word) + "\"");
}

}  // namespace platform::log

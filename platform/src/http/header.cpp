#include "platform/http/header.h"

#include <string>

namespace platform::http {

namespace {
bool is_tchar(unsigned char c) noexcept {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

// The text with bytes outside visible ASCII shown as '?', for messages.
std::string printable(std::string_view text) {
  std::string out(text.substr(0, 64));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) c = '?';
  }
  return out;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

bool is_token(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_tchar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<void> validate_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) {
    return make_error(Errc::invalid_argument, "invalid header name \"" + printable(name) + "\"");
  }
  // One pass over the value, as every header of every request comes here.
  // CR, LF or NUL would split or cut the block; the other control
  // characters would not, yet no field value may carry them: a server
  // refuses the request, or worse, passes them on to what reads its logs.
  bool breaks = false;
  bool controls = false;
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) continue;
    if (byte == '\r' || byte == '\n' || byte == '\0') {
      breaks = true;
      break;
    }
    if (byte != '\t') controls = true;
  }
  if (breaks) {
    return make_error(Errc::invalid_argument, "invalid value of header " + std::string(name) +
                                                  ": it holds a line break or NUL");
  }
  if (controls) {
    return make_error(Errc::invalid_argument, "invalid value of header " + std::string(name) +
                                                  ": it holds a control character");
  }
  return {};
}

std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) noexcept {
  for (const auto& header : headers) {
    if (equal_ignoring_case(header.name, name)) return std::string_view(header.value);
  }
  return std::nullopt;
}

}  // namespace platform::http

#pragma once
// HTTP header fields as the client sends and receives them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::http {

// One header field; names keep the case they were given or received in.
struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// A name must be an HTTP token (RFC 9110); a value may hold tabs, visible
// ASCII and bytes from 0x80 up, never another control character: CR, LF
// or NUL would split or cut the header block, the rest are refused by
// servers. The error names the header but never quotes the value.
Result<void> validate_header(std::string_view name, std::string_view value);
bool is_token(std::string_view text) noexcept;

// The value of the first header named `name` (compared without case).
std::optional<std::string_view> find_header(const std::vector<Header>& headers,
                                            std::string_view name) noexcept;

}  // namespace platform::http

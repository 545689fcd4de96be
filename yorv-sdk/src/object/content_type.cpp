#include "yorv_sdk/object/content_type.h"

#include <array>

#include "yorv_sdk/request/constants.h"

namespace yorv_sdk {
namespace internal {

std::optional<std::string_view> mime_type_of_key(std::string_view key) {
  const std::size_t dot = key.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view extension = key.substr(dot + 1);
  // Every key of the table is short ASCII. Under Unicode lower-casing the
  // only non-ASCII character that becomes ASCII is the Kelvin sign
  // (U+212A, bytes E2 84 AA), which becomes "k"; any other non-ASCII
  // character leaves the extension unmatched.
  std::array<char, 16> lowered;
  std::size_t length = 0;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    if (length == lowered.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(extension[i]);
    if (byte < 0x80) {
      lowered[length++] = static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
    } else if (extension.substr(i, 3) == "\xE2\x84\xAA") {
      lowered[length++] = 'k';
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  if (length == 0) return std::nullopt;
  return constant::MIME_TYPES().get(std::string_view(lowered.data(), length));
}

}  // namespace internal

void auto_recognize_content_type(HttpRequest& request, bool auto_content_type) {
  if (!auto_content_type || request.key.empty()) return;
  // A caller's type is written under exactly this name and always wins.
  if (request.header.contains("Content-Type")) return;
  if (!constant::AUTO_RECOGNIZE_CONTENT_TYPE_OPERATIONS().contains(request.operation)) return;
  if (const auto type = internal::mime_type_of_key(request.key)) {
    request.header.emplace("Content-Type", std::string(*type));
  }
}

}  // namespace yorv_sdk

// The object named by one line of an object-list file.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/listing/iterator_stream.h"

namespace yorvnativeclient_core::iterator_stream {
namespace {

constexpr std::string_view kScheme = "yorv://";

// These are the code points Unicode counts as white space, so trimming also removes a no-break
// space (0xA0) or an ideographic space (0x3000).
bool is_white_space(std::uint32_t code) noexcept {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 ||
         code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
         code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
}

// The code point that starts at `at` and its length; lines are valid UTF-8.
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view text, std::size_t at) noexcept {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  // A sequence that would run past the end counts as a single byte, which keeps the loop below
  // within the text.
  if (at + length > text.size()) return {lead, 1};
  // The mask keeps the payload bits of the lead byte, 0x0F for three bytes. E3 80 80 gives 3, then
  // 0xC0, then 0x3000.
  std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  }
  return {code, length};
}

std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    auto [code, length] = decode_at(text, 0);
    if (!is_white_space(code)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // The last character may span several bytes, so step back over continuation bytes (10xxxxxx)
    // to the byte that starts it.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [code, length] = decode_at(text, start);
    if (!is_white_space(code)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace

yorv_sdk::Result<std::pair<std::string, std::string>> split_yorv_url(std::string_view url) {
  std::string_view text = trim_white_space(url);
  if (text.empty()) return std::unexpected(common::new_yorv_error("url is empty"));
  if (text.starts_with(kScheme)) text.remove_prefix(kScheme.size());
  const std::size_t slash = text.find('/');
  std::string_view bucket = text.substr(0, slash);
  std::string_view key =
      slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
  if (bucket.empty()) return std::unexpected(common::new_yorv_error("bucket is empty"));
  return std::pair<std::string, std::string>(bucket, key);
}

// Without metadata no request is made, so the object may not exist; its size of -1 tells
// split_objects that size, etag and crc64 are unknown. With metadata, a failed head request is the
// caller's error.
asio::awaitable<yorv_sdk::Result<YorvObject>> parse_yorv_url(
    std::string url, std::shared_ptr<yorv_client::YorvClient> client, bool with_metadata) {
  auto named = split_yorv_url(url);
  if (!named) co_return std::unexpected(std::move(named.error()));
  auto& [bucket, key] = *named;
  if (!with_metadata) {
    co_return YorvObject::make(std::move(bucket), std::move(key), -1, std::string(), 0,
                               std::nullopt, std::string(), std::nullopt);
  }
  auto head = co_await client->async_head_object(std::move(bucket), std::move(key), std::nullopt,
                                                 std::nullopt);
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return std::move(head->first);
}

}  // namespace yorvnativeclient_core::iterator_stream

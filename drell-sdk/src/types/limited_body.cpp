#include "drell_sdk/types/limited_body.h"

#include <fmt/format.h>

namespace drell_sdk::types {

asio::awaitable<error::Result<platform::Bytes>> read_limited_body(
    platform::http::Response& response, std::uint64_t limit, BodyLimitTexts texts) {
  if (const auto announced = response.content_length(); announced && *announced > limit) {
    co_return error::invalid_response(
        fmt::format(fmt::runtime(texts.too_large), *announced, limit));
  }
  platform::BytesMut buffer;
  // A small body, as most are, comes in one chunk: it is kept as it came.
  std::optional<platform::Bytes> only;
  for (;;) {
    auto chunk = co_await response.body().next();
    if (!chunk) co_return std::unexpected(error::Error::http_body(std::move(chunk.error())));
    if (!*chunk) break;
    const std::uint64_t held = only ? only->size() : buffer.size();
    if ((*chunk)->size() > limit - held) {
      co_return error::invalid_response(fmt::format(fmt::runtime(texts.exceeds), limit));
    }
    if (!only && buffer.empty()) {
      // Chunks are slices of the client's receive buffers: copy out.
      only = platform::Bytes::copy_from((*chunk)->span());
      continue;
    }
    if (only) {
      buffer.append(only->span());
      only.reset();
    }
    buffer.append((*chunk)->span());
  }
  if (only) co_return std::move(*only);
  co_return std::move(buffer).freeze();
}

}  // namespace drell_sdk::types

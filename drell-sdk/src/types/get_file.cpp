/*
 * Turns the headers of a file response into metadata and streams the file's body while checking
 * its CRC-64. The metadata must be read first, as the output takes its expected checksum from it.
 * Chunks are handed out as they arrive, so a mismatch shows only as an error at the end of the
 * body, where a clean end would otherwise be.
 */
#include "drell_sdk/types/get_file.h"

#include <fmt/format.h>

#include <charconv>

namespace drell_sdk::types {
namespace {

// Matched byte for byte against the stored header names, so it has to stay in lower case like
// them.
constexpr std::string_view kMetaPrefix = "x-drell-meta-";

std::string text_of(const ResponseInfo& info, std::string_view name) {
  return std::string(info.header(name).value_or(std::string_view()));
}

// Decimal with one optional "+" (and "-" when signed); 0 for anything else.
template <class T>
T number_of(std::optional<std::string_view> text) {
  if (!text || text->empty()) return 0;
  std::string_view digits = *text;
  // std::from_chars takes no leading "+", so it is removed here. A second sign is refused, or
  // "+-5" would be read as -5.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.starts_with('-') || digits.starts_with('+')) return 0;
  }
  T value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be a number: "12ab" stops early and gives 0, as does a value too large for
  // T.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return value;
}

}  // namespace

FileMetadata read_file_metadata(const ResponseInfo& info, bool head) {
  FileMetadata metadata;
  // The file's size; "content-length" only when the service named none.
  if (auto size = info.header("x-drell-file-size")) {
    metadata.size = number_of<std::int64_t>(size);
  } else {
    metadata.size = number_of<std::int64_t>(info.header("content-length"));
  }
  metadata.content_type = text_of(info, "content-type");
  metadata.etag = text_of(info, "x-drell-file-etag");
  metadata.hash_crc64ecma = number_of<std::uint64_t>(info.header("x-drell-file-hash-crc64-ecma"));
  metadata.created_at = number_of<std::int64_t>(info.header("x-drell-file-created-at"));
  metadata.updated_at = number_of<std::int64_t>(info.header("x-drell-file-updated-at"));
  metadata.file_type = text_of(info, "x-drell-file-type");
  metadata.storage_class = text_of(info, "x-drell-file-storage-class");
  for (const auto& [name, value] : info.headers) {
    // The prefix is cut off: "x-drell-meta-color" is stored under "color".
    if (name.starts_with(kMetaPrefix)) metadata.meta[name.substr(kMetaPrefix.size())] = value;
  }
  // A missing header compares unequal to "true". The second name counts only for a head request.
  metadata.is_folder = info.header("x-drell-file-is-folder") == "true" ||
                       (head && info.header("x-drell-is-folder") == "true");
  return metadata;
}

GetFileOutput::GetFileOutput(ResponseInfo info, FileMetadata metadata,
                             std::optional<std::string> content_range, bool check_crc,
                             ByteStream body)
    : FileMetadata(std::move(metadata)),
      response_info_(std::move(info)),
      content_range_(std::move(content_range)),
      body_(std::move(body)) {
  // A checksum of 0 is also what number_of gives for a missing header, so it means nothing to
  // compare. A content range means a partial body, which cannot match the whole file's checksum.
  if (check_crc && hash_crc64ecma != 0 && !content_range_) digest_.emplace();
}

asio::awaitable<platform::Result<std::optional<platform::Bytes>>> GetFileOutput::next() {
  auto item = co_await body_->next();
  if (!item) {
    // The message and native code are kept, but the error code becomes io whatever the source
    // reported.
    co_return platform::make_error(platform::Errc::io, std::move(item.error().message),
                                   item.error().native_code);
  }
  if (*item) {
    if (digest_) digest_->update((*item)->span());
    co_return item;
  }
  if (digest_) {
    const std::uint64_t computed = digest_->value();
    // Dropped before the comparison, so a further call after the end does not check again.
    digest_.reset();
    if (computed != hash_crc64ecma) {
      co_return platform::make_error(
          platform::Errc::io,
          fmt::format("CRC64 checksum mismatch: expected {}, got {}", hash_crc64ecma, computed));
    }
  }
  co_return item;
}

}  // namespace drell_sdk::types

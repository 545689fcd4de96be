#pragma once
// Reading a file: the download, whose output is itself the stream of the
// file's bytes (a whole download checks its CRC-64 at the end), and the
// metadata read. Both take the file's metadata from the answer's headers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "drell_sdk/rate_limiter/rate_limiter.h"
#include "drell_sdk/types/body.h"
#include "drell_sdk/types/response_info.h"
#include "platform/codec/crc.h"
#include "platform/http/request.h"

namespace drell_sdk::types {

struct GetFileInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::uint64_t> range_start;
  std::optional<std::uint64_t> range_end;
  std::optional<std::string> range;  // a whole Range value; wins over the numbers
  std::optional<std::string> if_match;
  std::optional<std::string> upload_id;
  std::optional<std::int32_t> part_number;
  std::shared_ptr<rate_limiter::RateLimiter> rate_limiter;

  bool is_ranged() const noexcept { return range || range_start || range_end; }
};

struct HeadFileInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
};

// What the headers of an answer say of a file.
struct FileMetadata {
  std::int64_t size = 0;
  std::string content_type;
  std::string etag;
  std::uint64_t hash_crc64ecma = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;  // ms since the epoch
  std::string file_type;
  std::string storage_class;
  StringMap meta;
  bool is_folder = false;
};

// `head`: "x-drell-is-folder" marks a folder as well as
// "x-drell-file-is-folder" does.
FileMetadata read_file_metadata(const ResponseInfo& info, bool head);

struct HeadFileOutput : FileMetadata {
  ResponseInfo response_info;
};

// The download: its metadata, and the body as a stream of chunks. With a
// check asked for, an unranged answer announcing a CRC-64 other than 0 is
// digested as it passes, and a mismatch at the end is the stream's last
// item: "CRC64 checksum mismatch: expected {}, got {}".
class GetFileOutput final : public FileMetadata, public platform::http::BodySource {
 public:
  GetFileOutput(ResponseInfo info, FileMetadata metadata, std::optional<std::string> content_range,
                bool check_crc, ByteStream body);

  const ResponseInfo& response_info() const noexcept { return response_info_; }
  const std::optional<std::string>& content_range() const noexcept { return content_range_; }
  bool verifies_crc64() const noexcept { return digest_.has_value(); }

  asio::awaitable<platform::Result<std::optional<platform::Bytes>>> next() override;

 private:
  ResponseInfo response_info_;
  std::optional<std::string> content_range_;
  ByteStream body_;
  std::optional<platform::Crc64> digest_;
};

}  // namespace drell_sdk::types

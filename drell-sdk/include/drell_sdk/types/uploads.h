/*
 * Records for sending a whole file or a single part, and for what the service answers. Each input
 * carries a Body that the client turns into the HTTP body, paced by the limiter if there is one. A
 * body that is a stream can be read once, so such an upload gets a single attempt.
 */
#pragma once
// The whole-file upload and the part upload: requests and answers.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "drell_sdk/rate_limiter/rate_limiter.h"
#include "drell_sdk/types/body.h"
#include "drell_sdk/types/response_info.h"
#include "platform/json/reader.h"

namespace drell_sdk::types {

struct PutFileInput {
  std::optional<std::uint64_t> content_length;  // absent: the body's own length
  Body body;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::string> content_type;
  std::optional<StringMap> meta;  // one "x-drell-meta-" header per entry
  // Shared ownership lets several uploads draw on one limiter; null until one is set.
  std::shared_ptr<rate_limiter::RateLimiter> rate_limiter;
  std::optional<bool> auto_index;

  // Works on an rvalue only: the whole input, body included, is moved into the result, so call it
  // on a temporary or on std::move(input) and leave the source unused afterwards.
  PutFileInput with_rate_limiter(std::shared_ptr<rate_limiter::RateLimiter> limiter) && {
    rate_limiter = std::move(limiter);
    return std::move(*this);
  }
};

struct UploadPartInput {
  std::optional<std::uint64_t> content_length;
  Body body;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string upload_id;
  std::shared_ptr<rate_limiter::RateLimiter> rate_limiter;
  std::int32_t part_number = 0;
};

struct PutFileOutput : StoredFileRecord {
  std::string version_id;
};

struct UploadPartOutput : ResponseRecord {
  std::string instance_id;
  std::string space_id;
  std::string file_path;         // required
  std::int32_t part_number = 0;  // required
  std::string etag;              // "ETag", required
  std::uint64_t hash_crc64ecma = 0;
};

platform::Result<void> read_json(const boost::json::value& value, PutFileOutput& out);
platform::Result<void> read_json(const boost::json::value& value, UploadPartOutput& out);

}  // namespace drell_sdk::types

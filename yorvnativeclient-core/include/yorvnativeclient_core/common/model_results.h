#pragma once
// The results of gets, uploads, appends and copies.
#include <cstdint>
#include <string>

namespace yorvnativeclient_core {

// The metadata of a get; the body travels beside it.
struct GetResult {
  std::string content_range;  // "Content-Range"; empty for a whole-object answer
  std::string etag;
  std::uint64_t crc64 = 0;  // of the whole object, as the answer stated it; 0 when absent
  std::int64_t size = -1;   // content length of this answer (the range length when ranged)

  friend bool operator==(const GetResult&, const GetResult&) = default;
};

// A whole-object upload.
struct PutResult {
  std::string etag;
  std::uint64_t crc64 = 0;

  friend bool operator==(const PutResult&, const PutResult&) = default;
};

// The object that a completed multipart upload produced.
struct CompleteUploadResult {
  std::string etag;
  std::uint64_t crc64 = 0;

  friend bool operator==(const CompleteUploadResult&, const CompleteUploadResult&) = default;
};

struct AppendResult {
  std::int64_t next_append_offset = 0;  // the object's new length
  std::uint64_t crc64 = 0;              // of the whole object after the append

  friend bool operator==(const AppendResult&, const AppendResult&) = default;
};

struct CopyResult {
  std::string etag;

  friend bool operator==(const CopyResult&, const CopyResult&) = default;
};

struct UploadPartResult {
  std::string etag;
  std::int64_t part_number = 0;
  std::uint64_t crc64 = 0;  // of the part, as the service answered

  friend bool operator==(const UploadPartResult&, const UploadPartResult&) = default;
};

struct UploadPartCopyResult {
  std::string etag;
  std::int64_t part_number = 0;

  friend bool operator==(const UploadPartCopyResult&, const UploadPartCopyResult&) = default;
};

}  // namespace yorvnativeclient_core

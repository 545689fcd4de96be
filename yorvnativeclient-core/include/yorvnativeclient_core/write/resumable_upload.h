#pragma once
// Checkpoints of a resumable upload: which multipart upload is open, which
// parts 1..k (without a gap) the service holds, and, once it exists, the
// completed object. A stream resumes from an upload id and a part map.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace yorvnativeclient_core::resumable_upload {

struct UploadedPart {
  std::string etag;
  std::int64_t part_number = 0;
  std::int64_t offset = 0;  // of the part's first byte in the object
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;  // as the service reported it; 0 for a part copy

  friend bool operator==(const UploadedPart&, const UploadedPart&) = default;
};

// Part number to part.
using UploadedParts = std::map<std::int64_t, UploadedPart>;

struct CompletedObject {
  std::string etag;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;

  friend bool operator==(const CompletedObject&, const CompletedObject&) = default;
};

struct UploadedInfo {
  std::optional<std::string> upload_id;
  std::optional<UploadedParts> uploaded_parts;
  std::optional<CompletedObject> completed_object;

  friend bool operator==(const UploadedInfo&, const UploadedInfo&) = default;
};

// What a stream resumes from: an open multipart upload and its parts.
struct CheckpointInfo {
  std::string upload_id;
  std::optional<UploadedParts> uploaded_parts;
};

}  // namespace yorvnativeclient_core::resumable_upload

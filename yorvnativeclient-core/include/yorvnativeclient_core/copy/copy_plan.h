#pragma once
// The part plan of a multipart server-side copy: which byte ranges of the
// source become which parts.
#include <cstdint>
#include <optional>
#include <vector>

namespace yorvnativeclient_core::rename_handler {

// The part size of a copy job given none (below 1).
inline constexpr std::int64_t kDefaultCopyPartSize = 8388608;
// The service takes at most this many parts, each at most this large.
inline constexpr std::int64_t kMaxCopyParts = 10000;
inline constexpr std::int64_t kMaxCopyPartSize = 5368709120;

// One part: the first and last byte of the source it copies (inclusive)
// and its number in the upload, from 1.
struct PartItem {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t part_number = 0;

  friend bool operator==(const PartItem&, const PartItem&) = default;
};

// The parts of a source of src_size bytes (above part_size, which is above
// 0): parts of part_size bytes, the last one shorter when the size is not a
// multiple of it; a source that would need more than kMaxCopyParts parts
// gets a larger part size (the size divided by kMaxCopyParts, rounded up).
// Nothing when the part size in use would exceed kMaxCopyPartSize.
std::optional<std::vector<PartItem>> plan_part_copies(std::int64_t src_size,
                                                      std::int64_t part_size);

}  // namespace yorvnativeclient_core::rename_handler

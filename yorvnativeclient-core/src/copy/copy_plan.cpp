/*
 * Splits a source size into contiguous copy ranges with inclusive ends, numbered from 1.
 */
#include "yorvnativeclient_core/copy/copy_plan.h"

namespace yorvnativeclient_core::rename_handler {

std::optional<std::vector<PartItem>> plan_part_copies(std::int64_t src_size,
                                                      std::int64_t part_size) {
  std::int64_t count = src_size / part_size;
  // Equality counts too, since a remainder would add one part beyond the limit; rounding the new
  // size up keeps within it.
  if (count >= kMaxCopyParts) {
    part_size = src_size / kMaxCopyParts + (src_size % kMaxCopyParts != 0 ? 1 : 0);
    count = src_size / part_size;
  }
  const bool ragged = src_size % part_size != 0;
  if (ragged) ++count;
  if (part_size > kMaxCopyPartSize) return std::nullopt;
  std::vector<PartItem> parts;
  parts.reserve(static_cast<std::size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    parts.push_back(PartItem{i * part_size, (i + 1) * part_size - 1, i + 1});
  }
  // Size 10 in parts of 4: the last range, 8 to 11, ends at 9.
  if (ragged) parts.back().end = src_size - 1;
  return parts;
}

}  // namespace yorvnativeclient_core::rename_handler

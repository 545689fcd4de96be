#pragma once
// The options every listing stream takes, and the share of a listing that
// one of several workers keeps.
#include <cstdint>
#include <optional>

namespace yorvnativeclient_core::list_stream {

// Workers that list the same prefix with the same arguments and the same two
// counts, one worker per index pair, keep disjoint shares that together make
// the whole listing: an entry passes the outer test when the entries seen
// before it, modulo outer_count, equal outer_index; of those, it is kept
// when the ones that passed before it, modulo inner_count, equal
// inner_index.
struct DistributedInfo {
  std::int64_t outer_count = 1;
  std::int64_t outer_index = 0;
  std::int64_t inner_count = 1;
  std::int64_t inner_index = 0;

  friend bool operator==(const DistributedInfo&, const DistributedInfo&) = default;
};

struct ListOptions {
  std::optional<DistributedInfo> distributed_info;
  // Part size of the read streams opened in advance; absent: the client's.
  std::optional<std::int64_t> read_part_size;
  // Pages the background lister may hold ready; 0 means 3.
  std::int64_t list_background_buffer_count = 1;
  // Permits for read streams opened in advance for listed objects; below 1
  // opens none.
  std::int64_t prefetch_concurrency = 0;
  bool fixed_part_size = false;
  bool with_sliding_window = false;
};

}  // namespace yorvnativeclient_core::list_stream

#pragma once
// The bytes of a staged part as a request body, without copying: each
// pooled buffer becomes an immutable view, and goes back to its pool (its
// quota bytes with it) when the last view of it is gone, whoever holds it
// last.
#include <vector>

#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"

namespace yorvnativeclient_core::write_stream {

// Takes the buffers; their lengths summed into `length`.
uni_client::ChunkSequence part_body(std::vector<common::PoolBuffer> buffers,
                                    const common::BufferPool& pool, std::int64_t& length);

}  // namespace yorvnativeclient_core::write_stream

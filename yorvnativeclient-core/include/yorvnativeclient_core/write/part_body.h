#pragma once
// The bytes of a staged part as a request body, without copying: each
// pooled buffer becomes an immutable view, and goes back to its pool (its
// quota bytes with it) when the last view of it is gone, whoever holds it
// last; a kept piece is handed on as it is, its reservation given back
// when its last view goes.
#include <vector>

#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/budget/buffer_pool.h"
#include "yorvnativeclient_core/disk/part.h"

namespace yorvnativeclient_core::write_stream {

// Takes the pieces; their lengths summed into `length`.
uni_client::ChunkSequence part_body(std::vector<store::PartPiece> pieces,
                                    const common::BufferPool& pool, std::int64_t& length);

}  // namespace yorvnativeclient_core::write_stream

#pragma once
// User writes into random-write streams, for tests and benchmarks: the
// library has no write path of its own (streams are reached only through
// the client's close), so these do what a writer would.
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/runtime/async.h"
#include "yorvnativeclient_core/random_write/random_write_stream.h"

namespace yorvnativeclient_core::testing {

// Writes `data` at part offset `offset`: into the part's storage (made on
// first use), recorded in its local ranges; the part becomes Dirty, the
// context dirty, and its length covers the write.
asio::awaitable<random_write_stream::InternalResult<void>> write_into_part(
    std::shared_ptr<random_write_stream::PartWriteStream> part, std::int64_t offset,
    std::string_view data);

// Writes `data` at object offset `offset`, across parts: the length is
// raised first, then the parts are asked for.
asio::awaitable<random_write_stream::InternalResult<void>> write_at(
    std::shared_ptr<random_write_stream::RandomWriteStream> stream, std::int64_t offset,
    std::string_view data);

}  // namespace yorvnativeclient_core::testing

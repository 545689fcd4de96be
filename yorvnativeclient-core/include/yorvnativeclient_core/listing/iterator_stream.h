#pragma once
// Pages of objects named in local object-list files, one object per line:
// an optional "yorv://", the bucket, "/" and the key.
//
// The stream starts its lister at construction: it reads lines, keeps this
// worker's share of them (the two-level rule of distributed picking, one
// pair of counts over the lines of all files), turns each kept line into an
// object and sends pages of max_keys objects through a bounded channel.
// Without prefetch each object carries the service's metadata (one head
// request per kept line, one after another); with prefetch it carries only
// bucket and key (size -1) and comes with a read stream whose first fetch
// is started, at most prefetch_concurrency objects per item.
//
// The first failure (a file that cannot be opened or read, a line that is
// not UTF-8 or names no object, a failed head) ends the run: the objects
// gathered since the last page are lost and every later next returns that
// error. The blocking forms must be called from outside the stream's
// runtime.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/rw_lock.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/common/model.h"
#include "yorvnativeclient_core/listing/line_source.h"
#include "yorvnativeclient_core/listing/list_stream.h"
#include "yorvnativeclient_core/listing/options.h"

namespace yorvnativeclient_core::iterator_stream {

struct IteratorPage {
  std::deque<YorvObject> objects;
  std::optional<list_stream::ReadStreams> read_streams;

  friend bool operator==(const IteratorPage&, const IteratorPage&) = default;
};

class Paginator;

class IteratorStream : public std::enable_shared_from_this<IteratorStream> {
 public:
  // Starts the lister at once; cannot fail. max_keys below 1 means 1000,
  // list_background_buffer_count 0 means 3, prefetch_concurrency below 1
  // means no prefetch. Options no lister can run with (a distributed count
  // of 0, a negative buffer count, a prefetch concurrency no permit counter
  // holds) make the lister send their refusal as the stream's first item.
  static std::shared_ptr<IteratorStream> create(
      std::shared_ptr<platform::Runtime> runtime, std::shared_ptr<yorv_client::YorvClient> client,
      std::unique_ptr<common::LineStream> lines, std::int64_t max_keys,
      std::int64_t list_background_buffer_count, std::int64_t prefetch_concurrency,
      bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
      std::optional<list_stream::DistributedInfo> distributed_info);
  ~IteratorStream();

  IteratorStream(const IteratorStream&) = delete;
  IteratorStream& operator=(const IteratorStream&) = delete;

  // The next page; nothing at the end; "UrlStream is closed" after close.
  asio::awaitable<yorv_sdk::Result<std::optional<IteratorPage>>> async_next();
  yorv_sdk::Result<std::optional<IteratorPage>> next();
  // Stops the lister and waits for it to end. Never fails; a second close
  // returns at once.
  asio::awaitable<void> async_close();
  void close();
  // Calls of next parked for a page now; for diagnostics and tests.
  std::size_t waiting_nexts() const;

 private:
  struct Private {};

 public:
  IteratorStream(Private, std::shared_ptr<platform::Runtime> runtime,
                 std::unique_ptr<Paginator> paginator);

 private:
  std::shared_ptr<platform::Runtime> runtime_;
  std::atomic<bool> closed_{false};
  platform::AsyncRwLock paginator_lock_;
  std::unique_ptr<Paginator> paginator_;
};

// Bucket and key named by one line: white space (every Unicode White_Space
// character) trimmed from both ends, an optional "yorv://" (exact case)
// removed, then split at the first "/". Refuses an empty line ("url is
// empty") and an empty bucket ("bucket is empty").
yorv_sdk::Result<std::pair<std::string, std::string>> split_yorv_url(std::string_view url);

// The object a line names: with metadata, the service's head answer for
// it (its errors unchanged); without, bucket and key with size -1.
asio::awaitable<yorv_sdk::Result<YorvObject>> parse_yorv_url(
    std::string url, std::shared_ptr<yorv_client::YorvClient> client, bool with_metadata);

}  // namespace yorvnativeclient_core::iterator_stream

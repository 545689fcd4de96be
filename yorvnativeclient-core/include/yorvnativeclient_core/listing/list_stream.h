#pragma once
// The consumer side of a paged listing of one bucket and prefix.
//
// Nothing is sent until the first next: that call starts one background
// lister on the client's runtime, which pages through the prefix (flat, or
// descending breadth-first into common prefixes), keeps this worker's share
// when the stream carries distributed info, optionally opens prefetching
// read streams for the kept objects, and pushes page after page into a
// bounded channel. Every next takes one page out of it. The channel's
// capacity is the only buffer, so a slow consumer holds the lister back: at
// most capacity + 1 pages are listed ahead.
//
// Ends: the page that carried the last entries is handed out like any
// other; the call after it returns the end (no page), and so does every
// later one. A failure is sticky: the call that receives it and every later
// one return it, and so does a listing that stops short without its last
// page (its lister died or the stream was closed with the listing
// unfinished): the error "no next page error", never a clean end after a
// truncated listing.
//
// Any number of threads (blocking forms) or tasks (asynchronous forms) may
// use one stream; concurrent next calls receive distinct pages in channel
// order. The blocking forms must be called from outside the stream's
// runtime; on one of its threads they refuse with a client error.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/runtime/runtime.h"
#include "platform/sync/rw_lock.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/common/model.h"
#include "yorvnativeclient_core/listing/options.h"

namespace yorvnativeclient_core::yorv_client {
class YorvClient;
}  // namespace yorvnativeclient_core::yorv_client

namespace yorvnativeclient_core::read_stream {
class ReadStream;
}  // namespace yorvnativeclient_core::read_stream

namespace yorvnativeclient_core::list_stream {

using ReadStreams = std::vector<std::shared_ptr<read_stream::ReadStream>>;

// One page as the caller receives it. With prefetch, read_streams holds one
// stream per object, in the same order, each with its first fetch started.
struct ListPage {
  std::deque<YorvObject> objects;
  std::optional<std::vector<std::string>> common_prefixes;
  std::optional<ReadStreams> read_streams;

  friend bool operator==(const ListPage&, const ListPage&) = default;
};

// A page with the prefix whose listing produced it, the continuation token
// its request was sent with (resuming from it lists the page again) and its
// place among the stream's pages, from 0: what a consumer that may hand
// pages on out of order needs to say where a resumed listing must start.
struct PrefixedPage {
  ListPage page;
  std::string prefix;
  std::string continuation_token;
  std::uint64_t index = 0;
};

// The running listing: the receiving end of the page channel, the lister
// task and what the consumer learned so far (src/listing/paginator.h).
class Paginator;

class ListStream : public std::enable_shared_from_this<ListStream> {
 public:
  // Records the request; checks nothing and sends nothing. An empty
  // delimiter lists flat; with one, delimiter_recursive descends into the
  // common prefixes. list_background_buffer_count 0 means 3.
  static std::shared_ptr<ListStream> create(
      std::shared_ptr<platform::Runtime> runtime, std::shared_ptr<yorv_client::YorvClient> client,
      std::string bucket, std::string prefix, std::string delimiter, bool delimiter_recursive,
      std::int64_t max_keys, std::string continuation_token, std::string start_after,
      std::int64_t list_background_buffer_count, std::int64_t prefetch_concurrency,
      bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
      std::optional<DistributedInfo> distributed_info);
  ~ListStream();

  ListStream(const ListStream&) = delete;
  ListStream& operator=(const ListStream&) = delete;

  // The next page; no page at the end. The first call refuses, with a
  // client error, options no lister can run with: a distributed count of 0,
  // a negative buffer count, a prefetch concurrency no permit counter holds.
  asio::awaitable<yorv_sdk::Result<std::optional<ListPage>>> async_next();
  yorv_sdk::Result<std::optional<ListPage>> next();
  // The next page and its prefix, taken in one step: a caller cancelled
  // once it has the page meets no further wait that could drop it.
  asio::awaitable<yorv_sdk::Result<std::optional<PrefixedPage>>> async_next_with_prefix();

  // Stops the lister and waits for it to end; pages already queued stay
  // receivable. A second close returns at once. A stream closed before its
  // first next refuses every next with "ListStream is closed".
  asio::awaitable<void> async_close();
  void close();
  // Calls of next parked for a page now; for diagnostics and tests.
  std::size_t waiting_nexts() const;

  // The prefix whose listing produced the last page handed out, and the
  // continuation token its request was sent with (resuming from it lists
  // that page again); before the first next, nothing. Never an error.
  asio::awaitable<yorv_sdk::Result<std::optional<std::string>>> async_current_prefix();
  yorv_sdk::Result<std::optional<std::string>> current_prefix();
  asio::awaitable<yorv_sdk::Result<std::optional<std::string>>> async_current_continuation_token();
  yorv_sdk::Result<std::optional<std::string>> current_continuation_token();

  const std::string& bucket() const noexcept { return bucket_; }
  const std::string& prefix() const noexcept { return prefix_; }
  const std::string& delimiter() const noexcept { return delimiter_; }
  bool delimiter_recursive() const noexcept { return delimiter_recursive_; }
  std::int64_t max_keys() const noexcept { return max_keys_; }
  const std::string& continuation_token() const noexcept { return continuation_token_; }
  const std::string& start_after() const noexcept { return start_after_; }
  std::int64_t list_background_buffer_count() const noexcept {
    return list_background_buffer_count_;
  }
  std::int64_t prefetch_concurrency() const noexcept { return prefetch_concurrency_; }
  const std::optional<DistributedInfo>& distributed_info() const noexcept {
    return distributed_info_;
  }
  const std::shared_ptr<platform::Runtime>& runtime() const noexcept { return runtime_; }

 private:
  struct Private {};

 public:
  ListStream(Private, std::shared_ptr<platform::Runtime> runtime,
             std::shared_ptr<yorv_client::YorvClient> client, std::string bucket,
             std::string prefix, std::string delimiter, bool delimiter_recursive,
             std::int64_t max_keys, std::string continuation_token, std::string start_after,
             std::int64_t list_background_buffer_count, std::int64_t prefetch_concurrency,
             bool fixed_part_size, bool with_sliding_window,
             std::optional<std::int64_t> read_part_size,
             std::optional<DistributedInfo> distributed_info);

 private:
  // Opens the page channel and spawns the lister; sends nothing itself.
  std::unique_ptr<Paginator> list_background(std::int64_t prefetch_concurrency,
                                             bool fixed_part_size, bool with_sliding_window,
                                             std::optional<std::int64_t> read_part_size);
  yorv_sdk::Result<void> check_options() const;
  // The next page; its prefix, token and index also into `position` (whose
  // page stays empty) when given.
  asio::awaitable<yorv_sdk::Result<std::optional<ListPage>>> take(PrefixedPage* position);
  asio::awaitable<yorv_sdk::Result<std::optional<ListPage>>> next_page(Paginator* paginator,
                                                                       PrefixedPage* position);

  std::shared_ptr<platform::Runtime> runtime_;
  std::shared_ptr<yorv_client::YorvClient> client_;
  std::string bucket_;
  std::string prefix_;
  std::string delimiter_;
  bool delimiter_recursive_;
  std::int64_t max_keys_;
  std::string continuation_token_;
  std::string start_after_;
  std::int64_t list_background_buffer_count_;
  std::int64_t prefetch_concurrency_;
  bool fixed_part_size_;
  bool with_sliding_window_;
  std::optional<std::int64_t> read_part_size_;
  std::optional<DistributedInfo> distributed_info_;
  std::atomic<bool> closed_{false};
  // Shared holds: next with a paginator, the two queries. Exclusive holds:
  // the next that starts the lister, close.
  platform::AsyncRwLock paginator_lock_;
  std::unique_ptr<Paginator> paginator_;
  // paginator_ once made (it lives as long as the stream): close stops its
  // lister before it waits for the lock, which a next waiting on that
  // lister holds.
  std::atomic<Paginator*> started_{nullptr};
};

}  // namespace yorvnativeclient_core::list_stream

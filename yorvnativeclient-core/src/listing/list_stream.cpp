// The consumer side of a list stream: starting the lister, taking pages,
// the two queries and close.
#include "yorvnativeclient_core/listing/list_stream.h"

#include <limits>
#include <utility>

#include "listing/lister.h"
#include "listing/paginator.h"
#include "platform/log/log.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/listing/distributed_picking.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::list_stream {
namespace {

// Hands out the pages of one listing to its callers. Nothing runs until the first page is asked
// for: that call checks the options, starts a background lister and puts the paginator in place
// under the write lock, and later calls share the read lock and wait side by side on the channel.
// A page goes from the lister through the channel to whichever call receives it, and the paginator
// records the position, the end or the failure. Closing stops the lister before it asks for the
// lock, since a waiting call may hold it. The blocking methods run their coroutine twins on the
// runtime.
constexpr const char* kModule = "yorvnativeclient_core::list_stream";
// The largest permit count the semaphore behind a token acquirer holds.
constexpr std::int64_t kMaxPermits = 2305843009213693951;

using NextResult = yorv_sdk::Result<std::optional<ListPage>>;

}  // namespace

// The stream must be owned by a shared_ptr, since its coroutines call shared_from_this. The
// Private tag steers construction through here.
std::shared_ptr<ListStream> ListStream::create(
    std::shared_ptr<platform::Runtime> runtime, std::shared_ptr<yorv_client::YorvClient> client,
    std::string bucket, std::string prefix, std::string delimiter, bool delimiter_recursive,
    std::int64_t max_keys, std::string continuation_token, std::string start_after,
    std::int64_t list_background_buffer_count, std::int64_t prefetch_concurrency,
    bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
    std::optional<DistributedInfo> distributed_info) {
  return std::make_shared<ListStream>(
      Private{}, std::move(runtime), std::move(client), std::move(bucket), std::move(prefix),
      std::move(delimiter), delimiter_recursive, max_keys, std::move(continuation_token),
      std::move(start_after), list_background_buffer_count, prefetch_concurrency, fixed_part_size,
      with_sliding_window, read_part_size, distributed_info);
}

// Only stores the settings. Bad ones are not refused here but by the first request for a page.
ListStream::ListStream(Private, std::shared_ptr<platform::Runtime> runtime,
                       std::shared_ptr<yorv_client::YorvClient> client, std::string bucket,
                       std::string prefix, std::string delimiter, bool delimiter_recursive,
                       std::int64_t max_keys, std::string continuation_token,
                       std::string start_after, std::int64_t list_background_buffer_count,
                       std::int64_t prefetch_concurrency, bool fixed_part_size,
                       bool with_sliding_window, std::optional<std::int64_t> read_part_size,
                       std::optional<DistributedInfo> distributed_info)
    : runtime_(std::move(runtime)),
      client_(std::move(client)),
      bucket_(std::move(bucket)),
      prefix_(std::move(prefix)),
      delimiter_(std::move(delimiter)),
      delimiter_recursive_(delimiter_recursive),
      max_keys_(max_keys),
      continuation_token_(std::move(continuation_token)),
      start_after_(std::move(start_after)),
      list_background_buffer_count_(list_background_buffer_count),
      prefetch_concurrency_(prefetch_concurrency),
      fixed_part_size_(fixed_part_size),
      with_sliding_window_(with_sliding_window),
      read_part_size_(read_part_size),
      distributed_info_(distributed_info) {}

// Dropping the paginator drops the only receiver, which closes the channel:
// the lister's next send fails and it stops by itself.
ListStream::~ListStream() = default;

// Runs before the lister is started, so a refused option leaves no task or channel behind. A
// prefetch_concurrency of zero or below passes: list_background then creates no acquirer and the
// pages come without prefetch.
yorv_sdk::Result<void> ListStream::check_options() const {
  if (auto checked = check_distributed_info(distributed_info_); !checked) return checked;
  if (list_background_buffer_count_ < 0) {
    return std::unexpected(
        common::new_yorv_error("list_background_buffer_count must not be negative"));
  }
  if (prefetch_concurrency_ > kMaxPermits) {
    return std::unexpected(common::new_yorv_error("prefetch_concurrency is too large"));
  }
  return {};
}

// Builds both ends of the channel, gives the sending end to a spawned lister and the receiving end
// to the paginator. The two also share the outcome object, through which a call that finds the
// channel closed learns how the listing ended.
std::unique_ptr<Paginator> ListStream::list_background(
    std::int64_t prefetch_concurrency, bool fixed_part_size, bool with_sliding_window,
    std::optional<std::int64_t> read_part_size) {
  auto [sender, receiver] =
      platform::make_channel<PageItem>(channel_capacity(list_background_buffer_count_));
  auto outcome = std::make_shared<ListerOutcome>();
  Lister lister;
  lister.client = client_;
  lister.sender = std::move(sender);
  lister.outcome = outcome;
  lister.bucket = bucket_;
  lister.prefix = prefix_;
  lister.delimiter = delimiter_;
  lister.delimiter_recursive = delimiter_recursive_;
  lister.max_keys = max_keys_;
  lister.continuation_token = continuation_token_;
  lister.start_after = start_after_;
  if (prefetch_concurrency > 0) {
    lister.prefetch_acquirer =
        common::TokenAcquirer::create(static_cast<std::size_t>(prefetch_concurrency));
  }
  lister.distributed_info = distributed_info_;
  lister.read_part_size = read_part_size;
  lister.fixed_part_size = fixed_part_size;
  lister.with_sliding_window = with_sliding_window;
  // Copied before the lister is moved into its task, since the move leaves the field here null.
  std::shared_ptr<common::TokenAcquirer> acquirer = lister.prefetch_acquirer;
  platform::JoinHandle<void> handle = runtime_->spawn(run_lister(std::move(lister)));
  return std::make_unique<Paginator>(std::move(receiver), std::move(handle), std::move(acquirer),
                                     std::move(outcome), prefix_, continuation_token_);
}

asio::awaitable<NextResult> ListStream::async_next() {
  co_return co_await take(nullptr);
}

asio::awaitable<yorv_sdk::Result<std::optional<PrefixedPage>>>
ListStream::async_next_with_prefix() {
  PrefixedPage taken;
  auto page = co_await take(&taken);
  if (!page) co_return std::unexpected(std::move(page.error()));
  if (!*page) co_return std::nullopt;
  taken.page = std::move(**page);
  co_return taken;
}

// Reached by both async_next forms; `position` is null when the caller wants the page alone.
asio::awaitable<NextResult> ListStream::take(PrefixedPage* position) {
  // Keeps the stream alive while this coroutine is suspended, even if the caller drops its last
  // reference.
  auto self = shared_from_this();
  {
    // The inner scope gives the read lock back before the write lock is asked for; holding both
    // would make this call wait for itself.
    auto shared = co_await paginator_lock_.read();
    if (paginator_) co_return co_await next_page(paginator_.get(), position);
  }
  auto exclusive = co_await paginator_lock_.write();
  // Checked again because another first call may have started the lister between the two locks.
  // Without it a second lister would replace the first.
  if (!paginator_) {
    // Only a stream that never started is refused here. With a paginator in place, next_page
    // decides what a call after close gets.
    if (closed_.load()) co_return std::unexpected(common::new_yorv_error("ListStream is closed"));
    if (auto checked = check_options(); !checked) co_return std::unexpected(checked.error());
    paginator_ = list_background(prefetch_concurrency_, fixed_part_size_, with_sliding_window_,
                                 read_part_size_);
    // Published for async_close and waiting_nexts, which read it without the lock. It stays valid
    // because paginator_ is not reset once set.
    started_.store(paginator_.get());
  }
  // The first call still holds the write lock while it waits for its page, so other calls and the
  // queries wait with it.
  co_return co_await next_page(paginator_.get(), position);
}

NextResult ListStream::next() {
  // Two results are nested: the outer error means the blocking call itself was refused, the inner
  // one belongs to the listing.
  auto outcome = runtime_->block_on(async_next());
  if (!outcome) return std::unexpected(yorv_client::blocking_refusal(outcome.error()));
  return std::move(*outcome);
}

asio::awaitable<NextResult> ListStream::next_page(Paginator* paginator, PrefixedPage* position) {
  if (paginator == nullptr) co_return std::nullopt;
  yorv_sdk::Result<bool> more = paginator->has_next();
  if (!more) co_return std::unexpected(std::move(more.error()));
  if (!*more) co_return std::nullopt;
  std::optional<PageItem> item = co_await paginator->receiver.receive();
  if (!item) {
    // Closed and empty: another call took the last item, whose end or
    // failure is this call's too.
    if (auto failure = paginator->outcome->error()) {
      paginator->set_error(*failure);
      co_return std::unexpected(std::move(*failure));
    }
    // The lister marks the outcome complete before it releases its sender, so a call that sees the
    // channel closed can rely on this flag.
    if (paginator->outcome->is_complete()) co_return std::nullopt;
    // Otherwise the listing stopped short, and saying so is final. A clean
    // end here would pass a truncated listing off as complete.
    yorv_sdk::YorvError error = common::new_yorv_error("no next page error");
    // An end or failure that another call has already recorded is kept.
    if (!paginator->ended() && !paginator->failed()) paginator->set_error(error);
    co_return std::unexpected(std::move(error));
  }
  if (!item->result) {
    paginator->set_error(item->result.error());
    co_return std::unexpected(std::move(item->result.error()));
  }
  ListedPage& listed = *item->result;
  // Copied before set_position moves the texts away. With two calls at once, one taking index 0
  // and the other index 1, the paginator keeps only the position set last, while each caller gets
  // its own.
  if (position != nullptr) {
    position->prefix = listed.prefix;
    position->continuation_token = listed.continuation_token;
    position->index = listed.index;
  }
  paginator->set_position(std::move(listed.prefix), std::move(listed.continuation_token));
  // The last item still carries a page, which is returned now; the following call gets nullopt
  // from has_next.
  if (item->is_end) paginator->set_end();
  co_return std::move(listed.page);
}

asio::awaitable<void> ListStream::async_close() {
  bool expected = false;
  // One caller does the closing. A later one returns at once, possibly before the lister has
  // ended.
  if (!closed_.compare_exchange_strong(expected, true)) co_return;
  auto self = shared_from_this();
  // A next may hold the lock while it waits for a page from a lister that
  // waits for a permit the consumer holds: stopping the lister first ends
  // both waits.
  if (Paginator* started = started_.load()) started->stop_lister();
  auto exclusive = co_await paginator_lock_.write();
  if (!paginator_) co_return;
  // Stops it again under the lock: a first call that passed the closed_ check just before may have
  // started the lister after started_ was read above.
  paginator_->stop_lister();
  // Taking the handle out leaves none to be joined twice. The paginator itself stays, so started_
  // and the queries keep working.
  std::optional<platform::JoinHandle<void>> lister =
      std::exchange(paginator_->lister, std::nullopt);
  // The lister's outcome, an abnormal end included, is of no interest here.
  if (lister) co_await lister->join();
}

// Takes no lock, as the calls it counts may be holding it. Calls still queued for the lock have
// not reached the receiver.
std::size_t ListStream::waiting_nexts() const {
  const Paginator* started = started_.load();
  return started != nullptr ? started->receiver.waiting_receivers() : 0;
}

void ListStream::close() {
  auto outcome = runtime_->block_on(async_close());
  if (!outcome) {
    YORV_WARN(common::get_common_log(), kModule, "[list_stream] close refused: {}",
              outcome.error().message);
  }
}

asio::awaitable<yorv_sdk::Result<std::optional<std::string>>> ListStream::async_current_prefix() {
  auto self = shared_from_this();
  auto shared = co_await paginator_lock_.read();
  // Before the first page is asked for there is no position, which is not an error.
  if (!paginator_) co_return std::nullopt;
  co_return paginator_->current_prefix();
}

yorv_sdk::Result<std::optional<std::string>> ListStream::current_prefix() {
  auto outcome = runtime_->block_on(async_current_prefix());
  if (!outcome) return std::unexpected(yorv_client::blocking_refusal(outcome.error()));
  return std::move(*outcome);
}

asio::awaitable<yorv_sdk::Result<std::optional<std::string>>>
ListStream::async_current_continuation_token() {
  auto self = shared_from_this();
  auto shared = co_await paginator_lock_.read();
  if (!paginator_) co_return std::nullopt;
  co_return paginator_->current_continuation_token();
}

yorv_sdk::Result<std::optional<std::string>> ListStream::current_continuation_token() {
  auto outcome = runtime_->block_on(async_current_continuation_token());
  if (!outcome) return std::unexpected(yorv_client::blocking_refusal(outcome.error()));
  return std::move(*outcome);
}

}  // namespace yorvnativeclient_core::list_stream

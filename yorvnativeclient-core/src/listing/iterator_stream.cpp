// The stream over local object-list files: its lister and its consumer side.
#include "yorvnativeclient_core/listing/iterator_stream.h"

#include <chrono>
#include <utility>

#include "listing/paginator.h"
#include "platform/log/log.h"
#include "platform/sync/channel.h"
#include "platform/text/ids.h"
#include "yorvnativeclient_core/budget/token_acquirer.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/listing/distributed_picking.h"
#include "yorvnativeclient_core/listing/snapshot.h"
#include "yorvnativeclient_core/listing/split_objects.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::iterator_stream {
namespace {

constexpr const char* kModule = "yorvnativeclient_core::iterator_stream";
constexpr std::int64_t kDefaultMaxKeys = 1000;
constexpr std::int64_t kMaxPermits = 2305843009213693951;

using Clock = std::chrono::steady_clock;
using NextResult = yorv_sdk::Result<std::optional<IteratorPage>>;

// One message from the lister to the consumer. An error item also carries is_end, since nothing
// follows it.
struct PageItem {
  bool is_end = false;
  yorv_sdk::Result<IteratorPage> result;
};

struct Settings {
  std::int64_t max_keys = kDefaultMaxKeys;
  std::int64_t list_background_buffer_count = 0;
  std::int64_t prefetch_concurrency = 0;
  bool fixed_part_size = false;
  bool with_sliding_window = false;
  std::optional<std::int64_t> read_part_size;
  std::optional<list_stream::DistributedInfo> distributed_info;
};

// Reports the first broken rule only. A prefetch_concurrency of zero or less passes, because it
// simply means no prefetching.
yorv_sdk::Result<void> check(const Settings& settings) {
  if (auto checked = list_stream::check_distributed_info(settings.distributed_info); !checked) {
    return checked;
  }
  if (settings.list_background_buffer_count < 0) {
    return std::unexpected(
        common::new_yorv_error("list_background_buffer_count must not be negative"));
  }
  if (settings.prefetch_concurrency > kMaxPermits) {
    return std::unexpected(common::new_yorv_error("prefetch_concurrency is too large"));
  }
  return {};
}

// The producer side: turns lines into objects, gathers them into batches of up to max_keys and
// sends them as pages. It owns the sender, so the channel closes when the lister is destroyed, and
// it shares outcome_ with the consumer so that the way it ended can still be read afterwards.
class Lister {
 public:
  Lister(std::shared_ptr<yorv_client::YorvClient> client, std::shared_ptr<common::LineStream> lines,
         platform::Sender<PageItem> sender, Settings settings,
         std::optional<yorv_sdk::YorvError> refusal)
      : client_(std::move(client)),
        lines_(std::move(lines)),
        sender_(std::move(sender)),
        settings_(std::move(settings)),
        refusal_(std::move(refusal)) {
    // A refused configuration gets no acquirer, so a value that failed the check is never used as
    // a permit count.
    if (!refusal_ && settings_.prefetch_concurrency >= 1) {
      acquirer_ =
          common::TokenAcquirer::create(static_cast<std::size_t>(settings_.prefetch_concurrency));
    }
  }

  // Null when nothing is prefetched. create must fetch this before it hands the lister to its
  // task.
  const std::shared_ptr<common::TokenAcquirer>& acquirer() const noexcept { return acquirer_; }
  const std::shared_ptr<list_stream::ListerOutcome>& outcome() const noexcept { return outcome_; }

  // Ends on the last line, on the first error, or when no receiver is left.
  asio::awaitable<void> run() {
    const Clock::time_point start = Clock::now();
    const std::string id = platform::uuid_v4();
    YORV_INFO(common::get_audit_log(), kModule,
              "[iterator_stream] background list started, id: {}", id);
    // Bad settings travel through the channel like any other error, so the consumer meets them in
    // its first next.
    if (refusal_) {
      co_await fail(std::move(*refusal_));
      co_return;
    }
    bool end = false;
    while (!end) {
      std::deque<YorvObject> batch;
      while (static_cast<std::int64_t>(batch.size()) < settings_.max_keys) {
        // A stream closed or dropped meanwhile wants no more lines looked up:
        // its close waits for this run.
        if (sender_.is_closed()) {
          end = true;
          break;
        }
        std::optional<common::LineItem> line = co_await lines_->next();
        if (!line) {
          // The end is known only when a read finds no line. With max_keys 2 and four kept lines,
          // the pages hold 2, 2 and 0 objects, and the empty third one carries the end mark.
          end = true;
          break;
        }
        // Counts every line received, including the ones another worker picks and one that cannot
        // be read.
        ++total_count_;
        // An unreadable line ends the whole run, and the objects already gathered in this batch
        // are not sent.
        if (!*line) {
          yorv_sdk::YorvError unreadable =
              common::new_yorv_error_with_string(std::move(line->error()));
          co_await fail(std::move(unreadable));
          co_return;
        }
        // Picking comes before parsing, so lines outside this worker's share cost no parse. They
        // do not count towards max_keys either.
        if (!keeps_line()) continue;
        auto object = co_await parse_yorv_url(std::move(**line), client_, !acquirer_);
        if (!object) {
          co_await fail(std::move(object.error()));
          co_return;
        }
        batch.push_back(std::move(*object));
      }
      // Runs for an empty batch too, since the end mark has to reach the consumer.
      const bool sent = co_await flush(std::move(batch), end);
      if (!sent) end = true;
    }
    YORV_INFO(common::get_audit_log(), kModule,
              "[iterator_stream] background list finished, total count: {}, total cost: {} ms, "
              "id: {}",
              total_count_,
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              id);
  }

 private:
  // Advances the counters that decide the shares, so it must be called exactly once per line, in
  // line order.
  bool keeps_line() {
    if (!settings_.distributed_info) return true;
    return list_stream::pick_next(*settings_.distributed_info, lines_seen_, lines_passed_);
  }

  // The error item ends the run; nobody may be left to receive it.
  asio::awaitable<void> fail(yorv_sdk::YorvError error) {
    // Recorded before the send: a next that finds the channel closed and empty reads the error
    // from here. The error is copied first because the item takes it by move.
    outcome_->fail(error);
    auto item = PageItem{true, std::unexpected(std::move(error))};
    co_await sender_.send(std::move(item));
  }

  // False when no receiver is left.
  asio::awaitable<bool> send(bool is_end, IteratorPage page) {
    auto item = PageItem{is_end, std::move(page)};
    auto sent = co_await sender_.send(std::move(item));
    // Only an end page that was accepted makes the run complete; after a failed send the outcome
    // stays open.
    if (sent && is_end) outcome_->complete();
    if (!sent) {
      YORV_WARN(common::get_common_log(), kModule, "[iterator_stream] send on closed channel!");
    }
    co_return sent.has_value();
  }

  // Sends one batch as one page, or, when prefetching, as several pages that each start with a
  // permit of their own. Returns false once the run should stop.
  asio::awaitable<bool> flush(std::deque<YorvObject> batch, bool end) {
    // An empty batch has nothing to split and needs no permit, so the end mark is not held up by
    // the consumer's read streams.
    if (batch.empty() || !acquirer_) {
      IteratorPage page{std::move(batch), std::nullopt};
      co_return co_await send(end, std::move(page));
    }
    while (!batch.empty()) {
      auto permit = co_await acquirer_->acquire();
      // Closed with the channel: nobody is left to take the page.
      if (!permit) co_return false;
      // The batch is passed without a move, and the loop relies on split_objects taking objects
      // off it; what is left goes into the next page.
      common::SplitBatch split = co_await common::split_objects(
          settings_.read_part_size, batch, client_, acquirer_, std::move(*permit), std::nullopt,
          settings_.fixed_part_size, settings_.with_sliding_window);
      IteratorPage page{std::move(split.objects), std::move(split.read_streams)};
      // Evaluated after the split, so of the pages cut from the final batch only the last is
      // marked as the end.
      if (!co_await send(batch.empty() && end, std::move(page))) co_return false;
    }
    co_return true;
  }

  std::shared_ptr<yorv_client::YorvClient> client_;
  std::shared_ptr<common::LineStream> lines_;
  platform::Sender<PageItem> sender_;
  Settings settings_;
  std::optional<yorv_sdk::YorvError> refusal_;
  std::shared_ptr<common::TokenAcquirer> acquirer_;
  // Filled before the sender closes the channel.
  std::shared_ptr<list_stream::ListerOutcome> outcome_ =
      std::make_shared<list_stream::ListerOutcome>();
  // Positions for pick_next, kept for the whole run so that a share continues across batches.
  std::int64_t lines_seen_ = 0;
  std::int64_t lines_passed_ = 0;
  std::uint64_t total_count_ = 0;
};

// The parameter lives in the coroutine's frame and so keeps the Lister alive until run ends.
// Spawning run directly would leave it with a dangling this.
asio::awaitable<void> run_lister(std::unique_ptr<Lister> lister) { co_await lister->run(); }

}  // namespace

// The consumer side of the channel, together with what is needed to stop the lister and to
// remember how the stream ended.
class Paginator {
 public:
  Paginator(platform::Receiver<PageItem> receiver, platform::JoinHandle<void> lister,
            std::shared_ptr<common::TokenAcquirer> prefetch_acquirer,
            std::shared_ptr<const list_stream::ListerOutcome> outcome,
            std::weak_ptr<common::LineStream> lines)
      : receiver(std::move(receiver)),
        lister(std::move(lister)),
        prefetch_acquirer(std::move(prefetch_acquirer)),
        outcome(std::move(outcome)),
        lines(std::move(lines)) {}
  // The lister may be waiting for a permit that the consumer's read
  // streams hold, or for input from a pipe nobody writes to, not in a
  // send: closing the acquirer and stopping the lines end those waits too.
  ~Paginator() { stop_lister(); }
  Paginator(const Paginator&) = delete;
  Paginator& operator=(const Paginator&) = delete;

  // async_close calls this and the destructor calls it again, so each step has to bear repetition.
  // Nothing here waits for the lister to finish.
  void stop_lister() {
    // The channel closes first: lines that end because they were stopped
    // must not reach the consumer as the end of a complete run.
    receiver.close();
    if (prefetch_acquirer) prefetch_acquirer->close();
    // The lock yields null once the lister has let go of its lines, and then there is nothing to
    // stop.
    if (auto reading = lines.lock()) reading->stop();
  }

  // The error is looked at before the end, so a failed stream keeps failing and never turns into a
  // normal end.
  yorv_sdk::Result<bool> has_next() const {
    if (auto error = last_error.load(); *error) return std::unexpected(**error);
    return !end.load();
  }

  platform::Receiver<PageItem> receiver;
  // Optional so that async_close can take the handle out and join it once.
  std::optional<platform::JoinHandle<void>> lister;
  std::shared_ptr<common::TokenAcquirer> prefetch_acquirer;
  // How the lister ended, for a next that finds the channel closed.
  std::shared_ptr<const list_stream::ListerOutcome> outcome;
  // The lister's line stream, while the lister holds it.
  std::weak_ptr<common::LineStream> lines;
  // Atomic because several nexts may run at once under the shared lock.
  std::atomic<bool> end{false};
  list_stream::Snapshot<std::optional<yorv_sdk::YorvError>> last_error{std::nullopt};
};

// Always returns a stream, even for settings that fail the check. A max_keys below 1 becomes
// kDefaultMaxKeys, so the batch loop in run can always make progress.
std::shared_ptr<IteratorStream> IteratorStream::create(
    std::shared_ptr<platform::Runtime> runtime, std::shared_ptr<yorv_client::YorvClient> client,
    std::unique_ptr<common::LineStream> lines, std::int64_t max_keys,
    std::int64_t list_background_buffer_count, std::int64_t prefetch_concurrency,
    bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
    std::optional<list_stream::DistributedInfo> distributed_info) {
  Settings settings{max_keys < 1 ? kDefaultMaxKeys : max_keys, list_background_buffer_count,
                    prefetch_concurrency,                      fixed_part_size,
                    with_sliding_window,                       read_part_size,
                    distributed_info};
  std::optional<yorv_sdk::YorvError> refusal;
  if (auto checked = check(settings); !checked) refusal = std::move(checked.error());
  // A refused stream sends a single error item, so one slot is enough and the unchecked buffer
  // count is not used.
  const std::size_t capacity =
      refusal ? 1 : list_stream::channel_capacity(list_background_buffer_count);
  auto [sender, receiver] = platform::make_channel<PageItem>(capacity);
  std::shared_ptr<common::LineStream> shared_lines = std::move(lines);
  // Taken before the lister gets the shared pointer. Being weak, it lets the line stream go when
  // the lister does.
  std::weak_ptr<common::LineStream> watched_lines = shared_lines;
  auto lister =
      std::make_unique<Lister>(std::move(client), std::move(shared_lines), std::move(sender),
                               std::move(settings), std::move(refusal));
  // Both pointers are copied out now, because the lister moves into its task below and may be gone
  // soon after.
  std::shared_ptr<common::TokenAcquirer> acquirer = lister->acquirer();
  std::shared_ptr<const list_stream::ListerOutcome> outcome = lister->outcome();
  platform::JoinHandle<void> handle = runtime->spawn(run_lister(std::move(lister)));
  auto paginator =
      std::make_unique<Paginator>(std::move(receiver), std::move(handle), std::move(acquirer),
                                  std::move(outcome), std::move(watched_lines));
  return std::make_shared<IteratorStream>(Private{}, std::move(runtime), std::move(paginator));
}

IteratorStream::IteratorStream(Private, std::shared_ptr<platform::Runtime> runtime,
                               std::unique_ptr<Paginator> paginator)
    : runtime_(std::move(runtime)), paginator_(std::move(paginator)) {}

// Dropping the only receiver closes the channel: the lister's next send
// fails and it ends by itself.
IteratorStream::~IteratorStream() = default;

// Yields a page, nullopt at the end, or an error. Calls share the read lock, so several can wait
// for pages at once while async_close waits for them to leave.
asio::awaitable<NextResult> IteratorStream::async_next() {
  auto self = shared_from_this();
  if (closed_.load()) co_return std::unexpected(common::new_yorv_error("UrlStream is closed"));
  auto shared = co_await paginator_lock_.read();
  Paginator& paginator = *paginator_;
  yorv_sdk::Result<bool> more = paginator.has_next();
  if (!more) co_return std::unexpected(std::move(more.error()));
  if (!*more) co_return std::nullopt;
  std::optional<PageItem> item = co_await paginator.receiver.receive();
  if (!item) {
    // Closed and empty: another call took the last item, whose end or
    // failure is this call's too.
    if (auto failure = paginator.outcome->error()) {
      paginator.last_error.store(*failure);
      co_return std::unexpected(std::move(*failure));
    }
    if (paginator.outcome->is_complete()) co_return std::nullopt;
    // Otherwise the lister died, and a clean end would pass the run off as
    // complete.
    yorv_sdk::YorvError error = common::new_yorv_error("no next page error");
    // Keeps an error that is already stored, and leaves last_error alone if another call has taken
    // the end page.
    if (!paginator.end.load() && !paginator.last_error.load()->has_value()) {
      paginator.last_error.store(error);
    }
    co_return std::unexpected(std::move(error));
  }
  // Stored so that later calls report the same error without going to the channel.
  if (!item->result) {
    paginator.last_error.store(item->result.error());
    co_return std::unexpected(std::move(item->result.error()));
  }
  // The page with the end mark is still handed out, empty or not; it is the following call that
  // returns nullopt.
  if (item->is_end) paginator.end.store(true);
  co_return std::move(*item->result);
}

// Two layers of result: the outer one fails when block_on refuses to run, the inner one is what
// async_next returned.
yorv_sdk::Result<std::optional<IteratorPage>> IteratorStream::next() {
  auto outcome = runtime_->block_on(async_next());
  if (!outcome) return std::unexpected(yorv_client::blocking_refusal(outcome.error()));
  return std::move(*outcome);
}

asio::awaitable<void> IteratorStream::async_close() {
  bool expected = false;
  // Only the first close goes on. A later one returns at once, possibly before the lister has
  // ended.
  if (!closed_.compare_exchange_strong(expected, true)) co_return;
  auto self = shared_from_this();
  // A next may hold the lock while it waits for a page from a lister that
  // waits for a permit the consumer holds: stopping the lister first ends
  // both waits.
  paginator_->stop_lister();
  // Granted once the running nexts have released their shared locks, so the handle is taken out
  // with no next in progress.
  auto exclusive = co_await paginator_lock_.write();
  std::optional<platform::JoinHandle<void>> lister =
      std::exchange(paginator_->lister, std::nullopt);
  // The lister's task has ended by the time the first close returns.
  if (lister) co_await lister->join();
}

std::size_t IteratorStream::waiting_nexts() const {
  return paginator_->receiver.waiting_receivers();
}

// Has no result to return, so a refusal to block is only logged.
void IteratorStream::close() {
  auto outcome = runtime_->block_on(async_close());
  if (!outcome) {
    YORV_WARN(common::get_common_log(), kModule, "[iterator_stream] close refused: {}",
              outcome.error().message);
  }
}

}  // namespace yorvnativeclient_core::iterator_stream

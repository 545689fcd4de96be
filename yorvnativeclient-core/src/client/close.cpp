// Closing a core client: once, within a time limit; it fails only for
// random-write streams left uncommitted.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "client/folder_removal.h"
#include "platform/log/log.h"
#include "platform/runtime/detached_blocking.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kModule = "yorvnativeclient_core::yorv_client_basic";
// Longer limits are cut to this, which the timer can still represent.
constexpr std::int64_t kMaxCloseTimeoutSeconds = std::int64_t{1} << 32;

// A missing limit and one below 1 both give the default, so 0 and -5 never mean "no wait". A
// request of 90 stays 90, and 2^33 is cut to 2^32.
std::int64_t close_timeout_seconds(std::optional<std::int64_t> requested) {
  if (!requested || *requested < 1) return kDefaultCloseTimeoutSeconds;
  return std::min(*requested, kMaxCloseTimeoutSeconds);
}

}  // namespace

asio::awaitable<yorv_sdk::Result<void>> YorvClient::async_close(
    std::optional<std::int64_t> timeout_seconds, bool clean_folders) {
  // The steps run as a task of their own: a caller aborted while it waits
  // leaves them running, and a later close waits for the same task.
  platform::JoinHandle<void> task;
  // An empty optional behind the pointer means that run_close has not written a result yet.
  std::shared_ptr<std::optional<yorv_sdk::Result<void>>> outcome;
  {
    // The lock covers both the check and the spawn, so two closes at the same time cannot start
    // the steps twice. A close that finds the task present joins it, and its own timeout_seconds
    // and clean_folders have no effect. The lock is released before the join below.
    std::lock_guard lock(close_lock);
    if (!close_task) {
      close_outcome = std::make_shared<std::optional<yorv_sdk::Result<void>>>();
      // The shared pointer to the client keeps it alive until the steps end, even when the caller
      // has dropped its own. The client must therefore already be owned by a shared_ptr.
      auto steps = run_close(shared_from_this(), timeout_seconds, clean_folders, close_outcome);
      close_task = runtime->spawn(std::move(steps));
    }
    task = *close_task;
    outcome = close_outcome;
  }
  auto joined = co_await task.join();
  if (!joined || !*outcome) {
    co_return std::unexpected(common::new_yorv_error_with_string(fmt::format(
        "close did not finish: {}", joined ? std::string("no outcome") : joined.error().message)));
  }
  // The result is copied out, not moved, because other closes may read the same shared outcome.
  co_return **outcome;
}

asio::awaitable<void> YorvClient::run_close(
    std::shared_ptr<YorvClient> self, std::optional<std::int64_t> timeout_seconds,
    bool clean_folders, std::shared_ptr<std::optional<yorv_sdk::Result<void>>> outcome) {
  std::shared_ptr<random_write_stream::RandomWriteStreamContext> registry;
  {
    // The lock is held just long enough to copy the pointer, not across the waits below.
    std::shared_lock lock(self->random_write_stream_context_lock);
    registry = self->random_write_stream_context;
  }
  std::optional<GaugeTask> gauge;
  {
    std::lock_guard lock(self->gauge_task_lock);
    // Swapping the task out under the lock lets it be joined without holding the lock.
    gauge.swap(self->gauge_task);
  }
  // Not covered by the time limit: the task stops at its next wait.
  if (gauge) {
    // Cancel must come before the join: the gauge loop runs until its token is cancelled, so the
    // join alone would not return.
    gauge->token.cancel();
    (void)co_await gauge->handle.join();
    gauge.reset();
  }

  const bool has_registry = registry != nullptr;
  // With a registry the flag is left alone here. close_body raises it after the registry has
  // closed, and the store after the race raises it when the limit comes first.
  if (!has_registry) self->closed->store(true);
  auto registry_outcome = std::make_shared<std::optional<yorv_sdk::Result<void>>>();
  const std::int64_t seconds = close_timeout_seconds(timeout_seconds);
  auto body = self->close_body(std::move(registry), clean_folders, registry_outcome);
  // Index 0 means that close_body finished first, index 1 that the limit did. The operator cancels
  // the loser and also waits for it to end, so a step that ignored cancellation would hold up the
  // close past its limit.
  auto raced = co_await (std::move(body) || platform::sleep(std::chrono::seconds(seconds)));
  self->closed->store(true);
  if (raced.index() == 0) {
    YORV_INFO(common::get_common_log(), kModule, "close yorv client succeed");
  } else {
    YORV_WARN(common::get_common_log(), kModule, "close yorv client timeout after {} seconds",
              seconds);
  }
  // An empty registry_outcome after the race means the limit struck while the registry was still
  // closing. If the registry closed after 5 seconds of a 30-second limit and the backend shutdown
  // used up the rest, its result is present and is what the caller gets.
  if (has_registry && !*registry_outcome) {
    outcome->emplace(std::unexpected(common::new_yorv_error_with_string(fmt::format(
        "close timed out after {} seconds before the random-write streams were committed",
        seconds))));
  } else if (*registry_outcome) {
    outcome->emplace(std::move(**registry_outcome));
  } else {
    // Without a registry the close succeeds even when the limit was reached; the warning above is
    // the sole trace.
    outcome->emplace();
  }
}

asio::awaitable<void> YorvClient::close_body(
    std::shared_ptr<random_write_stream::RandomWriteStreamContext> registry, bool clean_folders,
    std::shared_ptr<std::optional<yorv_sdk::Result<void>>> registry_outcome) {
  if (registry) {
    // The result is stored as soon as it is known, so a limit that strikes in a later step cannot
    // lose it.
    registry_outcome->emplace(co_await registry->async_close(false));
    registry.reset();
    closed->store(true);
  }
  co_await uni_client->shutdown();

  std::optional<platform::JoinHandle<void>> task;
  {
    // As with the gauge task, the handle is taken out under the lock and joined after its release.
    auto guard = co_await background_task_lock.lock();
    task.swap(background_task);
  }
  if (task) (void)co_await task->join();

  // From here on failures are logged and do not change the result of the close.
  if (!clean_folders) co_return;
  if (disk_cache) {
    auto cleaned = co_await disk_cache->clean_cache();
    if (!cleaned) {
      YORV_WARN(common::get_common_log(), kModule, "clean cache file folder failed: {}",
                cleaned.error().to_string());
    }
  }
  if (temp_file_folder) {
    // A copy: the removal may outlive a close cut short by its time limit.
    auto removal = [folder = *temp_file_folder] { return common::remove_folder_tree(folder); };
    auto removed = co_await platform::spawn_blocking_detached(std::move(removal));
    if (!removed) {
      YORV_WARN(common::get_common_log(), kModule, "clean temp file folder failed: {}",
                removed.error().message);
    }
  }
}

yorv_sdk::Result<void> YorvClient::close(bool clean_folders) {
  // Two results are nested here: the outer one tells whether block_on could run the close at all,
  // the inner one is the close's own. Passing no limit selects the default.
  auto outcome = runtime->block_on(async_close(std::nullopt, clean_folders));
  if (!outcome) {
    YORV_WARN(common::get_common_log(), kModule, "close yorv client refused: {}",
              outcome.error().message);
    return std::unexpected(blocking_refusal(outcome.error()));
  }
  return std::move(*outcome);
}

}  // namespace yorvnativeclient_core::yorv_client

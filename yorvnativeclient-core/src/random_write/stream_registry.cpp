/*
 * Keeps the write streams that must be settled when their context closes, in one map of streams to
 * commit and one of streams to abort, next to a fixed set of background task slots. The first
 * async_close raises closed_, cancels the token, then aborts, commits, joins the tasks and, if
 * asked, removes the temp folder, in that order. The methods that add an entry test closed_ under
 * the same lock the close takes to empty that container, so an entry is either found by the close
 * or refused.
 */
#include "yorvnativeclient_core/random_write/stream_registry.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "client/folder_removal.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/random_write/random_write_stream.h"

namespace yorvnativeclient_core::random_write_stream {
namespace {

constexpr std::string_view kModule = "yorvnativeclient_core::random_write_stream";

using Stream = RandomWriteStreamContext::Stream;

// Takes the stream by value so that the coroutine owns it: CommitsOwed spawns this detached, after
// the map it came from is gone. A failed abort is only logged and does not reach the result of the
// close.
asio::awaitable<void> abort_one(Stream stream) {
  auto aborted = co_await stream->async_abort();
  if (aborted) co_return;
  YORV_WARN(common::get_common_log(), kModule,
            "[write_stream_context] async abort failed, bucket: {}, key: {}, {}", stream->bucket(),
            stream->key(), aborted.error().to_string());
}

// Commits one stream; a failure goes into `failures` as "bucket/key: error".
asio::awaitable<void> commit_one(Stream stream, std::vector<std::string>& failures) {
  auto committed = co_await stream->async_close_and_invalid();
  if (committed) co_return;
  const std::string text = committed.error().to_string();
  YORV_WARN(common::get_common_log(), kModule,
            "[write_stream_context] async close and invalid failed, bucket: {}, key: {}, {}",
            stream->bucket(), stream->key(), text);
  // The vector belongs to async_close and is shared by its commit coroutines, so it has to outlive
  // the run that awaits them.
  failures.push_back(fmt::format("{}/{}: {}", stream->bucket(), stream->key(), text));
}

// Armed from the start of a close until its commit phase has taken the
// streams to commit. Destroyed armed, that is when the close was dropped
// before (its time limit cut it short in the abort phase), it takes them
// out and aborts each in a task of its own: nothing else would close them,
// and an upload one had open would stay on the service.
class CommitsOwed {
 public:
  CommitsOwed(std::shared_mutex& lock, std::unordered_map<std::string, Stream>& streams)
      : lock_(lock), streams_(&streams) {}
  CommitsOwed(const CommitsOwed&) = delete;
  CommitsOwed& operator=(const CommitsOwed&) = delete;
  ~CommitsOwed() {
    if (streams_ == nullptr) return;
    std::unordered_map<std::string, Stream> owed;
    {
      // The swap empties the map under the lock and leaves the spawning outside it. The tasks own
      // their streams and hold no reference to the context, which may be gone before they run.
      std::unique_lock lock(lock_);
      owed.swap(*streams_);
    }
    const std::shared_ptr<platform::Runtime> runtime = platform::Runtime::current_shared();
    // Without a running runtime there is nowhere to run an abort, so the streams are just let go.
    if (!runtime || runtime->is_shut_down()) return;
    for (auto& [key, stream] : owed) runtime->spawn(abort_one(std::move(stream))).detach();
  }

  void disarm() noexcept { streams_ = nullptr; }

 private:
  std::shared_mutex& lock_;
  std::unordered_map<std::string, Stream>* streams_;
};

}  // namespace

RandomWriteStreamContext::RandomWriteStreamContext(std::optional<std::string> temp_file_folder)
    : temp_file_folder_(std::move(temp_file_folder)) {}

bool RandomWriteStreamContext::add_commit_stream(std::string key, Stream stream) {
  std::unique_lock lock(commit_lock_);
  if (closed_.load()) return false;
  // A key that is already present has its stream replaced, so the close commits the one added
  // last.
  commit_streams_.insert_or_assign(std::move(key), std::move(stream));
  return true;
}

bool RandomWriteStreamContext::add_abort_stream(std::string key, std::string tag, Stream stream) {
  std::unique_lock lock(abort_lock_);
  if (closed_.load()) return false;
  abort_streams_.insert_or_assign(std::move(key), AbortEntry{std::move(tag), std::move(stream)});
  return true;
}

bool RandomWriteStreamContext::set_background_task(std::size_t slot,
                                                   platform::JoinHandle<void> task) {
  if (slot >= kBackgroundSlots) return false;
  std::lock_guard lock(background_lock_[slot]);
  // The first task to take a slot keeps it: a second one for the same slot is refused, as is one
  // that comes after the close began.
  if (closed_.load() || background_tasks_[slot]) return false;
  background_tasks_[slot].emplace(std::move(task));
  return true;
}

asio::awaitable<yorv_sdk::Result<void>> RandomWriteStreamContext::async_close(
    bool clean_temp_file_folder) {
  bool expected = false;
  // One caller wins the exchange and does the work. A later or concurrent call returns success at
  // once, without waiting for the first to finish and without its failures.
  if (!closed_.compare_exchange_strong(expected, true)) co_return yorv_sdk::Result<void>();
  token_.cancel();
  CommitsOwed owed(commit_lock_, commit_streams_);

  std::vector<asio::awaitable<void>> aborts;
  {
    std::unique_lock lock(abort_lock_);
    // An awaitable does not run until it is awaited, so this only moves the streams into coroutine
    // frames. The lock is released before the first abort starts.
    for (auto& [key, entry] : abort_streams_) aborts.push_back(abort_one(std::move(entry.stream)));
    abort_streams_.clear();
  }
  co_await run_concurrently(std::move(aborts));

  std::vector<std::string> failures;
  std::vector<asio::awaitable<void>> commits;
  {
    std::unique_lock lock(commit_lock_);
    for (auto& [key, stream] : commit_streams_) {
      commits.push_back(commit_one(std::move(stream), failures));
    }
    commit_streams_.clear();
  }
  // From here the commit coroutines own the streams and the map is empty. Disarming earlier would
  // leave a gap in which a dropped close forgets them.
  owed.disarm();
  co_await run_concurrently(std::move(commits));

  for (std::size_t slot = 0; slot < kBackgroundSlots; ++slot) {
    std::optional<platform::JoinHandle<void>> task;
    {
      std::lock_guard lock(background_lock_[slot]);
      // The handle is moved out under the lock and joined after it is released, so the slot's
      // mutex is not held while this coroutine is suspended.
      task.swap(background_tasks_[slot]);
    }
    if (task) (void)co_await task->join();
  }

  // Removal waits until the streams are settled and the background tasks joined. Its failure is
  // logged and does not change the result.
  if (clean_temp_file_folder && temp_file_folder_) {
    // A copy: the removal may outlive a close cut short by its time limit.
    auto remove = [folder = *temp_file_folder_] { return common::remove_folder_tree(folder); };
    auto removing = platform::spawn_blocking(std::move(remove));
    auto removed = co_await std::move(removing);
    if (!removed) {
      YORV_WARN(common::get_common_log(), kModule, "clean temp file folder failed: {}",
                removed.error().message);
    }
  }
  if (failures.empty()) co_return yorv_sdk::Result<void>();
  std::string names;
  // Two failures come out as "b/k1: e1; b/k2: e2", since the separator is added only once names
  // holds text.
  for (const std::string& failure : failures) {
    if (!names.empty()) names += "; ";
    names += failure;
  }
  co_return std::unexpected(common::new_yorv_error_with_string(fmt::format(
      "random-write streams not committed at close: {}", names)));
}

}  // namespace yorvnativeclient_core::random_write_stream

/*
 * Samples how much quota, buffer, temporary folder and read cache are in use and stores the
 * figures in a metrics sink, one cycle per tick. run_gauge_task is the loop: it waits for the next
 * tick or a cancellation, reads the counters directly and has the folders walked on the blocking
 * pool. A cancelled wait for a tick or a walk ends the task, while a walk that broke down just
 * leaves its gauge out of that cycle.
 */
#include "client/gauge.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/runtime/detached_blocking.h"
#include "yorvnativeclient_core/common/local_paths.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kTempQuotaSize = "yorvclient.temp.file.quota.size";
constexpr std::string_view kTempQuotaWaitCount = "yorvclient.temp.file.quota.wait.count";
constexpr std::string_view kTempRealSize = "yorvclient.temp.file.real.size";
constexpr std::string_view kUsedBufferSize = "yorvclient.used.buffer.size";
constexpr std::string_view kBufferQuotaWaitCount = "yorvclient.buffer.quota.wait.count";
constexpr std::string_view kCacheQuotaSize = "yorvclient.cache.file.quota.size";
constexpr std::string_view kCacheRealSize = "yorvclient.cache.file.real.size";

asio::awaitable<void> store(metrics::MClient& sink, std::string_view name, std::uint64_t value) {
  const std::string text = std::to_string(value);
  // Text and tags are locals of this coroutine, so they stay valid until the awaited emit_store
  // has finished.
  const metrics::Tags no_tags;
  co_await sink.emit_store(name, text, no_tags);
}

// The size of what lies below `folder`, 0 when it cannot be walked, or
// nothing when the walk itself broke down.
std::optional<std::uint64_t> measure_folder(const std::string& folder) noexcept {
  // The function is noexcept, so an exception that got past this block would end the process.
  try {
    auto size = common::get_folder_size(folder);
    return size ? *size : 0;
  } catch (...) {
    return std::nullopt;
  }
}

// When cancelled is set the size is empty and the task must stop. An empty size without it means
// that the walk broke down and the gauge is skipped.
struct Measurement {
  bool cancelled = false;
  std::optional<std::uint64_t> size;
};

// The walk runs on the blocking pool; a cancellation ends the wait at once.
asio::awaitable<Measurement> measure(std::string folder, const platform::CancellationToken& token) {
  // The walk owns its copy of the path, because it may still be running after the waiter has gone.
  auto walk = [folder = std::move(folder)] { return measure_folder(folder); };
  auto outcome = co_await (token.cancelled() || platform::spawn_blocking_detached(std::move(walk)));
  Measurement measurement;
  if (outcome.index() == 0) {
    measurement.cancelled = true;
  } else {
    measurement.size = std::get<1>(outcome);
  }
  co_return measurement;
}

}  // namespace

asio::awaitable<void> run_gauge_task(GaugeSources sources, platform::CancellationToken token,
                                     std::chrono::nanoseconds period) {
  // The reference is good for the whole loop, since sources lives in this coroutine's frame.
  metrics::MClient& sink = *sources.metrics_client;
  auto next_tick = std::chrono::steady_clock::now() + period;
  for (;;) {
    if (token.is_cancelled()) co_return;
    co_await (token.cancelled() || platform::sleep_until(next_tick));
    // A cancellation due at the same moment as a tick wins.
    if (token.is_cancelled()) co_return;
    // The next tick counts from the last due time, not from now. With a period of 10 seconds, a
    // cycle begun at 10 and ended at 35 is followed at once by the ticks due at 20 and 30, then by
    // the one at 40.
    next_tick += period;

    co_await store(sink, kTempQuotaSize, sources.temp_file_quota->used());
    co_await store(sink, kTempQuotaWaitCount,
                   static_cast<std::uint32_t>(sources.temp_file_quota->wait_count()));
    if (sources.temp_file_folder) {
      Measurement measured = co_await measure(*sources.temp_file_folder, token);
      if (measured.cancelled) co_return;
      if (measured.size) co_await store(sink, kTempRealSize, *measured.size);
    }
    co_await store(sink, kUsedBufferSize, sources.buffer_quota->used());
    co_await store(sink, kBufferQuotaWaitCount,
                   static_cast<std::uint32_t>(sources.buffer_quota->wait_count()));
    if (sources.disk_cache) {
      const std::uint64_t accounted = co_await sources.disk_cache->get_size();
      co_await store(sink, kCacheQuotaSize, accounted);
      Measurement measured = co_await measure(sources.disk_cache->folder(), token);
      if (measured.cancelled) co_return;
      if (measured.size) co_await store(sink, kCacheRealSize, *measured.size);
    }
  }
}

}  // namespace yorvnativeclient_core::yorv_client

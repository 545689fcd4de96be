#pragma once
// The gauge task of a client built with metrics enabled.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/async.h"
#include "platform/runtime/cancellation.h"
#include "yorvnativeclient_core/disk/block_cache.h"
#include "yorvnativeclient_core/metrics/sink.h"
#include "yorvnativeclient_core/budget/quota_limiter.h"

namespace yorvnativeclient_core::yorv_client {

// What the task reads; it holds these, never the client, so it does not
// keep the client alive.
struct GaugeSources {
  std::optional<std::string> temp_file_folder;
  std::shared_ptr<QuotaLimiter> temp_file_quota;
  std::shared_ptr<metrics::MClient> metrics_client;
  std::shared_ptr<QuotaLimiter> buffer_quota;
  std::shared_ptr<cache::DiskBlockCache> disk_cache;  // null: no read cache
};

// Every `period`, from one period after its start, stores the gauges of
// the quotas, the temporary folder and the read cache in the sink, until
// `token` is cancelled. Ticks missed by a slow cycle follow at once, none
// skipped. Never fails and never logs.
asio::awaitable<void> run_gauge_task(GaugeSources sources, platform::CancellationToken token,
                                     std::chrono::nanoseconds period);

}  // namespace yorvnativeclient_core::yorv_client

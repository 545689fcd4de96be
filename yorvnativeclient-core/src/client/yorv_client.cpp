// The core client record and its construction.
#include "yorvnativeclient_core/client/yorv_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "client/folder_removal.h"
#include "platform/text/ids.h"
#include "platform/log/log.h"
#include "platform/runtime/runtime.h"
#include "client/gauge.h"
#include "yorv_sdk/body/rate_limiter.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/log/names.h"
#include "yorvnativeclient_core/backend/drell/ostrel_drell_client.h"
#include "yorvnativeclient_core/backend/qorvel_yorv/qorvel_yorv_client.h"
#include "yorvnativeclient_core/backend/yorv/ostrel_yorv_client.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

constexpr std::string_view kModule = "yorvnativeclient_core::yorv_client";
// Write buffers kept mapped between parts and streams, at most: the pool
// touches its 5 buffers (20 MiB) at construction and keeps up to 64 MiB of
// buffers handed back, so a stream whose queues fill does not fault the
// pages of every part in again.
constexpr std::int64_t kIdleWriteBufferBytes = 64ll << 20;

using Refusal = std::optional<yorv_sdk::YorvError>;

// What the chosen backend could not serve, checked in this order, or
// nothing.
Refusal qorvel_yorv_refusal(const YorvClientOptions& options, const ConstructionSettings& settings,
                            bool wants_limiter) {
  if (options.auth_type.oauth()) {
    return common::new_yorv_error("OAuth auth_type is not supported for QorvelYorv");
  }
  if (settings.is_custom_domain) {
    return common::new_yorv_error("is_custom_domain is not supported for QorvelYorv");
  }
  if (options.dns_cache_async_refresh) {
    return common::new_yorv_error("dns_cache_async_refresh is not supported for QorvelYorv");
  }
  // Reached last, so options that break several of these rules report the first one: OAuth
  // together with a rate limit gives the OAuth error.
  if (wants_limiter) return common::new_yorv_error("rate_limiter is not supported for QorvelYorv");
  return std::nullopt;
}

// Absent timeouts give absent limits and not a set of zeros, so the backend can tell the two
// apart.
std::optional<uni_client_yorv::ClientLimits> limits_of(const std::optional<Timeouts>& timeouts) {
  if (!timeouts) return std::nullopt;
  return uni_client_yorv::ClientLimits{timeouts->connection_timeout_ms,
                                       timeouts->request_timeout_ms, timeouts->max_connections};
}

// The backend of the options' cloud type, and the rate limiter that goes
// with it.
struct Backend {
  std::shared_ptr<uni_client::UniClient> client;
  // Kept beside the backend client and not handed to it: with_runtime_inner stores it in the
  // YorvClient. It stays empty when the capacity is zero or negative.
  std::optional<RateLimiter> rate_limiter;
};

// Turns the general options into those of one backend. Each case first refuses what its backend
// cannot serve, so an unsupported option ends in an error and is not silently dropped.
yorv_sdk::Result<Backend> build_backend(const YorvClientOptions& options,
                                        const ConstructionSettings& settings,
                                        const std::shared_ptr<platform::Runtime>& runtime) {
  // A negative capacity means none; a negative rate refills at the capacity.
  const std::int64_t capacity = std::max<std::int64_t>(options.rate_limit_capacity, 0);
  // With capacity 100, a rate of -1 becomes 100 and a rate of 0 stays 0. With capacity -5, the
  // capacity becomes 0 and no limiter is wanted, whatever the rate is.
  const std::int64_t rate = options.rate_limit_rate < 0 ? capacity : options.rate_limit_rate;
  const bool wants_limiter = capacity != 0;
  // A named object, because keys below is a reference that must stay valid to the end of the
  // function. Options without access keys read default ones from it.
  const AuthType::AccessKey no_keys;
  const AuthType::AccessKey& keys =
      options.auth_type.access_key() ? *options.auth_type.access_key() : no_keys;
  Backend backend;

  switch (options.cloud_type) {
    case uni_client::kCloudTypeQorvelYorv: {
      if (Refusal refusal = qorvel_yorv_refusal(options, settings, wants_limiter)) {
        return std::unexpected(std::move(*refusal));
      }
      uni_client_qorvel_yorv::QorvelYorvOptions qorvel_options;
      qorvel_options.runtime = runtime;
      qorvel_options.service_domain_type = options.service_domain_type;
      qorvel_options.ak = keys.ak;
      qorvel_options.sk = keys.sk;
      qorvel_options.max_retry_count = options.max_retry_count;
      qorvel_options.enable_crc = options.enable_crc;
      qorvel_options.timeouts = options.timeouts;
      qorvel_options.user_agent = options.user_agent;
      qorvel_options.verify_tls_certificate = settings.verify_tls_certificate;
      // settings.backend_flag has a different target in each backend: backend_flag here,
      // blocking_file_io for Drell and file_read_mode in the default case. A change of its meaning
      // has to be checked against all three.
      qorvel_options.backend_flag = settings.backend_flag;
      auto client = uni_client_qorvel_yorv::create_qorvel_yorv_client(std::move(qorvel_options));
      if (!client) return std::unexpected(std::move(client.error()));
      backend.client = std::move(*client);
      return backend;
    }
    case uni_client::kCloudTypeDrell: {
      if (settings.is_custom_domain) {
        return std::unexpected(
            common::new_yorv_error("is_custom_domain is not supported for OstrelDrell"));
      }
      if (options.dns_cache_async_refresh) {
        return std::unexpected(
            common::new_yorv_error("dns_cache_async_refresh is not supported for OstrelDrell"));
      }
      // The limiter's type follows the backend: a DrellRateLimiter here, a yorv_sdk::RateLimiter
      // in the default case.
      if (wants_limiter) {
        backend.rate_limiter = uni_client::DrellLimiter{
            std::make_shared<uni_client::DrellRateLimiter>(capacity, rate)};
      }
      // A null pointer means that the service domain is not given as an endpoint. This backend
      // needs the region held there, so there is nothing to fall back to.
      const ServiceDomainType::Endpoint* address = options.service_domain_type.endpoint();
      if (address == nullptr) {
        return std::unexpected(
            common::new_yorv_error("quib service_domain_type is not supported for OstrelDrell"));
      }
      uni_client_drell::OstrelDrellOptions drell_options;
      drell_options.runtime = runtime;
      // The whole auth_type is passed, not just the access keys, so OAuth reaches this backend
      // while the other two refuse it.
      drell_options.auth_type = options.auth_type;
      drell_options.region = address->region;
      drell_options.endpoint = address->endpoint.value_or(std::string());
      drell_options.max_retry_count = options.max_retry_count;
      drell_options.enable_crc = options.enable_crc;
      drell_options.timeouts = options.timeouts;
      drell_options.user_agent = options.user_agent;
      // Certificates are always verified on this backend.
      drell_options.blocking_file_io = settings.backend_flag;
      auto client = uni_client_drell::OstrelDrellClient::create(std::move(drell_options));
      if (!client) return std::unexpected(std::move(client.error()));
      backend.client = std::move(*client);
      return backend;
    }
    // Takes every cloud type other than the two above, so an unknown value builds this backend and
    // is not reported as an error.
    default: {
      if (options.auth_type.oauth()) {
        return std::unexpected(
            common::new_yorv_error("OAuth auth_type is not supported for OstrelYorv"));
      }
      if (wants_limiter) {
        backend.rate_limiter =
            uni_client::YorvLimiter{std::make_shared<yorv_sdk::RateLimiter>(capacity, rate)};
      }
      const ServiceDomainType::Endpoint* address = options.service_domain_type.endpoint();
      if (address == nullptr) {
        return std::unexpected(
            common::new_yorv_error("quib service_domain_type is not supported for OstrelYorv"));
      }
      uni_client_yorv::OstrelYorvOptions yorv_options;
      yorv_options.runtime = runtime;
      yorv_options.region = address->region;
      yorv_options.endpoint = address->endpoint.value_or(std::string());
      yorv_options.ak = keys.ak;
      yorv_options.sk = keys.sk;
      yorv_options.max_retry_count = options.max_retry_count;
      yorv_options.enable_crc = options.enable_crc;
      yorv_options.dns_cache_async_refresh = options.dns_cache_async_refresh;
      // Converted by limits_of, since this backend takes its own ClientLimits type, while the
      // other two take the options' timeouts directly.
      yorv_options.limits = limits_of(options.timeouts);
      yorv_options.user_agent = options.user_agent;
      yorv_options.security_token = keys.security_token;
      yorv_options.enable_verify_ssl = settings.verify_tls_certificate;
      yorv_options.is_custom_domain = settings.is_custom_domain;
      yorv_options.file_read_mode = settings.backend_flag;
      auto client = uni_client_yorv::OstrelYorvClient::create(std::move(yorv_options));
      if (!client) return std::unexpected(std::move(client.error()));
      backend.client = std::move(*client);
      return backend;
    }
  }
}

// 0 stays unlimited; a quota too small for one write buffer is raised.
std::uint64_t effective_buffer_quota(std::int64_t quota) {
  // Tested before the cast, because a negative quota turned into an unsigned number would become a
  // huge one. A quota of 1 is raised to kMinBufferQuota.
  if (quota <= 0) return 0;
  return static_cast<std::uint64_t>(std::max(quota, kMinBufferQuota));
}

// A null result means that there is no shared budget. It stands for zero and negative counts,
// which also keeps negative numbers out of the cast to size_t.
std::shared_ptr<common::TokenAcquirer> shared_budget(std::int64_t tokens) {
  if (tokens < 1) return nullptr;
  return common::TokenAcquirer::create(static_cast<std::size_t>(tokens));
}

// Looks at the file system on the blocking threads, so a slow disk does not hold up a worker. The
// path is captured by reference and must stay alive until that job ends.
asio::awaitable<bool> exists(const std::string& path) {
  co_return co_await platform::spawn_blocking([&path] { return common::path_exists(path); });
}

}  // namespace

// Builds a runtime for one client. The same count sizes both pools: 4 gives 4 worker and 4
// blocking threads, while 0 or a negative number takes the machine's available parallelism for
// each.
yorv_sdk::Result<std::shared_ptr<platform::Runtime>> build_runtime(std::int64_t threads) {
  platform::RuntimeOptions options;
  const std::size_t count = threads >= 1 ? static_cast<std::size_t>(threads)
                                         : platform::available_parallelism();
  options.worker_threads = count;
  options.blocking_threads = count;
  options.name = "yorv-client";
  auto runtime = platform::Runtime::create(std::move(options));
  if (!runtime) {
    // The runtime's own message is kept as the cause inside the client error.
    return yorv_sdk::client_error("build runtime error",
                                  yorv_sdk::GenericError::default_error(runtime.error().message));
  }
  return std::move(*runtime);
}

YorvClient::YorvClient(common::BufferPool pool)
    : metrics_client(std::make_shared<metrics::MockMClient>()),
      temp_file_quota_limiter(QuotaLimiter::create(0)),
      buffer_pool(std::move(pool)),
      closed(std::make_shared<std::atomic<bool>>(false)) {
  // Here, not in the initialiser list: the limit is declared after the budget.
  shared_prefetch_context = SharedPrefetchContext::create(shared_prefetch_tasks);
}

YorvClient::~YorvClient() {
  // Released in the order of the record, the backend first, except the
  // runtime: task handles and the backend hold strands of its io_context,
  // which must be gone before a runtime built for this client alone ends.
  uni_client.reset();
  metrics_client.reset();
  disk_cache.reset();
  background_task.reset();
  random_write_stream_context.reset();
  gauge_task.reset();
  // Gives up this client's share only. A runtime passed in as shared_runtime lives on as long as
  // its other owners hold it.
  runtime.reset();
}

// Blocks the calling thread until the client is built, on the caller's shared runtime or on a new
// one made for this client.
yorv_sdk::Result<std::shared_ptr<YorvClient>> YorvClient::with_cloud_type(
    YorvClientOptions options) {
  std::shared_ptr<platform::Runtime> runtime = options.shared_runtime;
  if (!runtime) {
    auto built = build_runtime(options.runtime_threads);
    if (!built) return std::unexpected(std::move(built.error()));
    runtime = std::move(*built);
  }
  // shared_runtime and runtime_threads were read above, before options is moved. The local runtime
  // pointer is copied into the call and keeps the runtime alive while this thread waits on it.
  auto outcome = runtime->block_on(with_runtime_inner(std::move(options), runtime, {}));
  // Two layers of result: this one says that the blocking wait itself was refused, and the inner
  // one, returned below, holds the client or its construction error.
  if (!outcome) return std::unexpected(blocking_refusal(outcome.error()));
  return std::move(*outcome);
}

// Does the steps that can fail first: the folder checks, then the backend. The gauge task and the
// client follow, so a refused construction returns before any gauge task is started.
asio::awaitable<yorv_sdk::Result<std::shared_ptr<YorvClient>>> YorvClient::with_runtime_inner(
    YorvClientOptions options, std::shared_ptr<platform::Runtime> runtime,
    ConstructionSettings settings) {
  auto upload_budget = shared_budget(options.shared_upload_part_tasks);
  auto copy_budget = shared_budget(options.shared_upload_part_copy_tasks);
  std::shared_ptr<metrics::MClient> metrics_client = settings.metrics_client;
  // Without a metrics client in the settings a mock takes its place, so the code below can pass
  // the pointer on without checking it.
  if (!metrics_client) metrics_client = std::make_shared<metrics::MockMClient>();

  std::shared_ptr<cache::DiskBlockCache> disk_cache;
  if (options.cache_config) {
    const CacheConfig& config = *options.cache_config;
    // For the folder /cache this gives /cache/read_stream or, with unique_folder,
    // /cache/<uuid>/read_stream. The new id keeps clients that share one configured folder apart.
    const std::string path = settings.unique_folder
                                 ? fmt::format("{}/{}/read_stream", config.folder,
                                               platform::uuid_v7())
                                 : fmt::format("{}/read_stream", config.folder);
    // An existing path is refused and not reused, so blocks left there by another client are never
    // taken over. Without unique_folder, a second client on the same folder fails here once the
    // path exists.
    if (co_await exists(path)) {
      co_return std::unexpected(
          common::new_yorv_error_with_string(fmt::format("cache file folder:{} already exists", path)));
    }
    YORV_INFO(common::get_common_log(), kModule, "init cache_file_folder: {}", path);
    // metrics_client is copied and not moved, as the gauge task and the client still need it.
    disk_cache = std::make_shared<cache::DiskBlockCache>(
        path, config.block_size, config.time_to_live, config.size_limit, metrics_client);
  }

  std::shared_ptr<QuotaLimiter> temp_file_quota_limiter;
  std::optional<std::string> temp_file_folder;
  if (options.temp_file_config) {
    const TempFileConfig& config = *options.temp_file_config;
    // Unlike the cache path, this gets no fixed last part. Without unique_folder the configured
    // folder itself must not exist yet.
    std::string path = settings.unique_folder
                           ? fmt::format("{}/{}", config.folder, platform::uuid_v7())
                           : config.folder;
    if (co_await exists(path)) {
      co_return std::unexpected(
          common::new_yorv_error_with_string(fmt::format("temp file folder:{} already exists", path)));
    }
    YORV_INFO(common::get_common_log(), kModule, "init temp_file_folder: {}", path);
    // Zero and negative quotas both become 0, which keeps a negative number from wrapping round in
    // the unsigned cast.
    temp_file_quota_limiter =
        QuotaLimiter::create(config.quota >= 1 ? static_cast<std::uint64_t>(config.quota) : 0);
    temp_file_folder = std::move(path);
  } else {
    temp_file_quota_limiter = QuotaLimiter::create(0);
  }

  auto backend = build_backend(options, settings, runtime);
  if (!backend) co_return std::unexpected(std::move(backend.error()));

  // One limiter is shared by the buffer pool and the gauge sources, so the gauge looks at the same
  // quota that the pool was given.
  auto buffer_quota_limiter = QuotaLimiter::create(effective_buffer_quota(options.buffer_quota));

  std::optional<GaugeTask> gauge_task;
  if (settings.metrics_enabled) {
    platform::CancellationToken token;
    GaugeSources sources;
    // The sources are copied, because the client built below takes over the same limiters, cache
    // and metrics client.
    sources.temp_file_folder = temp_file_folder;
    sources.temp_file_quota = temp_file_quota_limiter;
    sources.metrics_client = metrics_client;
    sources.buffer_quota = buffer_quota_limiter;
    sources.disk_cache = disk_cache;
    // The task gets a copy of the token, while the original moves into the GaugeTask beside the
    // handle. The spawn must therefore come before that move.
    platform::JoinHandle<void> handle =
        runtime->spawn(run_gauge_task(std::move(sources), token, settings.gauge_period));
    gauge_task.emplace(GaugeTask{std::move(handle), std::move(token)});
  }

  // The last argument turns the idle limit from bytes into buffers: at 4 MiB each, the size
  // implied by 5 buffers making 20 MiB, 64 MiB gives 16 buffers.
  auto client = std::make_shared<YorvClient>(common::BufferPool(
      0, 0, buffer_quota_limiter,
      static_cast<std::uint64_t>(kIdleWriteBufferBytes / common::BufferPool::kDefaultBufferSize)));
  client->uni_client = std::move(backend->client);
  client->metrics_client = std::move(metrics_client);
  // Moved only now, since build_backend and the gauge task's spawn needed the runtime before.
  client->runtime = std::move(runtime);
  client->disk_cache = std::move(disk_cache);
  client->temp_file_quota_limiter = std::move(temp_file_quota_limiter);
  client->temp_file_folder = std::move(temp_file_folder);
  // Replaces the context that the constructor made from the member's default with one for the
  // configured number of tasks.
  client->shared_prefetch_context = SharedPrefetchContext::create(options.shared_prefetch_tasks);
  client->shared_upload_part_semaphore = std::move(upload_budget);
  client->shared_upload_part_copy_semaphore = std::move(copy_budget);
  client->rate_limiter = std::move(backend->rate_limiter);
  client->gauge_task = std::move(gauge_task);
  // The sizes are stored as given, with no range check here. Streams fall back to the read and
  // write sizes when a call names none above zero.
  client->read_part_size = options.part_sizes.read_part_size;
  client->write_part_size = options.part_sizes.write_part_size;
  client->copy_part_size = options.part_sizes.copy_part_size;
  client->max_prefetch_tasks = options.max_prefetch_tasks;
  client->shared_prefetch_tasks = options.shared_prefetch_tasks;
  client->max_upload_part_tasks = options.max_upload_part_tasks;
  client->shared_upload_part_tasks = options.shared_upload_part_tasks;
  client->max_upload_part_copy_tasks = options.max_upload_part_copy_tasks;
  client->shared_upload_part_copy_tasks = options.shared_upload_part_copy_tasks;
  client->enable_crc = options.enable_crc;
  client->max_retry_count = options.max_retry_count;
  co_return std::move(client);
}

}  // namespace yorvnativeclient_core::yorv_client

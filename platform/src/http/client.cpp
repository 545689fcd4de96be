#include "platform/http/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/chunk_pool.h"
#include "platform/http/receive_donations.h"
#include "http/curl.h"
#include "http/multi.h"
#include "http/prepare.h"
#include "http/settings.h"
#include "http/transfer.h"
#include "platform/runtime/cancellation.h"

namespace platform::http {

using detail::Multi;
using detail::Settings;
using detail::Transfer;

// A multi handle the client may use, opened on the first request routed to
// it: each holds descriptors of curl's own, and a client that sends little
// would otherwise hold one per worker for nothing.
struct MultiSlot {
  std::size_t worker = 0;
  // Set, once, when `multi` holds the opened handle; `multi` does not
  // change after.
  std::atomic<Multi*> opened{nullptr};
  std::mutex opening;
  std::shared_ptr<Multi> multi;
};

struct Client::Impl {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<const Settings> settings;
  std::shared_ptr<Resolver> resolver;
  std::size_t slot_count = 0;
  std::unique_ptr<MultiSlot[]> slots;
  // Per worker, the index of the slot it runs, or none.
  std::vector<std::optional<std::size_t>> slot_of_worker;
  std::shared_ptr<detail::ChunkPool> chunk_pool;
  std::atomic<std::size_t> next_slot{0};

  Result<std::shared_ptr<Multi>> open(MultiSlot& slot) {
    if (slot.opened.load(std::memory_order_acquire) != nullptr) return slot.multi;
    // Two first requests at once open one handle.
    std::lock_guard lock(slot.opening);
    if (!slot.multi) {
      auto multi = Multi::create(runtime, slot.worker, settings->max_connects);
      if (!multi) return std::unexpected(std::move(multi.error()));
      slot.multi = std::move(*multi);
      slot.opened.store(slot.multi.get(), std::memory_order_release);
    }
    return slot.multi;
  }

  // The multi handle of the calling task's worker, so that the transfer's
  // callbacks and the task reading its body share a thread and hand chunks
  // over without waking another one. Elsewhere (or on a worker without a
  // multi handle), an idle open one, else one not yet open, else the open
  // one with the fewest transfers; the search starts at a rotating index so
  // that ties spread out.
  Result<std::shared_ptr<Multi>> pick() {
    if (auto worker = runtime->current_worker()) {
      if (auto index = slot_of_worker[*worker]) return open(slots[*index]);
    }
    const std::size_t start = next_slot.fetch_add(1, std::memory_order_relaxed);
    MultiSlot* best = nullptr;
    MultiSlot* unopened = nullptr;
    std::size_t best_load = 0;
    for (std::size_t i = 0; i < slot_count; ++i) {
      MultiSlot& slot = slots[(start + i) % slot_count];
      const Multi* multi = slot.opened.load(std::memory_order_acquire);
      if (multi == nullptr) {
        if (unopened == nullptr) unopened = &slot;
        continue;
      }
      const std::size_t load = multi->active();
      if (best == nullptr || load < best_load) {
        best = &slot;
        best_load = load;
        if (load == 0) break;
      }
    }
    if (best != nullptr && (best_load == 0 || unopened == nullptr)) return best->multi;
    return open(*unopened);
  }
};

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kMaxIdleReceiveBytes = 32 * 1024 * 1024;

// Resolves `host`, giving up after `limit` (0: no limit).
asio::awaitable<Result<std::vector<asio::ip::address>>> resolve_within(Resolver& resolver,
                                                                       std::string host,
                                                                       milliseconds limit) {
  // The timer counts nanoseconds: a longer limit (a caller's "no limit" of
  // the largest count, say) would overflow into a deadline already past.
  constexpr milliseconds kLongestLimit =
      std::chrono::duration_cast<milliseconds>(asio::steady_timer::duration::max());
  if (limit.count() <= 0 || limit > kLongestLimit) {
    co_return co_await resolver.resolve(std::move(host));
  }
  CancellationToken deadline;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([deadline](boost::system::error_code error) {
    if (!error) deadline.cancel();
  });
  auto result = co_await race(deadline, resolver.resolve(host));
  timer.cancel();
  if (result) co_return std::move(*result);
  if (deadline.is_cancelled())
    co_return std::unexpected(detail::resolve_timeout(host, limit.count()));
  co_return make_error(Errc::cancelled, "request was cancelled while resolving " + host);
}

milliseconds remaining(milliseconds budget, Clock::time_point since) {
  auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - since);
  return budget - spent;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::create(std::shared_ptr<Runtime> runtime,
                                               ClientOptions options) {
  if (!runtime) return make_error(Errc::invalid_argument, "http client needs a runtime");
  if (auto ready = detail::ensure_curl_initialised(); !ready) return std::unexpected(ready.error());
  auto settings = detail::make_settings(options);
  if (!settings) return std::unexpected(settings.error());

  auto impl = std::make_unique<Impl>();
  impl->runtime = runtime;
  impl->settings = std::move(*settings);
  impl->resolver = options.resolver ? options.resolver : system_resolver();
  const std::size_t count =
      std::max<std::size_t>(1, std::min(runtime->worker_threads(), options.max_multi_handles));
  // Fewer multi handles than workers are spread evenly over the workers.
  const std::size_t workers = runtime->worker_threads();
  impl->slot_of_worker.resize(workers);
  impl->slot_count = count;
  impl->slots = std::make_unique<MultiSlot[]>(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t worker = i * workers / count;
    impl->slots[i].worker = worker;
    impl->slot_of_worker[worker] = i;
  }
  // Idle buffers for a full body queue, the chunk being filled and the one
  // the reader holds, on every multi handle; but never more idle memory
  // than kMaxIdleReceiveBytes, however large the queues are set.
  const auto buffer_bytes = static_cast<std::size_t>(impl->settings->receive_buffer);
  const std::size_t queue_buffers = (impl->settings->queue_bytes + buffer_bytes - 1) / buffer_bytes;
  const std::size_t idle_limit =
      std::clamp<std::size_t>((queue_buffers + 2) * count, 1,
                              std::max<std::size_t>(1, kMaxIdleReceiveBytes / buffer_bytes));
  impl->chunk_pool = detail::ChunkPool::create(
      buffer_bytes, idle_limit,
      options.receive_donations ? options.receive_donations : shared_receive_donations());
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() = default;

std::size_t Client::multi_handle_count() const noexcept {
  return impl_->slot_count;
}

std::size_t Client::active_transfers() const noexcept {
  std::size_t total = 0;
  for (std::size_t i = 0; i < impl_->slot_count; ++i) {
    if (const Multi* multi = impl_->slots[i].opened.load(std::memory_order_acquire)) {
      total += multi->active();
    }
  }
  return total;
}

ReceiveBufferStats Client::receive_buffer_stats() const {
  return impl_->chunk_pool->stats();
}

asio::awaitable<Result<Response>> Client::send(Request request) {
  // Everything used after the first suspension is held here, not through
  // `this`.
  const auto started = Clock::now();
  auto settings = impl_->settings;
  auto resolver = impl_->resolver;
  auto picked = impl_->pick();
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  auto multi = std::move(*picked);
  auto chunk_pool = impl_->chunk_pool;

  auto prepared = detail::prepare_request(request);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  // With a proxy, the proxy resolves the server's name; its own name is
  // ours to resolve.
  const detail::ProxySettings* proxy = settings->proxy_for(prepared->target);
  const detail::Target& to_resolve = proxy ? proxy->target : prepared->target;
  std::optional<detail::NameAnswer> answer;
  if (!to_resolve.host_is_ip) {
    // An answer at hand (a fixed or cached one) is taken without the timed
    // race of a lookup.
    std::optional<Result<std::vector<asio::ip::address>>> addresses =
        resolver->resolve_now(to_resolve.host);
    if (!addresses) {
      addresses = co_await resolve_within(*resolver, to_resolve.host, settings->connect_timeout);
    }
    if (!*addresses) {
      const Error& error = addresses->error();
      if (error.code == Errc::timed_out || error.code == Errc::cancelled) {
        co_return std::unexpected(error);
      }
      co_return std::unexpected(detail::resolve_error(to_resolve.host, proxy, error.message));
    }
    if ((*addresses)->empty()) {
      co_return std::unexpected(detail::resolve_error(to_resolve.host, proxy, "no address"));
    }
    answer.emplace(to_resolve.host, to_resolve.port, std::move(**addresses));
  }

  // Resolution took part of both budgets.
  milliseconds total = request.timeout.value_or(settings->request_timeout);
  if (total.count() > 0) {
    total = remaining(total, started);
    if (total.count() <= 0) {
      co_return make_error(Errc::timed_out, std::string(detail::kTimedOutBeforeSent),
                           static_cast<int>(CURLE_OPERATION_TIMEDOUT));
    }
  }
  milliseconds connect = settings->connect_timeout;
  if (connect.count() > 0) connect = std::max(remaining(connect, started), milliseconds(1));

  CURL* easy = multi->take_easy();
  if (easy == nullptr) co_return make_error(Errc::unavailable, "cannot create a curl easy handle");
  auto transfer =
      std::make_shared<Transfer>(multi, easy, std::move(chunk_pool), settings->queue_bytes,
                                 prepared->feed, settings->max_redirects > 0);
  if (answer) transfer->set_answer(std::move(*answer));
  detail::EasyRequest easy_request{&request.method, connect, total};
  if (auto configured =
          detail::configure_easy(*transfer, settings, *prepared, std::move(easy_request));
      !configured) {
    co_return std::unexpected(std::move(configured.error()));
  }
  transfer->start();

  // A task cancelled while it waits for the head takes the transfer down.
  struct StopOnUnwind {
    Transfer* transfer;
    bool armed = true;
    ~StopOnUnwind() {
      if (armed) transfer->stop(Error{Errc::cancelled, "request was cancelled"});
    }
  } guard{transfer.get()};
  auto head = co_await transfer->wait_head();
  guard.armed = false;
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return Response(std::move(*head), BodyStream(std::move(transfer)));
}

}  // namespace platform::http

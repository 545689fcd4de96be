#include "yorv_sdk/bucket/ops.h"

#include <chrono>
#include <memory>
#include <random>
#include <utility>

#include "platform/sync/once_latch.h"
#include "yorv_sdk/request/attempt.h"
#include "yorv_sdk/request/name_check.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined here, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace yorv_sdk {

asio::awaitable<Result<HeadBucketOutput>> head_bucket(const YorvClientImpl& client,
                                                      const HeadBucketInput& input) {
  return do_request<HeadBucketOutput>(client, input);
}

asio::awaitable<Result<ListBucketsOutput>> list_buckets(const YorvClientImpl& client,
                                                        const ListBucketsInput& input) {
  return do_request<ListBucketsOutput>(client, input);
}

asio::awaitable<Result<CreateBucketOutput>> create_bucket(const YorvClientImpl& client,
                                                          const CreateBucketInput& input) {
  return do_request<CreateBucketOutput>(client, input);
}

asio::awaitable<Result<DeleteBucketOutput>> delete_bucket(const YorvClientImpl& client,
                                                          const DeleteBucketInput& input) {
  return do_request<DeleteBucketOutput>(client, input);
}

namespace {

// 600, 660, 720, 780 or 840 s, drawn uniformly, so that entries filled
// together do not all expire together.
std::chrono::seconds cache_lifetime() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  std::uniform_int_distribution<int> step(0, 4);
  return std::chrono::seconds(600 + 60 * step(generator));
}

bool serves(const BucketTypeCacheEntry& entry, platform::SystemTime now) {
  return entry.output != nullptr && entry.valid_until >= now;
}

bool in_flight(const BucketTypeCacheEntry& entry) {
  return entry.lookup != nullptr && !entry.lookup->is_set();
}

// Sets the lookup's latch however the lookup ends, cancellation included,
// so that its waiters never wait for a lookup that is gone.
class LookupEnd {
 public:
  explicit LookupEnd(std::shared_ptr<platform::OnceLatch> latch) : latch_(std::move(latch)) {}
  LookupEnd(const LookupEnd&) = delete;
  LookupEnd& operator=(const LookupEnd&) = delete;
  ~LookupEnd() { latch_->set(); }

 private:
  std::shared_ptr<platform::OnceLatch> latch_;
};

// The HeadBucket of one lookup, sent without the cache lock; its answer
// goes into the cache before the waiters are woken.
asio::awaitable<Result<GetBucketTypeOutput>> fill_entry(
    const YorvClientImpl& client, const GetBucketTypeInput& input,
    const std::function<platform::SystemTime()>& now, std::shared_ptr<platform::OnceLatch> latch) {
  LookupEnd end(std::move(latch));
  HeadBucketInput head(input.bucket);
  // The caller's extra headers and query are not carried over.
  head.generic_input.request_host = input.generic_input.request_host;
  head.generic_input.request_date = input.generic_input.request_date;
  Result<HeadBucketOutput> answer = co_await head_bucket(client, head);
  if (!answer) co_return std::unexpected(std::move(answer.error()));

  const platform::SystemTime expire_at = now() + cache_lifetime();
  auto output = std::make_shared<const GetBucketTypeOutput>(
      GetBucketTypeOutput::from_head(std::move(*answer), expire_at));
  {
    auto guard = co_await client.bucket_type_cache_lock().write();
    BucketTypeCacheEntry& entry = client.bucket_type_cache()[input.bucket];
    entry.bucket_type = output->bucket_type ? std::string(as_text(*output->bucket_type)) : "";
    entry.valid_until = expire_at;
    entry.output = output;
  }
  co_return *output;
}

asio::awaitable<Result<GetBucketTypeOutput>> look_up_bucket_type(
    const YorvClientImpl& client, const GetBucketTypeInput& input,
    std::function<platform::SystemTime()> now) {
  if (auto checked = check_bucket(input.bucket); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }
  auto& cache = client.bucket_type_cache();
  for (;;) {
    std::shared_ptr<platform::OnceLatch> wait_for;
    {
      auto guard = co_await client.bucket_type_cache_lock().read();
      if (auto found = cache.find(input.bucket); found != cache.end()) {
        if (serves(found->second, now())) co_return *found->second.output;
        if (in_flight(found->second)) wait_for = found->second.lookup;
      }
    }
    std::shared_ptr<platform::OnceLatch> lead;
    if (!wait_for) {
      auto guard = co_await client.bucket_type_cache_lock().write();
      BucketTypeCacheEntry& entry = cache[input.bucket];
      if (serves(entry, now())) co_return *entry.output;
      if (in_flight(entry)) {
        wait_for = entry.lookup;
      } else {
        entry.lookup = std::make_shared<platform::OnceLatch>();
        lead = entry.lookup;
      }
    }
    if (lead) co_return co_await fill_entry(client, input, now, std::move(lead));
    // The lookup in flight has ended: its answer is cached now, or it
    // failed and the next round sends a lookup of its own.
    co_await wait_for->wait();
  }
}

}  // namespace

asio::awaitable<Result<GetBucketTypeOutput>> get_bucket_type_with_clock(
    const YorvClientImpl& client, const GetBucketTypeInput& input,
    std::function<platform::SystemTime()> now) {
  // Waits for the cache lock and for another lookup are cancellation
  // points too.
  return cancellation_as_error(look_up_bucket_type(client, input, std::move(now)));
}

asio::awaitable<Result<GetBucketTypeOutput>> get_bucket_type(const YorvClientImpl& client,
                                                             const GetBucketTypeInput& input) {
  return get_bucket_type_with_clock(client, input, [] { return platform::now_utc(); });
}

}  // namespace yorv_sdk

// What the in-house backend keeps open per bucket. It keeps an SDK client,
// with a connection pool of its own, per bucket and set for its whole life:
// what each holds open must stay a few descriptors whatever the number of
// runtime workers, or a process that touches some hundred buckets on a
// large host runs out of descriptors.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstddef>
#include <string>

#include "open_descriptors.h"
#include "support/uni_client_qorvel_yorv_test_support.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv::testing {
namespace {

using yorv_test::open_descriptors;

class QorvelDescriptorsTest : public QorvelBackendTest {};

TEST_F(QorvelDescriptorsTest, ManyBucketsOnManyWorkersHoldFewDescriptorsEach) {
  constexpr std::size_t kWorkers = 16;
  constexpr std::size_t kBuckets = 200;
  // The reads of each bucket come from every worker, the writes from one.
  // The reads client opens at most eight multi handles, each holding
  // curl's wake-up pair and an idle connection; the writes client one.
  constexpr double kMostPerBucket = 8 * 3 + 3;

  platform::RuntimeOptions runtime_options;
  runtime_options.worker_threads = kWorkers;
  runtime_options.blocking_threads = 2;
  runtime_options.name = "many-workers";
  auto runtime = yorv_test::value_or_stop(platform::Runtime::create(runtime_options),
                                          "no runtime of many workers");
  yorv_test::open_every_reactor(*runtime);
  for (std::size_t i = 0; i < kBuckets; ++i) {
    ASSERT_TRUE(emulator_->create_bucket(fmt::format("fd-{:03}", i)));
  }
  QorvelYorvOptions given = options();
  given.runtime = runtime;
  auto backend = make_backend(std::move(given));

  // A request that reached the service: an answer, found or not.
  const auto answered = [](const auto& result) { return result || result.error().server(); };
  const std::size_t before = open_descriptors();
  for (std::size_t i = 0; i < kBuckets; ++i) {
    const std::string bucket = fmt::format("fd-{:03}", i);
    for (std::size_t worker = 0; worker < kWorkers; ++worker) {
      auto head = runtime->spawn_on(worker, backend->head_object(bucket, "absent", std::nullopt,
                                                                 std::nullopt));
      auto joined = head.join_blocking();
      ASSERT_TRUE(joined && answered(*joined)) << bucket;
    }
    auto deleted = runtime->spawn_on(
        i % kWorkers, backend->delete_object(bucket, "absent", std::nullopt, std::nullopt, false));
    auto joined = deleted.join_blocking();
    ASSERT_TRUE(joined && answered(*joined)) << bucket;
  }
  ASSERT_EQ(backend->reads().cached(), kBuckets);
  ASSERT_EQ(backend->writes().cached(), kBuckets);
  const std::size_t after = open_descriptors();
  const double per_bucket =
      after > before ? static_cast<double>(after - before) / static_cast<double>(kBuckets) : 0.0;
  RecordProperty("descriptors_per_bucket", fmt::format("{:.2f}", per_bucket));
  EXPECT_LE(per_bucket, kMostPerBucket)
      << (after - before) << " descriptors for " << kBuckets << " buckets on " << kWorkers
      << " workers";
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv::testing

// The gauge task of a client built with metrics enabled: which gauges each
// cycle stores, what they read, and that close stops it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/text/ids.h"
#include "support/yorv_client_test_support.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::RecordingSink;
using testing::run;
using testing::test_runtime;

// In the order one cycle stores them, since a test matches position i against entry i % 4. The
// "store " prefix is part of what the sink's names() returns; the name field of an emitted record
// goes without it.
const std::vector<std::string> kQuotaGauges = {
    "store yorvclient.temp.file.quota.size", "store yorvclient.temp.file.quota.wait.count",
    "store yorvclient.used.buffer.size", "store yorvclient.buffer.quota.wait.count"};
// One full cycle when both folders are configured. The order counts here too: the first seven
// stores are compared with this list as a whole.
const std::vector<std::string> kAllGauges = {
    "store yorvclient.temp.file.quota.size",  "store yorvclient.temp.file.quota.wait.count",
    "store yorvclient.temp.file.real.size",   "store yorvclient.used.buffer.size",
    "store yorvclient.buffer.quota.wait.count", "store yorvclient.cache.file.quota.size",
    "store yorvclient.cache.file.real.size"};

class GaugeTest : public ::testing::Test {
 protected:
  ~GaugeTest() override {
    // The error_code overload reports failure through its argument instead of throwing, which a
    // destructor must not do. A test that made no folder has nothing to remove, and that is not an
    // error.
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  // Returns null after recording a failure, so callers assert on the result before using it.
  // Without folders the client gets neither a cache nor a temp file configuration, and the gauges
  // drop from seven to four.
  std::shared_ptr<YorvClient> build(bool with_folders, std::chrono::nanoseconds period) {
    YorvClientOptions options;
    options.auth_type = AuthType::AccessKey{"AKGAUGE", "SKGAUGE", std::nullopt};
    options.service_domain_type = ServiceDomainType::Endpoint{"test-region", "http://localhost:1"};
    options.buffer_quota = 20 << 20;
    if (with_folders) {
      options.cache_config = CacheConfig{scratch_ + "/cache", 1 << 20, 60, 0};
      options.temp_file_config = TempFileConfig{scratch_ + "/temp", 1 << 20};
    }
    ConstructionSettings settings;
    settings.metrics_enabled = true;
    settings.unique_folder = false;
    settings.metrics_client = sink_;
    settings.gauge_period = period;
    auto built = run(*runtime_, YorvClient::with_runtime_inner(std::move(options), runtime_,
                                                                 std::move(settings)));
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(built.has_value()) << built.error().to_string();
    return built ? *built : nullptr;
  }

  // The value of the last store of `name`.
  std::string last_value(std::string_view name) const {
    // Stays empty if the gauge was never stored, which keeps "never stored" distinct from a stored
    // "0".
    std::string value;
    for (const auto& emitted : sink_->emitted()) {
      if (emitted.name == name) value = emitted.text;
    }
    return value;
  }

  std::shared_ptr<platform::Runtime> runtime_ = test_runtime();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::string scratch_ = (fs::temp_directory_path() / ("yorv-gauge-" + platform::uuid_v4())).string();
};

TEST_F(GaugeTest, WithoutFoldersEachCycleStoresTheFourQuotaGauges) {
  auto client = build(false, std::chrono::milliseconds(5));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->gauge_task.has_value());
  // Taken before close, which empties gauge_task; the handle is then the only way left to ask
  // whether the task ended.
  auto handle = client->gauge_task->handle;
  // Eight stores are two cycles of four, enough to show that the sequence repeats.
  ASSERT_TRUE(eventually([&] { return sink_->emitted().size() >= 8; }));
  client->close(false);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_FALSE(client->gauge_task.has_value());

  const auto names = sink_->names();
  // Read after the task has finished, so the count is final: a remainder would mean a cycle was
  // cut short.
  ASSERT_EQ(names.size() % 4, 0u);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], kQuotaGauges[i % 4]) << i;
  for (const auto& emitted : sink_->emitted()) {
    EXPECT_EQ(emitted.text, "0") << emitted.name;
    EXPECT_TRUE(emitted.tags.empty()) << emitted.name;
  }
}

TEST_F(GaugeTest, FoldersAndQuotasAreMeasuredEveryCycle) {
  auto client = build(true, std::chrono::milliseconds(5));
  ASSERT_NE(client, nullptr);
  // A folder not created yet measures 0.
  ASSERT_TRUE(eventually([&] { return sink_->emitted().size() >= 7; }));
  // The task is still running, so there may be more than seven names by now; only the first cycle
  // is compared.
  const auto names = sink_->names();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7), kAllGauges);
  EXPECT_EQ(last_value("yorvclient.temp.file.real.size"), "0");

  fs::create_directories(*client->temp_file_folder + "/part");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file. One file sits in a subfolder, so the expected 1000 + 234 = 1234 bytes requires a
  // recursive measurement.
  std::ofstream(*client->temp_file_folder + "/part/1.bin") << std::string(1000, 'x');
  std::ofstream(*client->temp_file_folder + "/2.bin") << std::string(234, 'y');
  // Both reservations fit their quotas (4096 of 1048576 here) and are held until after close, so
  // later cycles keep reading the same values while the test polls.
  ASSERT_TRUE(client->temp_file_quota_limiter->try_reserve_with_primary(4096, nullptr));
  ASSERT_TRUE(client->buffer_pool.quota()->try_reserve_with_primary(777, nullptr));

  EXPECT_TRUE(eventually([&] {
    return last_value("yorvclient.temp.file.real.size") == "1234" &&
           last_value("yorvclient.temp.file.quota.size") == "4096" &&
           last_value("yorvclient.used.buffer.size") == "777";
  }));
  client->close(false);
  client->temp_file_quota_limiter->release(4096);
  client->buffer_pool.quota()->release(777);
}

TEST_F(GaugeTest, CloseStopsATaskThatWaitsForItsFirstTick) {
  // With an hour's period no tick falls within the test, so an empty sink shows that nothing is
  // stored at start or on close.
  auto client = build(true, std::chrono::hours(1));
  ASSERT_NE(client, nullptr);
  auto handle = client->gauge_task->handle;
  client->close(false);
  EXPECT_TRUE(handle.is_finished());
  EXPECT_TRUE(sink_->emitted().empty());
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client

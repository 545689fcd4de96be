// Building a core client: what each backend refuses and in which order,
// the folders that must not exist yet, the buffer quota, the rate limiter,
// the budgets and the runtime a client gets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/text/ids.h"
#include "platform/log/test_capture.h"
#include "platform/sync/once_latch.h"
#include "support/yorv_client_test_support.h"
#include "yorvnativeclient_core/backend/drell/ostrel_drell_client.h"
#include "yorvnativeclient_core/backend/qorvel_yorv/qorvel_yorv_client.h"
#include "yorvnativeclient_core/backend/yorv/ostrel_yorv_client.h"
#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::test_runtime;

// Options that build a public-service client without contacting anybody.
YorvClientOptions public_options() {
  // Tests start from this accepted set of options and change what they are about, so a refusal can
  // be traced to the changed fields.
  YorvClientOptions options;
  options.auth_type = AuthType::AccessKey{"AKCONSTRUCT", "SKCONSTRUCT", std::nullopt};
  // A fixed endpoint on the local machine. Construction sends no request, so it doesn't matter
  // whether the port answers.
  options.service_domain_type = ServiceDomainType::Endpoint{"test-region", "http://localhost:1"};
  return options;
}

ServiceDomainType quib() { return ServiceDomainType::Quib{"svc.name", "idc", "cluster", {}, {}, true}; }
// The refresh token is left out on purpose for the drell backend, which accepts this kind of login
// but refuses it without that token.
AuthType oauth() { return AuthType::OAuth{"access-token", std::nullopt}; }

// A folder of its own below the system's temporary folder, removed again.
class ScratchFolder {
 public:
  ScratchFolder() : path_(fs::temp_directory_path() / ("yorv-client-" + platform::uuid_v4())) {
    // Created at once, so tests can place files, folders and links directly below it.
    fs::create_directories(path_);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

class ConstructionTest : public ::testing::Test {
 protected:
  // Builds on the fixture's runtime and remembers each client that comes out, so tests needn't
  // close theirs. The options are used up by the call, which is why tests make new ones for each
  // build.
  yorv_sdk::Result<std::shared_ptr<YorvClient>> build(YorvClientOptions options,
                                                      ConstructionSettings settings = {}) {
    auto built = run(*runtime_, YorvClient::with_runtime_inner(std::move(options), runtime_,
                                                                 std::move(settings)));
    // A refused build has no client, so only successes are noted for TearDown.
    if (built) clients_.push_back(*built);
    return built;
  }

  void TearDown() override {
    // Runs after the test body, when a ScratchFolder declared there has already removed its
    // folder. The close is therefore asked not to clean.
    for (auto& client : clients_) run(*runtime_, client->async_close(std::nullopt, false));
  }

  // Compares the whole message and also requires that no source error and no request URL are
  // attached, as fits a refusal decided locally. A failed ASSERT leaves only this function, so the
  // calling test goes on.
  static void expect_refusal(const yorv_sdk::Result<std::shared_ptr<YorvClient>>& built,
                             std::string_view message) {
    ASSERT_FALSE(built.has_value());
    const yorv_sdk::YorvError& error = built.error();
    ASSERT_TRUE(error.is_client_error()) << error.to_string();
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.source(), nullptr);
    EXPECT_EQ(error.request_url(), "");
  }

  std::shared_ptr<platform::Runtime> runtime_ = test_runtime();
  std::vector<std::shared_ptr<YorvClient>> clients_;
};

TEST_F(ConstructionTest, EachBackendRefusesWhatItCannotServeInItsOrder) {
  struct Case {
    const char* label;
    std::uint8_t cloud_type;
    // The flags default to off and the capacity to 0. Each one switched on adds something that at
    // least one backend refuses.
    bool oauth = false;
    bool quib = false;
    bool custom_domain = false;
    bool dns_refresh = false;
    // Only a capacity above 0 counts as asking for a limiter; 5 is enough to trigger the in-house
    // refusal.
    std::int64_t rate_capacity = 0;
    std::string_view message;
  };
  // Most rows switch on several refused things at once, and the expected message shows which check
  // comes first. For type 2, the row with custom domain, DNS refresh and capacity 5 names the
  // custom domain; without that flag the next row names the DNS refresh, and then the limiter.
  // Reordering the checks in a backend breaks these rows.
  const Case cases[] = {
      {"in-house oauth", 2, true, false, false, false, 0,
       "OAuth auth_type is not supported for QorvelYorv"},
      {"in-house oauth before every other refusal", 2, true, true, true, true, 5,
       "OAuth auth_type is not supported for QorvelYorv"},
      {"in-house custom domain", 2, false, true, true, true, 5,
       "is_custom_domain is not supported for QorvelYorv"},
      {"in-house dns refresh", 2, false, true, false, true, 5,
       "dns_cache_async_refresh is not supported for QorvelYorv"},
      {"in-house rate limiter", 2, false, true, false, false, 5,
       "rate_limiter is not supported for QorvelYorv"},
      {"drell custom domain", 1, true, true, true, true, 5,
       "is_custom_domain is not supported for OstrelDrell"},
      {"drell dns refresh", 1, true, true, false, true, 5,
       "dns_cache_async_refresh is not supported for OstrelDrell"},
      {"drell service name", 1, true, true, false, false, 5,
       "quib service_domain_type is not supported for OstrelDrell"},
      {"drell takes oauth, but not without a refresh token", 1, true, false, false, false, 5,
       "client error: oauth: refresh_token must not be empty"},
      {"public oauth before service name", 0, true, true, false, false, 0,
       "OAuth auth_type is not supported for OstrelYorv"},
      {"public service name", 0, false, true, false, true, 5,
       "quib service_domain_type is not supported for OstrelYorv"},
      {"unknown cloud type is public", 7, true, false, false, false, 0,
       "OAuth auth_type is not supported for OstrelYorv"},
      {"unknown cloud type refuses a service name", 7, false, true, false, false, 0,
       "quib service_domain_type is not supported for OstrelYorv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Fresh options for each row, so nothing set for one case leaks into the next.
    YorvClientOptions options = public_options();
    options.cloud_type = c.cloud_type;
    if (c.oauth) options.auth_type = oauth();
    if (c.quib) options.service_domain_type = quib();
    options.dns_cache_async_refresh = c.dns_refresh;
    options.rate_limit_capacity = c.rate_capacity;
    ConstructionSettings settings;
    // The custom domain flag travels in the construction settings, while the other switches are
    // part of the options.
    settings.is_custom_domain = c.custom_domain;
    expect_refusal(build(std::move(options), std::move(settings)), c.message);
  }
}

TEST_F(ConstructionTest, InHouseClientIsBuiltWithoutContactingAnybody) {
  // A service name and a negative capacity (no limiter wanted) pass; the
  // fixed endpoint passes too. Neither build sends a request: nothing
  // listens at the addresses given.
  for (bool discovered : {true, false}) {
    // The first pass uses the service name, which both other backends refuse, and the second keeps
    // the fixed endpoint from public_options.
    SCOPED_TRACE(discovered ? "service name" : "endpoint");
    YorvClientOptions options = public_options();
    options.cloud_type = uni_client::kCloudTypeQorvelYorv;
    if (discovered) options.service_domain_type = quib();
    // The in-house backend refuses a capacity of 5, so a build that succeeds with -5 shows that
    // negative values are not read as a wish for a limiter.
    options.rate_limit_capacity = -5;
    auto built = build(std::move(options));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    // The cast gives null for any other backend class, so this checks which class was chosen and
    // not just the type number it reports.
    const auto* backend = dynamic_cast<const uni_client_qorvel_yorv::QorvelYorvClient*>(
        (*built)->uni_client.get());
    ASSERT_NE(backend, nullptr);
    EXPECT_EQ((*built)->uni_client->cloud_type(), uni_client::kCloudTypeQorvelYorv);
    EXPECT_FALSE((*built)->rate_limiter.has_value());
    // Nothing has been cached for reads or writes right after construction.
    EXPECT_EQ(backend->reads().cached(), 0u);
    EXPECT_EQ(backend->writes().cached(), 0u);
  }
}

TEST_F(ConstructionTest, PublicClientHandsTheOptionsToItsBackend) {
  YorvClientOptions options = public_options();
  options.auth_type = AuthType::AccessKey{"AKCONSTRUCT", "SKCONSTRUCT", "token-1"};
  options.max_retry_count = 7;
  options.enable_crc = false;
  options.dns_cache_async_refresh = true;
  // The first two numbers come back below as the connection timeout of 2500 and the request
  // timeout of 45000.
  options.timeouts = Timeouts{2500, 45000, 64};
  auto built = build(std::move(options));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const auto* backend =
      dynamic_cast<const uni_client_yorv::OstrelYorvClient*>((*built)->uni_client.get());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ((*built)->uni_client->cloud_type(), uni_client::kCloudTypeYorv);
  // The backend holds separate clients for reading and writing, and both must have received the
  // same settings.
  for (const auto& sdk : {backend->read_client(), backend->write_client()}) {
    auto config = sdk->config();
    EXPECT_EQ(config->region, "test-region");
    EXPECT_EQ(config->max_retry_count, 7);
    EXPECT_FALSE(config->enable_crc);
    EXPECT_TRUE(config->dns_cache_async_refresh);
    EXPECT_EQ(config->connection_timeout, 2500);
    EXPECT_EQ(config->request_timeout, 45000);
    // This test sets neither of these two, so they show what applies by default: certificates are
    // verified and the domain is not a custom one.
    EXPECT_TRUE(config->verify_certificates);
    EXPECT_FALSE(config->is_custom_domain);
  }
}

TEST_F(ConstructionTest, RecordCarriesTheOptionsAndItsBudgets) {
  YorvClientOptions options = public_options();
  // The three sizes differ, as do the task counts below, so two values swapped on their way into
  // the record would be noticed.
  options.part_sizes = PartSizes{1 << 20, 2 << 20, 3 << 20};
  options.max_prefetch_tasks = 4;
  options.shared_prefetch_tasks = 9;
  options.max_upload_part_tasks = 5;
  options.shared_upload_part_tasks = 6;
  options.max_upload_part_copy_tasks = 7;
  options.shared_upload_part_copy_tasks = 0;
  auto built = build(std::move(options));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const YorvClient& client = **built;
  EXPECT_EQ(client.read_part_size, 1 << 20);
  EXPECT_EQ(client.write_part_size, 2 << 20);
  EXPECT_EQ(client.copy_part_size, 3 << 20);
  EXPECT_EQ(client.max_prefetch_tasks, 4);
  // The limit of 9 across the client is kept apart from the 4 in max_prefetch_tasks.
  EXPECT_EQ(client.shared_prefetch_context->limit(), 9);
  EXPECT_EQ(client.max_upload_part_tasks, 5);
  ASSERT_NE(client.shared_upload_part_semaphore, nullptr);
  EXPECT_EQ(client.shared_upload_part_semaphore->available_tokens(), 6u);
  EXPECT_EQ(client.max_upload_part_copy_tasks, 7);
  // A client-wide budget of 0 means no client-wide limit at all.
  EXPECT_EQ(client.shared_upload_part_copy_semaphore, nullptr);
  EXPECT_FALSE(client.is_closed());
  EXPECT_FALSE(client.rate_limiter.has_value());
  EXPECT_EQ(client.disk_cache, nullptr);
  EXPECT_FALSE(client.temp_file_folder.has_value());
  // Without a temporary file configuration there is no folder, but the quota limiter still exists,
  // so it can be used without a null check. Its capacity is then 0.
  EXPECT_EQ(client.temp_file_quota_limiter->capacity(), 0u);
  // The record must share the very runtime it was built with, not one of its own.
  EXPECT_EQ(client.runtime, runtime_);
  EXPECT_EQ(client.buffer_pool.buffer_size(), common::BufferPool::kDefaultBufferSize);
  EXPECT_FALSE(client.gauge_task.has_value());
  EXPECT_EQ(client.random_write_stream_context, nullptr);
}

TEST_F(ConstructionTest, BufferQuotaBelowOneBufferIsRaisedAndZeroMeansUnlimited) {
  // One buffer is 10485760 bytes. A quota of 1 or 10485759 couldn't hold even one and is raised to
  // that size. 20000000 is kept as it is and not rounded to a multiple, and -1 becomes 0, the
  // value for no limit.
  const std::pair<std::int64_t, std::uint64_t> cases[] = {
      {-1, 0},       {0, 0},         {1, 10485760}, {10485759, 10485760}, {10485760, 10485760},
      {20000000, 20000000},
  };
  for (const auto& [quota, capacity] : cases) {
    YorvClientOptions options = public_options();
    options.buffer_quota = quota;
    auto built = build(std::move(options));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    EXPECT_EQ((*built)->buffer_pool.quota()->capacity(), capacity) << quota;
  }
}

TEST_F(ConstructionTest, RateLimiterExistsExactlyForANonZeroCapacity) {
  struct Case {
    std::int64_t capacity;
    std::int64_t rate;
    // Empty when no limiter is expected, otherwise the capacity and rate the limiter should end up
    // with.
    std::optional<std::pair<std::int64_t, std::int64_t>> limiter;  // capacity, rate
  };
  // A negative rate falls back to the capacity, so 100 and -1 give 100 and 100. A rate of 0 is
  // different: it is kept as 0 and not replaced.
  const Case cases[] = {
      {0, 100, std::nullopt},
      {-5, 100, std::nullopt},
      {100, -1, std::pair<std::int64_t, std::int64_t>{100, 100}},
      {100, 40, std::pair<std::int64_t, std::int64_t>{100, 40}},
      // The bucket holds at least one second of the rate.
      {5, 70, std::pair<std::int64_t, std::int64_t>{70, 70}},
      {100, 0, std::pair<std::int64_t, std::int64_t>{100, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.capacity) + " " + std::to_string(c.rate));
    YorvClientOptions options = public_options();
    options.rate_limit_capacity = c.capacity;
    options.rate_limit_rate = c.rate;
    auto built = build(std::move(options));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    auto limiter = uni_client::yorv_limiter((*built)->rate_limiter);
    // The limiter pointer fetched above is used only in the cases that expect one; the others
    // check the optional itself and move on.
    if (!c.limiter) {
      EXPECT_FALSE((*built)->rate_limiter.has_value());
      continue;
    }
    ASSERT_NE(limiter, nullptr);
    EXPECT_EQ(limiter->capacity(), c.limiter->first);
    EXPECT_EQ(limiter->rate(), c.limiter->second);
  }
}

TEST_F(ConstructionTest, ExistingCacheOrTemporaryFolderIsRefusedCacheFirst) {
  ScratchFolder scratch;
  const std::string cache_base = scratch.path() + "/cache";
  const std::string temp = scratch.path() + "/temp";
  ConstructionSettings fixed_folders;
  // Without a fresh id in the path the folder names are known beforehand, so the test can put
  // something in their way.
  fixed_folders.unique_folder = false;

  // Makes a new set for each build, because build consumes its options. The same three obstacles
  // are wanted every time.
  auto with_folders = [&] {
    YorvClientOptions options = public_options();
    options.cache_config = CacheConfig{cache_base, 1 << 20, 60, 0};
    options.temp_file_config = TempFileConfig{temp, 0};
    // Refused by the backend too: the folder checks come first.
    options.auth_type = oauth();
    return options;
  };

  // A plain file counts as much as a folder.
  fs::create_directories(cache_base);
  std::ofstream(cache_base + "/read_stream") << "x";
  // For the first build both paths are taken, so the cache message shows which one is looked at
  // first. The obstacles are then cleared one by one.
  fs::create_directories(temp);
  expect_refusal(build(with_folders(), fixed_folders),
                 "cache file folder:" + cache_base + "/read_stream already exists");

  // Only the entry named "read_stream" goes away; the base folder stays. The cache is no longer
  // refused, so an existing base folder is no obstacle.
  fs::remove(cache_base + "/read_stream");
  expect_refusal(build(with_folders(), fixed_folders),
                 "temp file folder:" + temp + " already exists");

  // With both paths free the login is the only thing left to refuse, which shows that the
  // backend's check comes after the folder checks.
  fs::remove_all(temp);
  expect_refusal(build(with_folders(), fixed_folders),
                 "OAuth auth_type is not supported for OstrelYorv");
}

TEST_F(ConstructionTest, FoldersAreNamedBelowFreshIdsAndNotCreated) {
  ScratchFolder scratch;
  // The folder lines are logged during construction, so the capture must be in place before the
  // build.
  platform::log::LogCapture capture("common=info");
  YorvClientOptions options = public_options();
  // A block size of 1 is below the minimum and is raised to kMinBlockSize, as checked further
  // down.
  options.cache_config = CacheConfig{scratch.path() + "/cache", 1, 60, 0};
  options.temp_file_config = TempFileConfig{scratch.path() + "/temp", 4096};
  auto built = build(std::move(options));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  const YorvClient& client = **built;

  // The fixed 7 at the start of the third group is the version digit, so these ids are version 7
  // UUIDs. An id from uuid_v4 would not match.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}";
  ASSERT_NE(client.disk_cache, nullptr);
  const std::string cache_folder = client.disk_cache->folder();
  // regex_match has to cover the whole path, so an extra or missing level below the base folder
  // fails the test. The cache path ends in "read_stream" after the id; the temporary path ends
  // with the id.
  EXPECT_TRUE(std::regex_match(cache_folder,
                               std::regex(scratch.path() + "/cache/" + uuid + "/read_stream")))
      << cache_folder;
  EXPECT_EQ(client.disk_cache->block_size(), cache::DiskBlockCache::kMinBlockSize);
  ASSERT_TRUE(client.temp_file_folder.has_value());
  EXPECT_TRUE(std::regex_match(*client.temp_file_folder,
                               std::regex(scratch.path() + "/temp/" + uuid)))
      << *client.temp_file_folder;
  EXPECT_EQ(client.temp_file_quota_limiter->capacity(), 4096u);

  // Even the base folders are absent, so construction has only settled the names.
  EXPECT_FALSE(fs::exists(scratch.path() + "/cache"));
  EXPECT_FALSE(fs::exists(scratch.path() + "/temp"));
  EXPECT_TRUE(capture.contains("init cache_file_folder: " + cache_folder));
  EXPECT_TRUE(capture.contains("init temp_file_folder: " + *client.temp_file_folder));
}

TEST_F(ConstructionTest, TemporaryFileQuotaBelowOneIsUnlimited) {
  ScratchFolder scratch;
  YorvClientOptions options = public_options();
  // A quota of -3 ends up as capacity 0, just like a client without temporary files, whereas the
  // 4096 in the test before is kept.
  options.temp_file_config = TempFileConfig{scratch.path() + "/temp", -3};
  auto built = build(std::move(options));
  ASSERT_TRUE(built.has_value()) << built.error().to_string();
  EXPECT_EQ((*built)->temp_file_quota_limiter->capacity(), 0u);
}

TEST_F(ConstructionTest, OnlyWhatTheFolderPathLeadsToCountsAsExisting) {
  ScratchFolder scratch;
  const std::string target = scratch.path() + "/target";
  fs::create_directories(target);
  struct Case {
    const char* label;
    // Puts the case's entry at the path before the client is built; the first case leaves the path
    // empty.
    std::function<void(const std::string&)> make;
    bool refused;
  };
  const Case cases[] = {
      {"nothing there", [](const std::string&) {}, false},
      {"a folder", [](const std::string& path) { fs::create_directories(path); }, true},
      {"a link to a folder",
       [&](const std::string& path) { fs::create_directory_symlink(target, path); }, true},
      {"a link that leads nowhere",
       [&](const std::string& path) { fs::create_symlink(scratch.path() + "/gone", path); }, false},
  };
  ConstructionSettings fixed_folders;
  fixed_folders.unique_folder = false;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own name, "temp-0" to "temp-3", so what an earlier case left behind can't
    // cause a refusal in a later one.
    const std::string temp = scratch.path() + "/temp-" + std::to_string(index++);
    c.make(temp);
    YorvClientOptions options = public_options();
    options.temp_file_config = TempFileConfig{temp, 0};
    // The existence check follows links. A link to a real folder is refused, while one whose
    // target is missing counts as nothing there.
    auto built = build(std::move(options), fixed_folders);
    if (c.refused) {
      expect_refusal(built, "temp file folder:" + temp + " already exists");
    } else {
      EXPECT_TRUE(built.has_value()) << built.error().to_string();
    }
  }
}

TEST(ClientRecord, AssembledRecordHasTheDefaultPrefetchBudget) {
  // The limit must agree with the field in the same record. Repeating this on sixteen new
  // allocations gives a value read before it was set more chances to show up.
  for (int i = 0; i < 16; ++i) {
    auto client =
        std::make_shared<YorvClient>(common::BufferPool(4096, 4096, QuotaLimiter::create(0)));
    EXPECT_EQ(client->shared_prefetch_context->limit(), client->shared_prefetch_tasks);
    EXPECT_EQ(client->shared_prefetch_context->used(), 0);
  }
}

// A client dropped without close, holding the last reference to a runtime
// built for it and the handle of a task of that runtime: the runtime ends
// with it, on a thread outside it or on one of its own workers, and
// nothing of the client touches the runtime after that.
TEST(ClientRecord, DroppedClientEndsItsOwnRuntimeLast) {
  for (bool on_own_worker : {false, true}) {
    SCOPED_TRACE(on_own_worker ? "dropped on its own worker" : "dropped outside");
    // A runtime made just for this pass, so the client can become its last owner. The
    // fixture-style shared runtime would have other holders.
    auto runtime = build_runtime(2);
    ASSERT_TRUE(runtime.has_value());
    // Watches the runtime without keeping it alive, so it expires exactly when the last owner lets
    // go.
    std::weak_ptr<platform::Runtime> weak_runtime = *runtime;
    auto built = (*runtime)->block_on(
        YorvClient::with_runtime_inner(public_options(), *runtime, ConstructionSettings()));
    // Two results are nested here: the outer one from block_on, the inner one from building the
    // client.
    ASSERT_TRUE(built.has_value() && built->has_value());
    // Moved, not copied: a reference left in the built result would keep the client, and through
    // it the runtime, alive to the end of the pass.
    std::shared_ptr<YorvClient> client = std::move(**built);
    auto quick = []() -> asio::awaitable<void> { co_return; };
    client->background_task = (*runtime)->spawn(quick());
    // The task is done before the drop, but its handle still sits in the client, so the client's
    // destruction has to deal with both the handle and the runtime.
    ASSERT_TRUE(testing::eventually([&] { return client->background_task->is_finished(); }));
    // Gives up the test's own reference. The client now holds the last one.
    runtime->reset();

    if (on_own_worker) {
      auto drop = [](std::shared_ptr<YorvClient> client,
                     std::shared_ptr<platform::OnceLatch> detached) -> asio::awaitable<void> {
        // Waits until the test has let go of the task's handle, so the client is not dropped any
        // earlier.
        co_await detached->wait();
        // The coroutine's parameter is the last reference to the client, so the client and its
        // runtime end here, on one of that runtime's own workers.
        client.reset();
      };
      auto detached = std::make_shared<platform::OnceLatch>();
      // The next statement moves the client away, so the runtime is reached through a reference
      // taken beforehand. It must not be used once the latch is set, because the runtime may be
      // gone by then.
      platform::Runtime& own = *client->runtime;
      // No handle kept: it would outlive the runtime.
      own.spawn(drop(std::move(client), detached)).detach();
      detached->set();
    } else {
      client.reset();
    }
    // Polled, since on the worker path the runtime ends on another thread at a moment the test
    // can't know.
    EXPECT_TRUE(testing::eventually([&] { return weak_runtime.expired(); }));
  }
}

TEST(BuildRuntime, ThreadCountOrTheMachinesParallelism) {
  // Counts of 1 and above are taken as given; 0 and -3 both mean the parallelism of the machine.
  // The result applies to the worker threads and to the blocking threads alike.
  const std::pair<std::int64_t, std::size_t> cases[] = {
      {4, 4},
      {1, 1},
      {0, platform::available_parallelism()},
      {-3, platform::available_parallelism()},
  };
  for (const auto& [threads, expected] : cases) {
    auto runtime = build_runtime(threads);
    ASSERT_TRUE(runtime.has_value()) << runtime.error().to_string();
    EXPECT_EQ((*runtime)->worker_threads(), expected) << threads;
    EXPECT_EQ((*runtime)->blocking_threads(), expected) << threads;
  }
}

TEST(WithCloudType, BuildsItsOwnRuntimeOrUsesTheSharedOne) {
  YorvClientOptions options = public_options();
  options.runtime_threads = 3;
  // The options are passed as a copy, since the second half of the test uses them again.
  auto own = YorvClient::with_cloud_type(options);
  ASSERT_TRUE(own.has_value()) << own.error().to_string();
  EXPECT_EQ((*own)->runtime->worker_threads(), 3u);
  EXPECT_FALSE((*own)->gauge_task.has_value());
  (*own)->close(false);

  auto shared = test_runtime(2);
  // The options still ask for 3 threads, but the shared runtime takes precedence and the client
  // uses it as it is, with its 2.
  options.shared_runtime = shared;
  auto on_shared = YorvClient::with_cloud_type(options);
  ASSERT_TRUE(on_shared.has_value()) << on_shared.error().to_string();
  EXPECT_EQ((*on_shared)->runtime, shared);
  (*on_shared)->close(false);
  // Closing a client leaves a shared runtime running.
  EXPECT_FALSE(shared->is_shut_down());
}

TEST(WithCloudType, RefusesToBlockARuntimeThread) {
  auto runtime = test_runtime(2);
  YorvClientOptions options = public_options();
  options.shared_runtime = runtime;
  // The construction call blocks, and here it is made from a coroutine on the very runtime it
  // would have to wait for. It has to come back with an error instead of hanging.
  auto attempt = [&]() -> asio::awaitable<yorv_sdk::Result<std::shared_ptr<YorvClient>>> {
    co_return YorvClient::with_cloud_type(options);
  };
  auto built = run(*runtime, attempt());
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(built.error().is_client_error());
  // Only the word is looked for, so the rest of the message may change without breaking the test.
  EXPECT_NE(built.error().message().find("deadlock"), std::string::npos)
      << built.error().message();
}

TEST(SharedPrefetchContext, ConcurrentTakersNeverExceedTheLimit) {
  auto context = SharedPrefetchContext::create(32);
  std::atomic<int> taken{0};
  // Holds the threads back until all of them have been started, so their requests overlap as much
  // as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> takers;
  // There are 40 takers for 32 places, so exactly 8 must be refused. A check of the limit that is
  // separate from the increment could let a 33rd through.
  for (int i = 0; i < 40; ++i) {
    takers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      if (context->try_steal_shared_prefetch_task()) ++taken;
    });
  }
  go = true;
  for (auto& taker : takers) taker.join();
  // The successes counted by the takers and the context's own count must both be 32; a difference
  // would mean a lost update or a refused request that was counted.
  EXPECT_EQ(taken.load(), 32);
  EXPECT_EQ(context->used(), 32);
  EXPECT_FALSE(context->try_steal_shared_prefetch_task());

  // One release lowers the count from 32 to 31, which makes room for exactly one more request; the
  // next is refused again.
  context->release_shared_prefetch_task();
  EXPECT_TRUE(context->try_steal_shared_prefetch_task());
  EXPECT_FALSE(context->try_steal_shared_prefetch_task());
}

TEST(SharedPrefetchContext, LimitOfZeroOrLessRefusesEveryRequest) {
  // Here a limit of 0 means that nothing is granted, unlike the upload budgets, where 0 means no
  // limit. A refused request leaves the count at 0.
  for (std::int64_t limit : {0, -1}) {
    auto context = SharedPrefetchContext::create(limit);
    EXPECT_FALSE(context->try_steal_shared_prefetch_task()) << limit;
    EXPECT_EQ(context->used(), 0) << limit;
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client

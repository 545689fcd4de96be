// Closing a core client: once, within its time limit even when its work
// does not end, shutting the backend down, waiting for the background task,
// closing the random-write registry, and removing exactly its two folders
// when asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/test_capture.h"
#include "platform/sync/notify.h"
#include "platform/sync/once_latch.h"
#include "platform/text/ids.h"
#include "support/yorv_client_test_support.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

namespace fs = std::filesystem;
using testing::client_over;
using testing::eventually;
using testing::FakeBackend;
using testing::RecordingSink;
using testing::run;
using testing::test_runtime;

// The capture holds records of other modules as well, so the close's own lines are picked out by
// this module path. It must equal the path in the log records, or the tests would find no lines.
constexpr std::string_view kCloseModule = "yorvnativeclient_core::yorv_client_basic";

class CloseTest : public ::testing::Test {
 protected:
  // The error_code overload reports a failed removal through its argument, so a failure here
  // doesn't throw out of the destructor. Tests that made no folder pass through here as well.
  ~CloseTest() override {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  // Messages of the close's own lines.
  static std::vector<std::string> close_lines(const platform::log::LogCapture& capture) {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      if (record.module_path == kCloseModule) {
        // Checked for each line that is kept, so a test that compares messages also verifies the
        // log target.
        EXPECT_EQ(record.target, "common");
        lines.push_back(record.message);
      }
    }
    return lines;
  }

  // Puts a file into the folder, so a close that cleans up has to remove a folder with content.
  // The name may have several parts, and missing parents are created along the way.
  std::string make_folder(const std::string& name) {
    const std::string path = scratch_ + "/" + name;
    fs::create_directories(path);
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // the test goes on.
    std::ofstream(path + "/staged.bin") << "staged bytes";
    return path;
  }

  std::shared_ptr<platform::Runtime> runtime_ = test_runtime();
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<YorvClient> client_ =
      client_over(backend_, runtime_, std::make_shared<RecordingSink>());
  // The random id keeps tests that run at the same time out of each other's folders. Only the path
  // is made here; make_folder creates what is below it.
  std::string scratch_ = (fs::temp_directory_path() / ("yorv-close-" + platform::uuid_v4())).string();
};

TEST_F(CloseTest, ClosesOnceAndLaterClosesReturnAtOnceWithoutALine) {
  // The capture has to exist before the close, or the line it logs would be missed.
  platform::log::LogCapture capture("common=info");
  client_->close(false);
  EXPECT_TRUE(client_->is_closed());
  EXPECT_EQ(backend_->shutdowns(), 1);
  EXPECT_EQ(close_lines(capture), std::vector<std::string>{"close yorv client succeed"});

  capture.clear();
  // The later closes use both forms, blocking and awaited, and other arguments than the first.
  // Neither the wish to clean nor the time limit starts the steps again.
  client_->close(true);
  run(*runtime_, client_->async_close(1, true));
  EXPECT_EQ(backend_->shutdowns(), 1);
  EXPECT_TRUE(close_lines(capture).empty());
}

TEST_F(CloseTest, ConcurrentClosesRunTheStepsOnce) {
  platform::log::LogCapture capture("common=info");
  std::vector<std::thread> closers;
  // Four threads race for one close. Joining them first makes sure that each call has returned
  // before the shutdowns and lines are counted.
  for (int i = 0; i < 4; ++i) closers.emplace_back([this] { client_->close(false); });
  for (auto& closer : closers) closer.join();
  EXPECT_EQ(backend_->shutdowns(), 1);
  EXPECT_EQ(close_lines(capture), std::vector<std::string>{"close yorv client succeed"});
}

TEST_F(CloseTest, WaitsForTheBackgroundTaskAndClosesTheRegistry) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The flag is passed as a parameter because a coroutine keeps its parameters in its own frame. A
  // capture would live in the lambda object, which the running task could outlast.
  auto task = [](std::shared_ptr<std::atomic<bool>> finished) -> asio::awaitable<void> {
    // Twenty yields keep the task unfinished for a while, so a close that didn't wait for it would
    // probably find the flag still false.
    for (int i = 0; i < 20; ++i) co_await platform::yield_now();
    finished->store(true);
  };
  client_->background_task = runtime_->spawn(task(finished));
  auto registry = std::make_shared<random_write_stream::RandomWriteStreamContext>();
  client_->random_write_stream_context = registry;

  client_->close(false);
  EXPECT_TRUE(finished->load());
  // The close also gives up the handle, and the registry is both marked closed and has its token
  // cancelled.
  EXPECT_FALSE(client_->background_task.has_value());
  EXPECT_TRUE(registry->is_closed());
  EXPECT_TRUE(registry->token().is_cancelled());
}

TEST_F(CloseTest, BodyOutlastingTheLimitIsCutShortAndTheClientStaysClosed) {
  struct Case {
    const char* label;
    bool hold_shutdown;
  };
  for (const Case c : {Case{"background task that never ends", false},
                       Case{"backend whose shutdown never ends", true}}) {
    SCOPED_TRACE(c.label);
    auto backend = std::make_shared<FakeBackend>();
    auto client = client_over(backend, runtime_, std::make_shared<RecordingSink>());
    auto never = std::make_shared<platform::Notify>();
    // One step is blocked per case, either the backend's shutdown or the background task, so each
    // is shown to fall under the time limit by itself.
    if (c.hold_shutdown) {
      backend->hold("shutdown");
    } else {
      auto endless = [](std::shared_ptr<platform::Notify> never) -> asio::awaitable<void> {
        co_await never->wait();
      };
      client->background_task = runtime_->spawn(endless(never));
    }
    platform::log::LogCapture capture("common=info");

    // Cleaning is asked for, but this client has neither folder set, so the timeout line is
    // expected alone.
    run(*runtime_, client->async_close(1, true));

    EXPECT_EQ(close_lines(capture),
              std::vector<std::string>{"close yorv client timeout after 1 seconds"});
    EXPECT_TRUE(client->is_closed());
    // Polled, because the held shutdown call may end slightly after the close has returned. In the
    // background task case nobody waits there and the count is 0 at once.
    EXPECT_TRUE(eventually([&] { return backend->waiting() == 0; }));
    // The cut-short close is not finished by a later one.
    capture.clear();
    client->close(false);
    EXPECT_TRUE(close_lines(capture).empty());
    // The task the close stopped waiting for ends now, instead of
    // outliving the test in a wait nobody else can end.
    never->notify_waiters();
  }
}

TEST_F(CloseTest, CloseWhoseCallerIsAbortedStillRunsToItsEnd) {
  struct Case {
    const char* label;
    bool in_registry;  // else: in the backend's shutdown
  };
  for (const Case c : {Case{"aborted while the registry closes", true},
                       Case{"aborted while the backend shuts down", false}}) {
    SCOPED_TRACE(c.label);
    auto backend = std::make_shared<FakeBackend>();
    auto client = client_over(backend, runtime_, std::make_shared<RecordingSink>());
    const std::string temp_folder = make_folder(std::string("temp/") + platform::uuid_v4());
    client->temp_file_folder = temp_folder;
    auto registry = std::make_shared<random_write_stream::RandomWriteStreamContext>();
    client->random_write_stream_context = registry;
    // The latch holds the registry's task in the first case. In the second nobody waits on it, and
    // the backend's own hold does the blocking.
    auto gate = std::make_shared<platform::OnceLatch>();
    if (c.in_registry) {
      auto held = [](std::shared_ptr<platform::OnceLatch> gate) -> asio::awaitable<void> {
        co_await gate->wait();
      };
      // The registry has to wait for this task when it closes, which keeps the close inside that
      // step until the gate opens.
      ASSERT_TRUE(registry->set_background_task(0, runtime_->spawn(held(gate))));
    } else {
      backend->hold("shutdown");
    }

    auto closing = runtime_->spawn(client->async_close(std::nullopt, true));
    if (c.in_registry) {
      // The abort is only meaningful once the close has reached the held step. The registry
      // already counts as closed while its task is still waiting, so the waiter count is checked
      // too.
      ASSERT_TRUE(eventually([&] { return registry->is_closed() && gate->waiter_count() == 1; }));
    } else {
      ASSERT_TRUE(eventually([&] { return backend->waiting() == 1; }));
    }
    // The aborted caller is joined before the holds are opened, so the remaining steps can't have
    // been run by it.
    closing.abort();
    (void)closing.join_blocking();
    gate->set();
    backend->release();

    // A later close waits for the same close and gets its outcome.
    EXPECT_TRUE(client->close(true).has_value());
    EXPECT_TRUE(client->is_closed());
    // One shutdown together with the missing folder shows that the steps were carried out to the
    // end and that the second close didn't repeat them.
    EXPECT_EQ(backend->shutdowns(), 1);
    EXPECT_FALSE(fs::exists(temp_folder));
  }
}

TEST_F(CloseTest, RemovesExactlyItsTwoFoldersOnlyWhenAsked) {
  const std::string cache_folder = make_folder("cache/unique-id/read_stream");
  const std::string temp_folder = make_folder("temp/unique-id");

  // The order matters: the pass without cleaning must come first, since it expects to find the
  // folders that the second pass removes.
  for (bool clean : {false, true}) {
    auto client = client_over(std::make_shared<FakeBackend>(), runtime_,
                              std::make_shared<RecordingSink>());
    client->disk_cache =
        std::make_shared<cache::DiskBlockCache>(cache_folder, 1 << 20, 60, 0, nullptr);
    client->temp_file_folder = temp_folder;
    platform::log::LogCapture capture("common=info");

    client->close(clean);

    EXPECT_EQ(close_lines(capture), std::vector<std::string>{"close yorv client succeed"});
    EXPECT_EQ(fs::exists(cache_folder), !clean) << clean;
    EXPECT_EQ(fs::exists(temp_folder), !clean) << clean;
  }
  // Cleaning takes away "read_stream" but leaves the "unique-id" folder around it. For the
  // temporary files "unique-id" is itself the folder removed, and "temp" stays.
  EXPECT_TRUE(fs::exists(scratch_ + "/cache/unique-id"));
  EXPECT_TRUE(fs::exists(scratch_ + "/temp"));
}

TEST_F(CloseTest, FolderThatCannotBeRemovedIsLoggedAndTheOtherStillGoes) {
  const std::string temp_folder = make_folder("temp/unique-id");
  // This folder is only named and never made, so its removal fails, while the temporary folder
  // exists and can be removed.
  client_->disk_cache = std::make_shared<cache::DiskBlockCache>(
      scratch_ + "/cache/never-created/read_stream", 1 << 20, 60, 0, nullptr);
  client_->temp_file_folder = temp_folder;
  platform::log::LogCapture capture("common=info");

  client_->close(true);

  const auto lines = close_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  // A result of 0 from rfind with start position 0 means that the line begins with this text. What
  // follows is checked only for the system's message.
  EXPECT_EQ(lines[0].rfind("clean cache file folder failed: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("No such file or directory"), std::string::npos) << lines[0];
  // The failed removal is logged first and doesn't turn the close into a failure.
  EXPECT_EQ(lines[1], "close yorv client succeed");
  EXPECT_FALSE(fs::exists(temp_folder));
}

TEST_F(CloseTest, TemporaryFolderNeverCreatedIsLoggedAndCloseCompletes) {
  // No cache is set on this client, so the only removal tried is that of the temporary folder, and
  // the whole message can be compared.
  client_->temp_file_folder = scratch_ + "/temp/never-created";
  platform::log::LogCapture capture("common=info");
  client_->close(true);
  EXPECT_EQ(close_lines(capture), (std::vector<std::string>{
                       "clean temp file folder failed: No such file or directory (os error 2)",
                       "close yorv client succeed"}));
}

TEST_F(CloseTest, BlockingCloseOnARuntimeThreadIsRefusedAndLeavesTheClientOpen) {
  // The coroutine runs on a thread of the runtime, which is what makes the blocking close refuse.
  // Blocking such a thread could hold up the very work being waited for.
  auto attempt = [this]() -> asio::awaitable<void> {
    client_->close(false);
    co_return;
  };
  run(*runtime_, attempt());
  // The refusal comes before the client is marked closed, so a proper close is still possible
  // afterwards.
  EXPECT_FALSE(client_->is_closed());
  EXPECT_EQ(backend_->shutdowns(), 0);
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client

// The registry of a client's random-write streams and the client's close.
#include "yorvnativeclient_core/random_write/stream_registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "platform/log/test_capture.h"
#include "platform/sync/notify.h"
#include "support/random_write_test_support.h"

namespace yorvnativeclient_core::random_write_testing::stream_registry_tests {
namespace {

using write_testing::server_error;

// A stream that records what the close asks of it, can fail either step
// and can hold its abort until released.
class RecordingStream final : public RandomReadWriteStreamInner {
 public:
  // One journal is shared by all the streams of a test, which puts their calls in a single order.
  // The mutex is needed because the streams run on the runtime's threads while the test reads, and
  // list() returns a copy so that nothing is read outside the lock.
  struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
      std::lock_guard lock(mutex);
      entries.push_back(std::move(entry));
    }
    std::vector<std::string> list() {
      std::lock_guard lock(mutex);
      return entries;
    }
  };

  RecordingStream(std::string key, std::shared_ptr<Journal> journal)
      : key_(std::move(key)), journal_(std::move(journal)) {}

  asio::awaitable<yorv_sdk::Result<void>> async_abort() override {
    // Recorded before the wait, so that a test can see that the abort has begun while it is still
    // held.
    journal_->add("abort " + key_);
    if (hold) co_await hold->wait();
    // The entry is in the journal even when the step fails, so failed steps count in the order
    // checks too.
    if (fail_abort) co_return std::unexpected(common::new_yorv_error("abort refused"));
    co_return yorv_sdk::Result<void>();
  }
  // Leaves no entry in the journal, so a test that counts entries would not notice a call to it.
  bool fast_abort(std::string) override { return false; }
  asio::awaitable<yorv_sdk::Result<void>> async_close_and_invalid() override {
    journal_->add("commit " + key_);
    if (fail_commit) co_return std::unexpected(server_error(412, "PreconditionFailed", ""));
    co_return yorv_sdk::Result<void>();
  }
  std::string bucket() const override { return "b"; }
  std::string key() const override { return key_; }

  // These switches are plain fields without a lock and have to be set before the close starts. An
  // empty hold means that the abort does not wait.
  bool fail_abort = false;
  bool fail_commit = false;
  std::shared_ptr<platform::Notify> hold;

 private:
  std::string key_;
  std::shared_ptr<Journal> journal_;
};

// All the streams made by recording() write to the fixture's one journal, so a test can compare
// the order of steps across streams.
class RegistryTest : public RandomWriteFixture {
 protected:
  std::shared_ptr<RecordingStream> recording(std::string key) {
    return std::make_shared<RecordingStream>(std::move(key), journal_);
  }

  std::shared_ptr<RecordingStream::Journal> journal_ =
      std::make_shared<RecordingStream::Journal>();
};

TEST_F(RegistryTest, CloseAbortsOneRegistryBeforeItCommitsTheOtherAndReportsFailedCommits) {
  RandomWriteStreamContext registry;
  // Registered in both registries, so it appears twice in the journal: once for its abort and once
  // for its commit.
  auto both = recording("both");
  auto refused_abort = recording("refused-abort");
  refused_abort->fail_abort = true;
  auto refused_commit = recording("refused-commit");
  refused_commit->fail_commit = true;
  ASSERT_TRUE(registry.add_abort_stream("both", "t", both));
  ASSERT_TRUE(registry.add_abort_stream("refused-abort", "t", refused_abort));
  ASSERT_TRUE(registry.add_commit_stream("both", both));
  ASSERT_TRUE(registry.add_commit_stream("refused-commit", refused_commit));
  ASSERT_TRUE(registry.add_commit_stream("fine", recording("fine")));

  platform::log::LogCapture capture("warn");
  // The close goes on past both failures: the refused abort does not stop the commits, and the
  // refused commit does not keep "fine" from being committed.
  auto closed = run(*runtime_, registry.async_close(false));
  ASSERT_FALSE(closed.has_value());
  // Only the failed commit reaches the caller, because it means lost data. The refused abort shows
  // up in the log alone.
  EXPECT_EQ(closed.error().message(),
            "random-write streams not committed at close: b/refused-commit: " +
                server_error(412, "PreconditionFailed", "").to_string());
  // Every abort ends before the first commit starts.
  const auto entries = journal_->list();
  // Two aborts and three commits. The loops check the groups and not the order inside them, which
  // the registry need not keep.
  ASSERT_EQ(entries.size(), 5u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(entries[i].starts_with("abort ")) << entries[i];
  for (std::size_t i = 2; i < 5; ++i) EXPECT_TRUE(entries[i].starts_with("commit ")) << entries[i];
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "[write_stream_context] async abort failed, bucket: b, key: refused-abort, "
                "message: abort refused",
                "[write_stream_context] async close and invalid failed, bucket: b, key: "
                "refused-commit, " +
                    server_error(412, "PreconditionFailed", "").to_string()}));
  // Closed: nothing more registers, and nothing is done again.
  EXPECT_FALSE(registry.add_commit_stream("late", recording("late")));
  // The second close succeeds although the first one failed: the error is reported once, and the
  // refused stream is not tried again.
  EXPECT_TRUE(run(*runtime_, registry.async_close(false)).has_value());
  EXPECT_EQ(journal_->list().size(), 5u);
}

TEST_F(RegistryTest, ASecondCloseReturnsAtOnceAndBackgroundTasksAreAwaitedAfterTheStreams) {
  // The folder is named but never created, so the cleaning at the end of the close has something
  // to fail on.
  RandomWriteStreamContext registry(folder_.path("registry"));
  auto slow = recording("slow");
  slow->hold = std::make_shared<platform::Notify>();
  ASSERT_TRUE(registry.add_abort_stream("slow", "t", slow));
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // Token and flag are passed as parameters, not captured. A coroutine copies its by-value
  // parameters into its frame, whereas captures would stay in the lambda object and could be gone
  // by the time it resumes.
  auto until_cancelled = [](platform::CancellationToken token,
                            std::shared_ptr<std::atomic<bool>> stopped) -> asio::awaitable<void> {
    co_await token.cancelled();
    stopped->store(true);
  };
  ASSERT_TRUE(registry.set_background_task(
      1, runtime_->spawn(until_cancelled(registry.token(), stopped))));
  auto done = [](std::shared_ptr<std::atomic<bool>>) -> asio::awaitable<void> { co_return; };
  ASSERT_TRUE(registry.set_background_task(0, runtime_->spawn(done(stopped))));
  // Slot 0 was filled by the line before, and a taken slot refuses a second task instead of
  // replacing the first.
  EXPECT_FALSE(registry.set_background_task(0, runtime_->spawn(done(stopped))));

  auto first = runtime_->spawn(registry.async_close(true));
  // One entry means that the first close has reached the abort and is now held in it, which the
  // next checks rely on.
  ASSERT_TRUE(eventually([&] { return journal_->list().size() == 1; }));
  // The first close is still aborting: a second one neither waits nor acts.
  EXPECT_TRUE(run(*runtime_, registry.async_close(true)).has_value());
  EXPECT_FALSE(first.is_finished());
  // The token is cancelled while the abort is still running, so background tasks can wind down in
  // the meantime.
  EXPECT_TRUE(registry.token().is_cancelled());
  platform::log::LogCapture capture("warn");
  slow->hold->notify_waiters();
  ASSERT_TRUE(first.join_blocking().has_value());
  // The flag is set by the background task after its cancellation. Finding it set right after the
  // join shows that the close waited for that task.
  EXPECT_TRUE(stopped->load());
  // The folder to clean did not exist: logged, nothing else.
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_TRUE(capture.messages()[0].starts_with("clean temp file folder failed: "));
}

TEST_F(RegistryTest, AnEmptyRegistryClosesWithoutALineAndCleansOnlyWhenAsked) {
  const std::string kept = folder_.path("kept");
  // The inner folder makes sure that cleaning has to remove a whole tree, not just an empty
  // directory.
  std::filesystem::create_directories(kept + "/inner");
  // Captured from the lowest level up, so the empty list at the end means that no line of any
  // level was written by either close.
  platform::log::LogCapture capture("trace");
  RandomWriteStreamContext keeping(kept);
  ASSERT_TRUE(run(*runtime_, keeping.async_close(false)).has_value());
  EXPECT_TRUE(std::filesystem::exists(kept + "/inner"));
  // A registry closes once, so a second one over the same folder is needed to see the close with
  // cleaning.
  RandomWriteStreamContext cleaning(kept);
  ASSERT_TRUE(run(*runtime_, cleaning.async_close(true)).has_value());
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(RegistryTest, TheClientsCloseCommitsRealStreamsAndNamesTheOnesThatFailed) {
  // Replaces the client's registry with one the test holds, so that streams can be added to it
  // directly and its state read after the close.
  auto registry = std::make_shared<RandomWriteStreamContext>();
  client_->random_write_stream_context = registry;

  auto good = stream(inputs(16, 0));
  write_at(good, 0, pattern(40));
  auto in = inputs(16, 0);
  in.key = "doomed";
  auto doomed = stream(std::move(in));
  write_at(doomed, 0, pattern(40, 1));
  // The inputs are built in a lambda that is called on the spot, which keeps this second `in`
  // apart from the moved-from one above.
  auto thrown = stream([&] {
    auto in = inputs(16, 0);
    in.key = "thrown";
    return in;
  }());
  write_at(thrown, 0, "never");
  // The doomed stream was refused earlier (its stored object changed).
  doomed->write_context->store_status(WriteStreamStatus::invalid("status_code: 412, changed"));
  ASSERT_TRUE(registry->add_commit_stream("good", good));
  ASSERT_TRUE(registry->add_commit_stream("doomed", doomed));
  ASSERT_TRUE(registry->add_abort_stream("thrown", "t", thrown));

  const auto closed = client_->close(false);
  ASSERT_FALSE(closed.has_value());
  // The message names the bucket and key of the failed stream and then its recorded reason. "good"
  // is not mentioned, and neither is "thrown", which was never meant to be committed.
  EXPECT_EQ(closed.error().message(),
            "random-write streams not committed at close: b/doomed: message: status_code: 412, "
            "changed");
  EXPECT_EQ(backend_->object("k")->data, pattern(40));
  EXPECT_FALSE(backend_->object("doomed").has_value());
  EXPECT_FALSE(backend_->object("thrown").has_value());
  // Covers all three streams: the committed upload was completed, and the other two left none
  // behind.
  EXPECT_EQ(backend_->open_uploads(), 0u);
  EXPECT_TRUE(registry->is_closed());
}

TEST_F(RegistryTest, AClientCloseCutShortBeforeTheStreamsAreDoneFailsAndSaysWhy) {
  auto registry = std::make_shared<RandomWriteStreamContext>();
  client_->random_write_stream_context = registry;
  auto stuck = recording("stuck");
  stuck->hold = std::make_shared<platform::Notify>();
  ASSERT_TRUE(registry->add_abort_stream("stuck", "t", stuck));
  // The limit is one second, and the held abort never ends by itself, so the close is certain to
  // run into it.
  const auto closed = run(*runtime_, client_->async_close(1, false));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(),
            "close timed out after 1 seconds before the random-write streams were committed");
  // Running out of time does not reopen the client: it counts as closed even though the close
  // failed.
  EXPECT_TRUE(client_->is_closed());
  // Lets the held abort go on, so that it is not left waiting when the test ends.
  stuck->hold->notify_waiters();
}

}  // namespace
}  // namespace yorvnativeclient_core::random_write_testing::stream_registry_tests

/*
 * Exercises the state that the parts of one random-write stream share, and the storage calls made
 * for the object as a whole. The status comes first: marks change it at most once, a hook reports
 * the change, and the gate refuses work with the recorded reason. Then come the conditions put on
 * writes, the permits that limit running parts, and the guard that marks a cancelled operation.
 * The last tests follow the upload id from creation to abort, along with part copies and the empty
 * put. Each test builds its context from inputs(), changed where needed, and reads the outcome
 * from the context, the fake backend, the log or the metrics.
 */
#include "yorvnativeclient_core/random_write/write_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "platform/log/test_capture.h"
#include "support/random_write_test_support.h"

namespace yorvnativeclient_core::random_write_testing::write_context_tests {
namespace {

using Kind = WriteStreamStatus::Kind;
using write_testing::server_error;

// counted() supplies contexts whose status hook is watched; tests that do not care about the hook
// use the fixture's context() directly.
class WriteContextTest : public RandomWriteFixture {
 protected:
  // A context whose hook counts its runs.
  std::shared_ptr<WriteContext> counted(WriteContextInputs in) {
    in.hook_tag = 7;
    // Captures the fixture, so the context must not run its hook after the test has ended. The
    // checks inside confirm that the hook gets the context's own bucket, key and tag.
    in.status_hook = [this](std::string_view bucket, std::string_view key, std::int64_t tag,
                            std::string_view) {
      EXPECT_EQ(bucket, "b");
      EXPECT_EQ(key, "k");
      EXPECT_EQ(tag, 7);
      ++hook_runs_;
    };
    return context(std::move(in));
  }

  // Atomic because the marks, and with them the hook, may come from several threads at once.
  std::atomic<int> hook_runs_{0};
};

// A mark changes an opened or closed stream and runs the hook once. A detached stream keeps its
// status and the hook stays silent, yet the mark returns true: false is kept for a stream that had
// already failed, as the aborted and invalid rows show.
TEST_F(WriteContextTest, TheFirstMarkWinsAndOnlyAWorkingStatusRunsTheHook) {
  struct Case {
    const char* label;
    WriteStreamStatus start;
    bool invalid;  // mark_invalid, else mark_aborted
    bool returned;
    WriteStreamStatus end;
    int hooks;
  };
  const StatusMark mark{"detached", 3, {}};
  const std::vector<Case> cases = {
      {"opened aborted", WriteStreamStatus::opened(), false, true, WriteStreamStatus::aborted("r"),
       1},
      {"closed invalid", WriteStreamStatus::closed(mark), true, true,
       WriteStreamStatus::invalid("r"), 1},
      {"detached stays", WriteStreamStatus::detached(mark), true, true,
       WriteStreamStatus::detached(mark), 0},
      {"aborted keeps its reason", WriteStreamStatus::aborted("first"), true, false,
       WriteStreamStatus::aborted("first"), 0},
      {"invalid keeps its reason", WriteStreamStatus::invalid("first"), false, false,
       WriteStreamStatus::invalid("first"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    hook_runs_ = 0;
    auto ctx = counted(inputs(kMiB));
    // Storing a status directly does not run the hook: the last three rows store a status and
    // still expect a count of 0.
    ctx->store_status(c.start);
    // Both marks use the reason "r", so a row that ends with "first" shows that the earlier reason
    // was not overwritten.
    EXPECT_EQ(c.invalid ? ctx->mark_invalid("r") : ctx->mark_aborted("r"), c.returned);
    EXPECT_EQ(*ctx->load_status(), c.end);
    EXPECT_EQ(hook_runs_.load(), c.hooks);
  }
}

TEST_F(WriteContextTest, ConcurrentMarksChangeTheStatusOnceAndRunTheHookOnce) {
  constexpr int kThreads = 8;
  // Repeated because a single round may happen to run the threads one after another and never meet
  // the race.
  for (int round = 0; round < 20; ++round) {
    hook_runs_ = 0;
    auto ctx = counted(inputs(kMiB));
    // Holds every thread until all eight have arrived, so that the marks come as close together as
    // possible.
    std::barrier start(kThreads);
    std::atomic<int> returned_true{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value. By reference, it would change under the running threads
      // and be gone after the loop.
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        if (ctx->mark_aborted("reason " + std::to_string(i))) ++returned_true;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(hook_runs_.load(), 1);
    EXPECT_EQ(ctx->load_status()->kind(), Kind::Aborted);
    // Every caller that found the stream open says so; late ones find it
    // aborted.
    EXPECT_GE(returned_true.load(), 1);
  }
}

// Opened and closed streams pass the gate. A detached one is refused with a fixed text that asks
// for a reload, not with its mark, while an aborted one is refused with the reason stored in it.
TEST_F(WriteContextTest, StatusGateRefusesWithTheRecordedReason) {
  auto ctx = context(inputs(kMiB));
  EXPECT_TRUE(ctx->check_status_valid().has_value());
  ctx->store_status(WriteStreamStatus::closed({"c", 1, {}}));
  EXPECT_TRUE(ctx->check_status_valid().has_value());
  ctx->store_status(WriteStreamStatus::detached({"d", 1, {}}));
  EXPECT_EQ(ctx->check_status_valid().error().message(),
            "write stream detached from context, please reload from context");
  ctx->store_status(WriteStreamStatus::aborted("status_code: 500, the reason"));
  const auto refused = ctx->check_status_valid();
  ASSERT_FALSE(refused.has_value());
  // The refusal is a client error even though its text mentions status code 500, because the gate
  // itself sends no request.
  EXPECT_TRUE(refused.error().is_client_error());
  EXPECT_EQ(refused.error().message(), "status_code: 500, the reason");
}

// Policy 0 puts no condition on the write. Policy 1 protects what was last seen: with no recorded
// object the write must not overwrite anything, and with one it must still match that object's
// etag.
TEST_F(WriteContextTest, WritePolicyFollowsTheLastCommittedObject) {
  struct Case {
    std::uint8_t policy;
    std::optional<ObjectInfo> info;
    bool forbid;
    std::string if_match;
  };
  const ObjectInfo stored{"k", "etag-1", 5, 9};
  const std::vector<Case> cases = {
      {0, stored, false, ""}, {0, std::nullopt, false, ""},
      {1, std::nullopt, true, ""}, {1, stored, false, "etag-1"},
  };
  for (const Case& c : cases) {
    auto in = inputs(kMiB);
    in.write_policy = c.policy;
    in.object_info = c.info;
    auto ctx = context(std::move(in));
    const auto [forbid, if_match] = ctx->check_write_policy();
    EXPECT_EQ(forbid, c.forbid);
    EXPECT_EQ(if_match, c.if_match);
    const WriteParameters parameters = ctx->build_write_parameters(forbid, if_match);
    EXPECT_EQ(parameters.forbid_overwrite, c.forbid);
    // An empty tag has to become "no condition" and not a condition with an empty value, so the
    // two are told apart here.
    EXPECT_EQ(parameters.if_match, c.if_match.empty() ? std::nullopt
                                                      : std::optional<std::string>(c.if_match));
    EXPECT_FALSE(parameters.write_part_size.has_value());
  }
  auto in = inputs(kMiB);
  in.content_type = "text/plain";
  in.storage_class = "IA";
  in.sse = SSEType(SSEType::ServiceManaged{});
  const WriteParameters parameters = context(std::move(in))->build_write_parameters(true, "e");
  EXPECT_EQ(parameters.content_type, "text/plain");
  EXPECT_EQ(parameters.storage_class, "IA");
  EXPECT_TRUE(parameters.sse.has_value());
  EXPECT_FALSE(parameters.website_redirect_location.has_value());
}

TEST_F(WriteContextTest, APermitComesFromEitherBudgetWhicheverIsFreeFirst) {
  auto own = common::TokenAcquirer::create(1);
  auto in = inputs(kMiB);
  in.part_acquirer = own;
  auto alone = context(std::move(in));
  // Takes the only token and keeps it, so the next request has to wait.
  auto held = run(*runtime_, alone->get_permit());
  ASSERT_TRUE(held.has_value());
  // Without a shared budget the next one waits for the stream's own.
  auto waiting = runtime_->spawn(alone->get_permit());
  // Seen from the budget's side: the task has really queued up, so finding it unfinished on the
  // next line is not just a matter of it not having started.
  ASSERT_TRUE(eventually([&] { return own->waiting_acquisitions() == 1; }));
  EXPECT_FALSE(waiting.is_finished());
  held->release();
  // This permit is kept until the end of the test. The stream's own budget therefore stays spent,
  // and any further permit has to come from somewhere else.
  auto second = waiting.join_blocking();
  ASSERT_TRUE(second.has_value() && second->has_value());

  // With one, a free shared token ends the wait even while the own budget
  // is spent; the other acquisition takes nothing.
  auto shared = common::TokenAcquirer::create(1);
  auto both_in = inputs(kMiB);
  both_in.part_acquirer = own;
  both_in.shared_part_acquirer = shared;
  auto both = context(std::move(both_in));
  auto from_shared = run(*runtime_, both->get_permit());
  ASSERT_TRUE(from_shared.has_value());
  // Both budgets now show 0, the own one because of the permit held since before. The new permit
  // can only have come from the shared budget, and on release it goes back there.
  EXPECT_EQ(shared->available_tokens(), 0u);
  EXPECT_EQ(own->available_tokens(), 0u);
  from_shared->release();
  EXPECT_EQ(shared->available_tokens(), 1u);

  // A closed budget is a broken invariant: an error, not a hang.
  own->close();
  auto own_in = inputs(kMiB);
  own_in.part_acquirer = own;
  auto closed = run(*runtime_, context(std::move(own_in))->get_permit());
  ASSERT_FALSE(closed.has_value());
  EXPECT_NE(closed.error().message().find("broken invariant"), std::string::npos);
}

// The guard acts when its scope ends. Disarmed at the end of normal work it does nothing; left
// armed, as when a coroutine is destroyed halfway, it marks the stream aborted and names the
// operation that was cut short.
TEST_F(WriteContextTest, AnArmedGuardMarksTheStreamAbortedAndADisarmedOneStaysSilent) {
  auto ctx = context(inputs(kMiB));
  { CancelSafetyGuard silent(ctx, "front_flush"); silent.disarm(); }
  EXPECT_EQ(ctx->load_status()->kind(), Kind::Opened);
  { CancelSafetyGuard armed(ctx, "front_flush"); }
  EXPECT_EQ(*ctx->load_status(),
            WriteStreamStatus::aborted("cancel-safety: front_flush was cancelled or panicked"));
}

TEST_F(WriteContextTest, ContextsRefuseAPartSizeBelowOneAndANegativeLength) {
  // A part size of 0 would leave offsets without a part number, since the number comes from
  // dividing by it.
  EXPECT_FALSE(WriteContext::create(inputs(0)).has_value());
  EXPECT_FALSE(WriteContext::create(inputs(kMiB, -1)).has_value());
}

// The storage calls of the whole object.
TEST_F(WriteContextTest, TheMultipartUploadIsCreatedOnceAndItsIdFollowsTheService) {
  // Both creations are started before the first is answered. Exactly one request may go out, or
  // the service would keep an upload whose id nobody knows.
  auto ctx = context(inputs(kMiB));
  backend_->hold_operation("create_multipart_upload");
  auto first = runtime_->spawn(ctx->create_multipart_upload(false, ""));
  auto second = runtime_->spawn(ctx->create_multipart_upload(false, ""));
  ASSERT_TRUE(eventually([&] { return backend_->held() == 1; }));
  backend_->release_held();
  ASSERT_TRUE(first.join_blocking()->has_value());
  ASSERT_TRUE(second.join_blocking()->has_value());
  EXPECT_EQ(backend_->request_names(), std::vector<std::string>{"create_multipart_upload"});
  const std::string id = ctx->upload_id();
  EXPECT_FALSE(id.empty());
  // A later call finds the id already there and sends nothing, so callers may ask for the upload
  // without checking first.
  ASSERT_TRUE(run(*runtime_, ctx->create_multipart_upload(false, "")).has_value());
  EXPECT_EQ(backend_->requests().size(), 1u);

  auto aborted = run(*runtime_, ctx->abort_multipart_upload());
  ASSERT_TRUE(aborted.has_value());
  EXPECT_TRUE(ctx->upload_id().empty());
  // Nothing open: neither an abort nor a completion is sent.
  ASSERT_TRUE(run(*runtime_, ctx->abort_multipart_upload()).has_value());
  const auto completed = run(*runtime_, ctx->complete_multipart_upload({}, false, ""));
  ASSERT_FALSE(completed.has_value());
  EXPECT_EQ(completed.error().message(), "upload_id is empty");
  EXPECT_EQ(backend_->request_names(),
            (std::vector<std::string>{"create_multipart_upload", "abort_multipart_upload"}));

  // A failed abort keeps the id, so that a later abort can still reach it.
  ctx->store_upload_id("upload-gone");
  platform::log::LogCapture capture("warn");
  ASSERT_FALSE(run(*runtime_, ctx->abort_multipart_upload()).has_value());
  EXPECT_EQ(ctx->upload_id(), "upload-gone");
  EXPECT_EQ(capture.messages().size(), 1u);
}

TEST_F(WriteContextTest, PartCopiesNameTheirRangeAndFailuresLogTheKeyCurrentAtTheTime) {
  backend_->put("src", pattern(64));
  auto ctx = context(inputs(kMiB));
  ASSERT_TRUE(run(*runtime_, ctx->create_multipart_upload(false, "")).has_value());
  const std::string id = ctx->upload_id();
  // The range names its last byte, so its end is start + length - 1: 10 and 5 give 10-14, and a
  // single byte at 20 gives 20-20.
  for (const auto& [start, length, range] :
       std::vector<std::tuple<int, int, std::string>>{{10, 5, "bytes=10-14"},
                                                      {20, 1, "bytes=20-20"}}) {
    // The length comes before the part number and the start offset after it. All three are
    // integers, so a swapped pair would compile.
    auto copied = run(*runtime_, ctx->upload_part_copy("", id, "src", length, 2, start));
    ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
    EXPECT_EQ(copied->first, "k");
    EXPECT_EQ(backend_->requests().back().detail, range);
  }
  // Held weakly: the backend outlives the context, which holds it.
  backend_->set_fault([weak = std::weak_ptr(ctx)](const write_testing::WriteRequest& request)
                          -> std::optional<yorv_sdk::YorvError> {
    if (request.operation != "upload_part_copy") return std::nullopt;
    if (auto held = weak.lock()) held->store_key("renamed");  // replaced while the request runs
    return server_error(503, "SlowDown", "");
  });
  platform::log::LogCapture capture("error");
  auto failed = run(*runtime_, ctx->upload_part_copy("", id, "src", 4, 3, 0));
  ASSERT_FALSE(failed.has_value());
  ASSERT_EQ(capture.messages().size(), 1u);
  // The request was sent for key k, but the line says "renamed": the key is read when the failure
  // is logged, not when the copy starts.
  EXPECT_NE(capture.messages()[0].find("with key renamed failed, upload id " + id +
                                       ", part number 3, status_code: 503"),
            std::string::npos)
      << capture.messages()[0];
}

TEST_F(WriteContextTest, AnEmptyPutIsAZeroByteWrite) {
  auto ctx = context(inputs(kMiB));
  // The first argument forbids overwriting, which the stored write parameters confirm below.
  auto put = run(*runtime_, ctx->put_empty_object(true, ""));
  ASSERT_TRUE(put.has_value()) << put.error().to_string();
  EXPECT_EQ(put->first, "k");
  const auto stored = backend_->object("k");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->data.empty());
  EXPECT_TRUE(stored->write_parameters.forbid_overwrite);
  EXPECT_EQ(backend_->requests().back().detail, "0");
  // Recorded as a write of the smallest size class, with no traffic.
  bool write_timed = false;
  // Traffic must not be reported for a write without bytes, but its latency must be. The flag
  // catches the case where no latency metric was emitted and the loop had nothing to check.
  for (const auto& emitted : sink_->emitted()) {
    EXPECT_NE(emitted.name, "uniclient.req.traffic");
    if (emitted.name.starts_with("uniclient.write.latency.")) {
      write_timed = true;
      EXPECT_EQ(emitted.tags[0], (std::pair<std::string, std::string>("action", "put_object")));
    }
  }
  EXPECT_TRUE(write_timed);
}

}  // namespace
}  // namespace yorvnativeclient_core::random_write_testing::write_context_tests

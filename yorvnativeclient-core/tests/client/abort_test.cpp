// Abandoning a basic operation, and racing an upload's request against its
// abort: an abandoned request records nothing, an abort is never lost, and
// a request that ran to its end keeps its result.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/cancellation.h"
#include "support/yorv_client_test_support.h"
#include "yorv_sdk/request/cancelled.h"
#include "yorvnativeclient_core/client/abortable_request.h"

namespace yorvnativeclient_core::yorv_client {
namespace {

using testing::client_over;
using testing::eventually;
using testing::FakeBackend;
using testing::RecordingSink;
using testing::run;
using testing::test_runtime;
using PutOutcome = std::optional<yorv_sdk::Result<WithResponse<UploadPartResult>>>;

// Every test runs twice, once for each way the fake backend can react to a cancelled request: with
// false it unwinds, with true it answers with an error of its own. What the caller sees must be
// the same in both runs, so no test body looks at the parameter.
class AbortTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // The client already exists by now, but it was built over this same shared backend object, so
    // the switch still applies to it.
    if (GetParam()) backend_->answer_cancellation_with_error();
  }

  // A part upload raced against `abort`.
  asio::awaitable<PutOutcome> upload_part(platform::CancellationToken abort) {
    std::optional<uni_client::ChunkSequence> content(
        uni_client::ChunkSequence{platform::Bytes::copy_from("part")});
    // An asio awaitable does not start until it is awaited, so this line only builds the request.
    // That leaves abortable_request free to drop it unsent when the token is already cancelled.
    auto request = client_->async_upload_part_from_buffer("b1", "k1", "u1", 1, std::move(content),
                                                          4, std::nullopt);
    co_return co_await abortable_request(std::move(abort), std::move(request));
  }

  std::shared_ptr<platform::Runtime> runtime_ = test_runtime();
  std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<YorvClient> client_ = client_over(backend_, runtime_, sink_);
};

TEST_P(AbortTest, OperationAbandonedWhileItsRequestIsPendingRecordsNothing) {
  backend_->hold("head_object");
  auto handle =
      runtime_->spawn(client_->async_head_object("b1", "k1", std::nullopt, std::nullopt));
  // Without this wait the abort could land before the request reached the backend, and the test
  // would no longer cover a pending one.
  ASSERT_TRUE(eventually([&] { return backend_->waiting() == 1; }));

  handle.abort();
  auto joined = handle.join_blocking();
  // The cancelled caller gets an error value: no exception leaves the
  // operation, whether the backend unwinds or answers with an error.
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  // Two layers: the outer value says the task ended normally, the inner one is the operation's own
  // result and must be the error.
  ASSERT_FALSE(joined->has_value());
  EXPECT_EQ(joined->error(), yorv_sdk::cancelled_error());
  EXPECT_TRUE(eventually([&] { return backend_->waiting() == 0; }));
  EXPECT_TRUE(sink_->emitted().empty());
}

TEST_P(AbortTest, AbortSignalledBeforeTheRaceSendsNothing) {
  platform::CancellationToken abort;
  abort.cancel();
  PutOutcome outcome = run(*runtime_, upload_part(abort));
  EXPECT_FALSE(outcome.has_value());
  EXPECT_TRUE(backend_->calls().empty());
  EXPECT_TRUE(sink_->emitted().empty());
}

TEST_P(AbortTest, AbortWhileTheRequestIsPendingDropsItAndRecordsNothing) {
  backend_->hold("upload_part_from_buffer");
  platform::CancellationToken abort;
  auto handle = runtime_->spawn(upload_part(abort));
  ASSERT_TRUE(eventually([&] { return backend_->waiting() == 1; }));

  abort.cancel();
  auto joined = handle.join_blocking();
  ASSERT_TRUE(joined.has_value()) << joined.error().message;
  // An empty optional means the abort won the race. A request that failed would give a filled
  // optional holding an error.
  EXPECT_FALSE(joined->has_value());
  // Read once, without polling: by the time the race returns, the dropped request must already
  // have left the backend.
  EXPECT_EQ(backend_->waiting(), 0);
  EXPECT_EQ(backend_->operations(), std::vector<std::string>{"upload_part_from_buffer"});
  EXPECT_TRUE(sink_->emitted().empty());
}

TEST_P(AbortTest, FinishedRequestKeepsItsResultSuccessOrFailure) {
  platform::CancellationToken abort;
  PutOutcome done = run(*runtime_, upload_part(abort));
  // The race is over, so this late cancel must leave the stored outcome as it is.
  abort.cancel();
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->second.request_id, "req-upload_part_from_buffer");

  const yorv_sdk::YorvError error = testing::server_error(409, "UploadAborted", "");
  backend_->fail("upload_part_from_buffer", error);
  // A new token is needed because the first one is cancelled by now and would end the race before
  // anything was sent.
  platform::CancellationToken second_abort;
  PutOutcome failed = run(*runtime_, upload_part(second_abort));
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(failed->has_value());
  // The failed upload adds a failure counter and a latency timer but no traffic counter, hence
  // three names for the success and two for the failure.
  EXPECT_EQ(failed->error(), error);
  // Both requests were recorded, the success and the failure.
  EXPECT_EQ(sink_->names(), (std::vector<std::string>{"counter uniclient.req.succeed",
                                                      "counter uniclient.req.traffic",
                                                      "timer uniclient.write.latency.8kb",
                                                      "counter uniclient.req.failed",
                                                      "timer uniclient.write.latency.8kb"}));
}

INSTANTIATE_TEST_SUITE_P(BackendCancellation, AbortTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "AnswersWithAnError" : "Unwinds";
                         });

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client

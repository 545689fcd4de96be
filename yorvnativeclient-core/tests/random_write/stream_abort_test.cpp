// Throwing a random-write stream away, and its summary when dropped.
#include <gtest/gtest.h>

#include "platform/log/test_capture.h"
#include "support/random_write_test_support.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::random_write_testing::stream_abort_tests {
namespace {

using Status = WriteStreamStatus;
using write_testing::server_error;

// Small enough that a few bytes span several parts: 40 bytes make parts of 16, 16 and 8.
constexpr std::int64_t kPart = 16;

// Each test gets its streams from written_stream() or stream(), then checks three things: the
// local part slots, the requests the backend recorded, and the state left in the write context.
class StreamAbortTest : public RandomWriteFixture {
 protected:
  // A stream of three written parts with an open multipart upload.
  std::shared_ptr<RandomWriteStream> written_stream() {
    auto s = stream(inputs(kPart, 0));
    write_at(s, 0, pattern(40));
    // The upload is opened by hand because nothing has been flushed yet, so the written parts are
    // still local and the abort has both kinds of data to deal with.
    EXPECT_TRUE(run(*runtime_, s->write_context->create_multipart_upload(false, "")).has_value());
    return s;
  }

  // True as soon as one part's slot has a value. A part whose slot gives no answer counts as
  // holding data through value_or(true), so a check for false cannot pass just because a slot
  // could not be read.
  static bool holds_local_data(const RandomWriteStream& s) {
    for (const auto& part : s.part_write_streams()) {
      if (with_slot(*part, [](const auto& slot) { return slot.has_value(); }).value_or(true)) {
        return true;
      }
    }
    return false;
  }

  // Counts over all the requests recorded so far, so a test that aborts more than once has to
  // compare with an earlier count.
  std::size_t aborts() const {
    std::size_t count = 0;
    for (const auto& name : backend_->request_names()) count += name == "abort_multipart_upload";
    return count;
  }
};

// Closed and detached streams keep both status and upload, while opened, invalid and aborted ones
// have their upload aborted. Local data goes in all five cases. An opened stream takes the reason
// of the abort; one that already failed keeps its first reason, so "412 first" is still there
// afterwards.
TEST_F(StreamAbortTest, TheStatusDecidesWhetherTheUploadIsAbortedAndTheFirstReasonStays) {
  struct Case {
    const char* label;
    Status before;
    Status after;
    bool upload_aborted;
  };
  const StatusMark mark{"m", 1, {}};
  const std::vector<Case> cases = {
      {"opened", Status::opened(), Status::aborted("invoke async_abort"), true},
      {"closed", Status::closed(mark), Status::closed(mark), false},
      {"detached", Status::detached(mark), Status::detached(mark), false},
      {"invalid after a refused condition", Status::invalid("412 first"),
       Status::invalid("412 first"), true},
      {"aborted", Status::aborted("first"), Status::aborted("first"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = written_stream();
    s->write_context->store_status(c.before);
    // The backend serves all the cases, so the count taken here leaves the aborts of earlier cases
    // out of the difference below.
    const std::size_t before = aborts();
    ASSERT_TRUE(run(*runtime_, s->async_abort()).has_value());
    EXPECT_EQ(*s->write_context->load_status(), c.after);
    EXPECT_FALSE(holds_local_data(*s));
    EXPECT_EQ(aborts() - before, c.upload_aborted ? 1u : 0u);
    // The id is cleared exactly when the upload was aborted. For a closed or detached stream it
    // has to survive, since that upload is still open at the service.
    EXPECT_EQ(s->write_context->upload_id().empty(), c.upload_aborted);
    EXPECT_FALSE(s->write_context->yielding.load());
  }
}

// No multipart upload is created here, so the abort has nothing to tell the service: the request
// log stays empty while the part's file and its share of the temp quota are given back.
TEST_F(StreamAbortTest, WithoutAnUploadOnlyTheLocalDataIsReleased) {
  temp_quota_ = QuotaLimiter::create(1000);
  auto s = stream(inputs(kMiB, 0));  // parts in files
  write_at(s, 0, "abc");
  EXPECT_EQ(files_below(folder_.path("parts")), 1u);
  ASSERT_TRUE(run(*runtime_, s->async_abort()).has_value());
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_EQ(files_below(folder_.path("parts")), 0u);
  EXPECT_EQ(temp_quota_->used(), 0u);
}

TEST_F(StreamAbortTest, FailuresOfTheAbortAreLoggedAndSwallowed) {
  // Two failures are set up independently: the second of three parts cannot be recycled, and the
  // service refuses the abort of the upload. The abort must get past the first to reach the
  // second, and still return success.
  auto s = written_stream();
  // A part whose status an abandoned operation took out.
  s->part_write_streams()[1]->status.reset();
  backend_->set_fault([](const write_testing::WriteRequest& request)
                          -> std::optional<yorv_sdk::YorvError> {
    if (request.operation == "abort_multipart_upload") return server_error(500, "Boom", "");
    return std::nullopt;
  });
  platform::log::LogCapture capture("error");
  // Success is returned although both steps fail, so the log lines counted below are the caller's
  // sole sign of trouble.
  ASSERT_TRUE(run(*runtime_, s->async_abort()).has_value());
  const auto messages = capture.messages();
  auto count = [&](std::string_view prefix) {
    return std::count_if(messages.begin(), messages.end(),
                         [&](const std::string& m) { return m.starts_with(prefix); });
  };
  EXPECT_EQ(count("[random_read_write_stream] try to recycle part write stream failed, bucket b, "
                  "key k, error message: PartWriteStream status is None, operation cannot "
                  "proceed"),
            1);
  EXPECT_EQ(count("[random_read_write_stream] abort multipart upload "), 1);
  EXPECT_EQ(count("[random_read_write_stream] try to abort multipart upload failed, bucket b, "
                  "key k, error status_code: 500"),
            1);
  // The upload is still open at the service, so its id must not be lost.
  EXPECT_FALSE(s->write_context->upload_id().empty());
}

TEST_F(StreamAbortTest, ABackgroundAbortLeavesAnOpenStreamsPartsAndDetachesTheUploadAbort) {
  // Closed: parts recycled, the upload left alone.
  auto closed = written_stream();
  closed->write_context->store_status(Status::closed({"c", 1, {}}));
  // A closed stream gives up its local parts, but its upload id is not touched and no abort
  // request is sent.
  ASSERT_TRUE(run(*runtime_, closed->do_async_abort("recycler", true)).has_value());
  EXPECT_FALSE(holds_local_data(*closed));
  EXPECT_EQ(aborts(), 0u);

  // Failed before: the upload is aborted by a task nobody waits for.
  auto failed = written_stream();
  failed->write_context->store_status(Status::aborted("earlier"));
  ASSERT_TRUE(run(*runtime_, failed->do_async_abort("recycler", true)).has_value());
  EXPECT_FALSE(holds_local_data(*failed));
  // The call above returns without waiting for the upload's abort, so the cleared id has to be
  // polled for. One request in total is then right, because the closed stream added none.
  EXPECT_TRUE(eventually([&] { return failed->write_context->upload_id().empty(); }));
  EXPECT_EQ(aborts(), 1u);
}

// Each stream lives in its own block, so it is dropped at the closing brace while the log is being
// captured. The two summaries therefore come in the order of the blocks.
TEST_F(StreamAbortTest, ADroppedStreamWritesItsSummaryAndNothingElse) {
  platform::log::LogCapture capture("info");
  std::string id;
  {
    auto s = stream(inputs(kPart, 0));
    // Copied while the stream is alive, because the summary that ends with this id is written
    // after the stream can no longer be asked.
    id = s->write_context->stream_id;
    write_at(s, 0, "abc");
    ASSERT_TRUE(run(*runtime_, s->do_async_flush()).has_value());
  }
  {
    auto idle = stream(inputs(kPart, 0));
    // Another key tells the second summary apart and shows that the line names the key current at
    // the drop.
    idle->write_context->store_key("idle");
  }
  std::vector<std::string> messages;
  for (const auto& record : capture.records()) {
    if (record.message.starts_with("[random_read_write_stream] write stream dropped")) {
      // The target is checked per record because messages() would give the text alone.
      EXPECT_EQ(record.target, common::get_audit_log());
      messages.push_back(record.message);
    }
  }
  ASSERT_EQ(messages.size(), 2u);
  // rfind with position 0 matches only at the start of the string, so this is a prefix check that
  // stops before the cost, which varies from run to run.
  EXPECT_EQ(messages[0].rfind("[random_read_write_stream] write stream dropped, bucket: b, key: k, "
                              "request count: 1, request_cost: ",
                              0),
            0u)
      << messages[0];
  EXPECT_TRUE(messages[0].ends_with(" ms, id: " + id)) << messages[0];
  EXPECT_EQ(messages[1].rfind("[random_read_write_stream] write stream dropped, bucket: b, key: "
                              "idle, request count: 0, request_cost: 0 ms, id: ",
                              0),
            0u)
      << messages[1];
  // Dropping commits nothing more than the flush did.
  EXPECT_EQ(backend_->request_names(), std::vector<std::string>{"put_object"});
}

}  // namespace
}  // namespace yorvnativeclient_core::random_write_testing::stream_abort_tests

// How a write stream ends when something goes wrong: closes that race or
// repeat, aborts and drops racing part uploads, failed reuse, faults of the
// service, lost answers, CRC-64 mismatches, and what is given back.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "platform/text/ids.h"
#include "support/write_stream_test_support.h"
#include "yorvnativeclient_core/write/write_stream.h"

namespace yorvnativeclient_core::write_testing {
namespace {

using Names = std::vector<std::string>;

class WriteStreamFailureTest : public WriteStreamFixture {
 protected:
  bool sent(const std::string& operation) const { return sends_of(operation) > 0; }
  std::size_t sends_of(const std::string& operation) const {
    std::size_t count = 0;
    for (const auto& name : backend_->request_names()) count += name == operation ? 1 : 0;
    return count;
  }
  void fail_part(std::int64_t number, std::int64_t status) {
    backend_->set_fault([number, status](const WriteRequest& request) {
      std::optional<yorv_sdk::YorvError> error;
      if (request.operation == "upload_part" && request.part_number == number) {
        error = server_error(status, "InternalError", "");
      }
      return error;
    });
  }
};

TEST_F(WriteStreamFailureTest, ASecondCloseReturnsTheFirstClosesOutcome) {
  backend_->set_fault([](const WriteRequest& request) {
    std::optional<yorv_sdk::YorvError> error;
    if (request.operation == "complete_multipart_upload") {
      error = server_error(400, "InvalidPart", "");
    }
    return error;
  });
  auto stream = put();
  write_all(*stream, pattern(2 * kMiB + 1), kMiB);
  auto first = stream->close();
  ASSERT_FALSE(first.has_value());
  auto second = stream->close();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), first.error());
}

TEST_F(WriteStreamFailureTest, AConcurrentCloseWaitsForTheOneThatCommits) {
  backend_->hold_operation("complete_multipart_upload");
  auto stream = put();
  write_all(*stream, pattern(2 * kMiB + 1), kMiB);
  auto first = start(stream->async_close());
  ASSERT_TRUE(eventually([&] { return backend_->held() == 1; }));
  auto second = start(stream->async_close());
  backend_->release_held();
  auto first_outcome = first.join_blocking();
  auto second_outcome = second.join_blocking();
  ASSERT_TRUE(first_outcome && second_outcome);
  EXPECT_TRUE(first_outcome->has_value());
  EXPECT_TRUE(second_outcome->has_value());
  // The second close returned only once the object existed.
  expect_object("k", pattern(2 * kMiB + 1));
}

TEST_F(WriteStreamFailureTest, ACloseAfterAnAbandonedCloseReportsNoSuccess) {
  backend_->hold_operation("complete_multipart_upload");
  auto stream = put();
  write_all(*stream, pattern(2 * kMiB + 1), kMiB);
  auto abandoned = start(stream->async_close());
  ASSERT_TRUE(eventually([&] { return backend_->held() == 1; }));
  abandoned.abort();
  (void)abandoned.join_blocking();
  backend_->release_held();
  auto later = stream->close();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "close of the write stream was abandoned");
  EXPECT_FALSE(backend_->object("k").has_value());
}

// A close abandoned while its parts are still being sent never completes
// the upload: the upload is aborted then, while the caller still holds the
// stream, not left open until the stream is dropped.
TEST_F(WriteStreamFailureTest, AnAbandonedCloseAbortsTheUploadWhileTheStreamIsHeld) {
  backend_->hold_operation("upload_part");
  auto stream = put();
  write_all(*stream, pattern(2 * kMiB + 1), kMiB);
  ASSERT_TRUE(eventually([&] { return backend_->held() >= 1; }));
  auto abandoned = start(stream->async_close());
  ASSERT_TRUE(eventually([&] { return stream->is_closed(); }));
  abandoned.abort();
  (void)abandoned.join_blocking();
  backend_->release_held();
  EXPECT_TRUE(eventually([&] { return sent("abort_multipart_upload"); }));
  EXPECT_TRUE(eventually([&] { return backend_->open_uploads() == 0; }));
  auto later = stream->close();
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "close of the write stream was abandoned");
  EXPECT_FALSE(sent("complete_multipart_upload"));
  EXPECT_FALSE(backend_->object("k").has_value());
}

// An abort cut short by its caller (a close cancelled while the abort that
// follows a refused completion waits for its answer) leaves the upload
// open: the dropped stream's cleanup aborts it.
TEST_F(WriteStreamFailureTest, AnAbortCutShortIsSentAgainWhenTheStreamIsDropped) {
  backend_->set_fault([](const WriteRequest& request) {
    std::optional<yorv_sdk::YorvError> error;
    if (request.operation == "complete_multipart_upload") {
      error = server_error(400, "InvalidPart", "");
    }
    return error;
  });
  backend_->hold_operation("abort_multipart_upload");
  auto stream = put();
  write_all(*stream, pattern(2 * kMiB + 1), kMiB);
  auto abandoned = start(stream->async_close());
  ASSERT_TRUE(eventually([&] { return backend_->held() == 1; }));
  abandoned.abort();
  (void)abandoned.join_blocking();
  backend_->release_held();
  EXPECT_FALSE(stream->close().has_value());
  EXPECT_EQ(backend_->open_uploads(), 1u);
  stream.reset();
  EXPECT_TRUE(eventually([&] { return backend_->open_uploads() == 0; }));
  EXPECT_FALSE(backend_->object("k").has_value());
}

TEST_F(WriteStreamFailureTest, AnAbortDuringTheCreationOfTheUploadAbortsItOnceItExists) {
  backend_->hold_operation("create_multipart_upload");
  auto stream = put();
  write_all(*stream, pattern(3 * kMiB), kMiB);
  ASSERT_TRUE(eventually([&] { return backend_->held() == 1; }));
  ASSERT_TRUE(stream->abort().has_value());
  backend_->release_held();
  ASSERT_TRUE(eventually([&] { return sent("abort_multipart_upload"); }));
  EXPECT_TRUE(eventually([&] { return backend_->open_uploads() == 0; }));
  auto closed = stream->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), "user abort");
  EXPECT_FALSE(sent("upload_part"));
  EXPECT_FALSE(sent("complete_multipart_upload"));
  EXPECT_FALSE(backend_->object("k").has_value());
  EXPECT_TRUE(stream->is_closed());
}

TEST_F(WriteStreamFailureTest, AbortStopsPartUploadsInFlightAndTwiceChangesNothing) {
  client_ = make_client(16 * kMiB);
  backend_->hold_operation("upload_part");
  auto stream = put();
  write_all(*stream, pattern(4 * kMiB), kMiB);
  ASSERT_TRUE(eventually([&] { return backend_->held() >= 1; }));
  ASSERT_TRUE(stream->abort().has_value());
  ASSERT_TRUE(stream->abort().has_value());
  EXPECT_FALSE(stream->is_closed());
  EXPECT_EQ(stream->write(pattern(1)).error().message(), "user abort");
  EXPECT_EQ(stream->close().error().message(), "user abort");
  EXPECT_TRUE(stream->is_closed());
  EXPECT_EQ(buffer_quota_->used(), 0u);
  EXPECT_EQ(backend_->open_uploads(), 0u);
  EXPECT_FALSE(sent("complete_multipart_upload"));
}

// An aborted stream sends nothing more: the part it was filling, copied
// bytes and the caller's kept ones alike, is given back by the abort, not
// when the stream is closed or dropped. A stream kept after its abort holds
// neither the caller's buffer nor quota that another stream would wait for.
TEST_F(WriteStreamFailureTest, AnAbortGivesBackThePartBeingFilled) {
  client_ = make_client(kMiB);  // one part's buffers
  auto stream = put();
  ASSERT_TRUE(stream->write(pattern(1000)).has_value());
  auto owner = std::make_shared<std::string>(pattern(600000, 3));
  const std::weak_ptr<const void> kept = owner;
  const auto span = std::span(reinterpret_cast<const std::uint8_t*>(owner->data()), owner->size());
  auto written = run(*runtime_, stream->async_write_kept(
                                    platform::Bytes::from_owner(owner, span, owner->size())));
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  owner.reset();
  ASSERT_FALSE(kept.expired());
  ASSERT_GT(buffer_quota_->used(), 0u);
  ASSERT_TRUE(stream->abort().has_value());
  EXPECT_TRUE(kept.expired());
  EXPECT_EQ(buffer_quota_->used(), 0u);
  EXPECT_FALSE(stream->is_closed());
  EXPECT_EQ(stream->write(pattern(1)).error().message(), "user abort");
  EXPECT_FALSE(sent("put_object"));
  EXPECT_FALSE(backend_->object("k").has_value());
}

TEST_F(WriteStreamFailureTest, ADroppedStreamStopsItsTasksGivesEverythingBackAndAbortsItsUpload) {
  client_ = make_client(16 * kMiB);
  backend_->hold_operation("upload_part");
  {
    auto stream = put();
    write_all(*stream, pattern(5 * kMiB + 3), kMiB);
    ASSERT_TRUE(eventually([&] { return backend_->held() >= 1; }));
  }
  EXPECT_TRUE(eventually([&] { return sent("abort_multipart_upload"); }));
  EXPECT_TRUE(eventually([&] { return backend_->open_uploads() == 0; }));
  EXPECT_TRUE(eventually([&] { return buffer_quota_->used() == 0; }));
  EXPECT_TRUE(eventually([&] { return backend_->held() == 0; }));
  EXPECT_FALSE(sent("complete_multipart_upload"));
  EXPECT_FALSE(backend_->object("k").has_value());
}

TEST_F(WriteStreamFailureTest, AFailedReadBackCancelsTheUploadInsteadOfLeavingAGap) {
  const std::string old = pattern(3 * kMiB, 1);
  backend_->put("k", old);
  backend_->read_back_fails_at = 100000;
  auto existing = backend_->object("k");
  auto in = inputs(4 * kMiB);
  in.etag_size = EtagSize{existing->etag, 3 * kMiB, existing->crc64};
  auto stream = open(std::move(in));
  auto written = stream->write(pattern(1000, 2));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().message().rfind("[write_stream] read object in bucket b with key k failed", 0), 0u);
  // Later writes do not go on without the existing content.
  auto later = stream->write(pattern(1000, 2));
  ASSERT_FALSE(later.has_value());
  EXPECT_NE(later.error().message().find("reuse of existing content"), std::string::npos);
  EXPECT_FALSE(stream->close().has_value());
  EXPECT_TRUE(backend_->object("k")->data == old);
  EXPECT_FALSE(sent("complete_multipart_upload"));
}

// A read-back cut once is resumed from the byte where it stopped; the
// object is committed whole.
TEST_F(WriteStreamFailureTest, ACutReadBackIsResumed) {
  const std::string old = pattern(3 * kMiB, 1);
  backend_->put("k", old);
  backend_->read_back_fails_at = 100000;
  backend_->read_back_failures = 1;
  auto existing = backend_->object("k");
  auto in = inputs(4 * kMiB);
  in.etag_size = EtagSize{existing->etag, 3 * kMiB, existing->crc64};
  auto stream = open(std::move(in));
  const std::string more = pattern(1000, 2);
  ASSERT_TRUE(stream->write(more).has_value());
  auto closed = stream->close();
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
  EXPECT_TRUE(backend_->object("k")->data == old + more);
}

// Existing content read back whole must have the CRC-64 the caller gave,
// or, when the caller gave none (0), the one the service states for the
// object: damaged bytes are read again, and never committed as the object's.
TEST_F(WriteStreamFailureTest, AReadBackWithAnotherCrc64IsReadAgainOrCancelsTheUpload) {
  const std::string old = pattern(300000, 1);
  const std::string more = pattern(1000, 2);
  backend_->state_crc_on_gets = true;
  const std::pair<bool, int> cases[] = {{true, 1}, {true, 100}, {false, 1}, {false, 100}};
  for (const auto& [caller_knows_crc, damaged] : cases) {
    SCOPED_TRACE(::testing::Message() << "caller's crc " << caller_knows_crc << ", damaged "
                                      << damaged);
    backend_->put("k", old);
    backend_->corrupt_read_backs = damaged;
    auto existing = backend_->object("k");
    auto in = inputs(4 * kMiB);
    in.etag_size = EtagSize{existing->etag, 300000, caller_knows_crc ? existing->crc64 : 0};
    auto stream = open(std::move(in));
    auto written = stream->write(more);
    if (damaged == 1) {
      ASSERT_TRUE(written.has_value()) << written.error().to_string();
      ASSERT_TRUE(stream->close().has_value());
      EXPECT_TRUE(backend_->object("k")->data == old + more);
      continue;
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message().rfind(
                  "[write_stream] existing content of bucket b with key k read back with crc64 ",
                  0),
              0u)
        << written.error().message();
    EXPECT_FALSE(stream->close().has_value());
    EXPECT_TRUE(backend_->object("k")->data == old);
  }
}

// A write abandoned while the existing content is read back fails the
// stream: nothing is sent twice, and the object stays as it was.
TEST_F(WriteStreamFailureTest, AnAbandonedReuseStepFailsTheStream) {
  const std::string old = pattern(kMiB, 1);
  backend_->put("k", old);
  backend_->hold_operation("get_object");
  auto existing = backend_->object("k");
  auto in = inputs(2 * kMiB);
  in.etag_size = EtagSize{existing->etag, kMiB, existing->crc64};
  auto stream = open(std::move(in));
  const std::string tail = pattern(1000, 2);
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size());
  auto abandoned = start(stream->async_write(bytes));
  ASSERT_TRUE(eventually([&] { return backend_->held() == 1; }));
  abandoned.abort();
  (void)abandoned.join_blocking();
  backend_->release_held();
  auto later = stream->write(tail);
  ASSERT_FALSE(later.has_value());
  EXPECT_NE(later.error().message().find("was abandoned"), std::string::npos);
  EXPECT_FALSE(stream->close().has_value());
  for (auto [number, sends] : backend_->part_sends()) EXPECT_LE(sends, 1) << number;
  EXPECT_TRUE(backend_->object("k")->data == old);
}

// A write whose caller gave up while its bytes were going into the parts
// leaves them there with the next offset before them: the stream must not
// take further writes at that offset nor commit the object.
TEST_F(WriteStreamFailureTest, AWriteAbandonedPartWayFailsTheStreamAndAbortsItsUpload) {
  client_ = make_client(2 * kMiB);
  backend_->hold_operation("upload_part");
  auto stream = put();
  const std::string data = pattern(6 * kMiB);
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  auto abandoned = start(stream->async_write(bytes));
  // Parts of it are on their way, and the rest waits for buffer quota.
  ASSERT_TRUE(eventually([&] { return backend_->held() >= 1; }));
  abandoned.abort();
  (void)abandoned.join_blocking();
  backend_->release_held();
  auto later = stream->write(pattern(1));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), "[write_stream] write in bucket b with key k was abandoned");
  EXPECT_FALSE(stream->close().has_value());
  EXPECT_TRUE(eventually([&] { return backend_->open_uploads() == 0; }));
  EXPECT_FALSE(sent("complete_multipart_upload"));
  EXPECT_FALSE(backend_->object("k").has_value());
}

// A write whose caller gave up on it before it ran may still run, even
// after a write asked for later has started: the later one waits for it,
// so that the bytes go in the order the writes were asked for (not the
// earlier write's behind the later's). One dropped unrun holds up nothing.
TEST_F(WriteStreamFailureTest, WritesTakeTheirBytesInTheOrderTheyWereAskedFor) {
  const std::string first = pattern(1000, 1);
  const std::string second = pattern(2000, 2);
  const auto bytes = [](const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  for (const bool dropped : {false, true}) {
    SCOPED_TRACE(dropped ? "the earlier write dropped unrun" : "the later write started first");
    backend_ = std::make_shared<WriteMemoryBackend>();
    client_ = make_client();
    auto stream = put();
    auto asked_first = std::make_optional(stream->async_write(bytes(first)));
    auto asked_next = stream->async_write(bytes(second));
    // One worker runs its tasks in the order they were started.
    auto next = runtime_->spawn_on(0, std::move(asked_next));
    if (dropped) {
      asked_first.reset();
    } else {
      auto earlier = runtime_->spawn_on(0, std::move(*asked_first)).join_blocking();
      ASSERT_TRUE(earlier.has_value() && earlier->has_value());
      EXPECT_EQ(**earlier, 1000);
    }
    auto later = next.join_blocking();
    ASSERT_TRUE(later.has_value() && later->has_value());
    EXPECT_EQ(**later, 2000);
    ASSERT_TRUE(stream->close().has_value());
    expect_object("k", dropped ? second : first + second);
  }
}

// A write cancelled while it waits for the one asked before it takes
// nothing, and the one asked after it still waits for that earlier one.
TEST_F(WriteStreamFailureTest, AWriteCancelledInLineLetsNoLaterWriteOvertakeAnEarlierOne) {
  const std::string first = pattern(1000, 1);
  const std::string second = pattern(2000, 2);
  const std::string third = pattern(3000, 3);
  const auto bytes = [](const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  auto stream = put();
  auto asked_first = stream->async_write(bytes(first));
  auto cancelled = runtime_->spawn_on(0, stream->async_write(bytes(second)));
  auto last = runtime_->spawn_on(0, stream->async_write(bytes(third)));
  cancelled.abort();
  (void)cancelled.join_blocking();
  auto earlier = runtime_->spawn_on(0, std::move(asked_first)).join_blocking();
  ASSERT_TRUE(earlier.has_value() && earlier->has_value());
  auto later = last.join_blocking();
  ASSERT_TRUE(later.has_value() && later->has_value());
  ASSERT_TRUE(stream->close().has_value());
  expect_object("k", first + third);
}

// The abort reports the service refusing to abort the multipart upload;
// an upload the service no longer knows (404) is aborted as far as it goes.
TEST_F(WriteStreamFailureTest, AnAbortTheServiceRefusesIsReportedButAMissingUploadIsNot) {
  for (const std::int64_t status : {500, 404}) {
    SCOPED_TRACE(status);
    backend_->set_fault([status](const WriteRequest& request) {
      std::optional<yorv_sdk::YorvError> error;
      if (request.operation == "abort_multipart_upload") {
        error = server_error(status, "InternalError", "");
      }
      return error;
    });
    auto in = inputs();
    in.key = "k" + std::to_string(status);
    auto stream = open(std::move(in));
    const std::size_t parts_before = sends_of("upload_part");
    write_all(*stream, pattern(3 * kMiB), kMiB);
    // The multipart upload exists: its parts are being sent.
    ASSERT_TRUE(eventually([&] { return sends_of("upload_part") > parts_before; }));
    auto aborted = stream->abort();
    if (status == 404) {
      EXPECT_TRUE(aborted.has_value());
    } else {
      ASSERT_FALSE(aborted.has_value());
      ASSERT_NE(aborted.error().server(), nullptr);
      EXPECT_EQ(aborted.error().server()->status_code, status);
    }
    // The stream is aborted either way, and a second abort has nothing to add.
    EXPECT_TRUE(stream->abort().has_value());
    EXPECT_EQ(stream->write(pattern(1)).error().message(), "user abort");
    EXPECT_FALSE(sent("complete_multipart_upload"));
  }
}

TEST_F(WriteStreamFailureTest, ABufferQuotaSmallerThanAPartIsRefusedAtOnce) {
  client_ = make_client(10485760, 4 * kMiB);
  WriteParameters parameters;
  parameters.write_part_size = 10485761;  // three buffers of 4 MiB
  auto stream = client_->put_object("b", "k", parameters, std::nullopt);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "buffer quota 10485760 is smaller than the part size 10485761");
  parameters.write_part_size = 8 * kMiB;
  EXPECT_TRUE(client_->put_object("b", "k", parameters, std::nullopt).has_value());
}

TEST_F(WriteStreamFailureTest, ATempFileQuotaSmallerThanAPartIsRefusedAtOnce) {
  client_->temp_file_folder = "/tmp/write-quota-" + platform::uuid_v4();
  client_->temp_file_quota_limiter = QuotaLimiter::create(kMiB);
  WriteParameters parameters;
  parameters.write_part_size = 8 * kMiB;
  auto stream = client_->put_object("b", "k", parameters, std::nullopt);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().message(), "temp file quota 1048576 is smaller than the part size 8388608");
  EXPECT_TRUE(backend_->requests().empty());
}

TEST_F(WriteStreamFailureTest, TheCompletionListIsSortedWhetherOrNotCrcIsChecked) {
  for (bool crc : {true, false}) {
    SCOPED_TRACE(crc);
    backend_ = std::make_shared<WriteMemoryBackend>();
    client_ = make_client();
    client_->enable_crc = crc;
    auto in = inputs();
    in.enable_crc = crc;
    in.part_task_limit = 8;
    auto stream = open(std::move(in));
    write_all(*stream, pattern(6 * kMiB), 3 * kMiB);
    ASSERT_TRUE(stream->close().has_value());
    std::string order;
    for (const auto& request : backend_->requests()) {
      if (request.operation == "complete_multipart_upload") order = request.detail;
    }
    EXPECT_EQ(order, "1,2,3,4,5,6,");
  }
}

TEST_F(WriteStreamFailureTest, ACompletionWhoseAnswerWasLostAfterTheCommitSucceeds) {
  backend_->lose_completion_answer = true;
  auto stream = put();
  const std::string data = pattern(3 * kMiB + 9);
  write_all(*stream, data, kMiB);
  auto closed = stream->close();
  ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
  expect_object("k", data);
}

TEST_F(WriteStreamFailureTest, ALostCompletionOfAnotherObjectStillFails) {
  backend_->set_fault([](const WriteRequest& request) {
    std::optional<yorv_sdk::YorvError> error;
    if (request.operation == "complete_multipart_upload") error = server_error(404, "NoSuchUpload", "");
    return error;
  });
  backend_->put("k", "another object");
  auto stream = put();
  write_all(*stream, pattern(2 * kMiB + 1), kMiB);
  auto closed = stream->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().server()->status_code, 404);
}

// An answer whose CRC-64 differs from the bytes sent: the object tells
// whether the answer or the stored bytes are wrong. Stored bytes that
// differ fail the stream and are counted; a wrong answer over the right
// bytes does not fail a put, a completion or an append. A part has no
// object to ask yet: its mismatch fails the stream either way.
TEST_F(WriteStreamFailureTest, CrcMismatchesFailTheStreamAndAreCounted) {
  struct Case {
    const char* label;
    std::size_t size;
    bool hierarchical;
    bool completion_only;
    std::string message;
    bool counted;
    bool fails_over_right_bytes;
  };
  const std::vector<Case> cases = {
      {"single put", 100, false, false, "[write_stream] put object encounter mismatch crc64, expected ", true, false},
      {"part upload", 2 * kMiB + 1, false, false,
       "[write_stream] upload part encounter mismatch crc64, expected ", true, true},
      {"completion", 2 * kMiB + 1, false, true, "[write_stream] mismatched crc64, expected ", true,
       false},
      {"append", 100, true, false, "[write_stream] append object encounter mismatch crc64, expected ",
       false, false},
  };
  for (const Case& c : cases) {
    for (bool stored_wrong : {true, false}) {
      SCOPED_TRACE(std::string(c.label) + (stored_wrong ? ", stored bytes wrong" : ", answer wrong"));
      backend_ = std::make_shared<WriteMemoryBackend>();
      backend_->bucket_type = c.hierarchical ? yorv_sdk::BucketType::Hns : yorv_sdk::BucketType::Fns;
      sink_->clear();
      client_ = make_client();
      auto stream = put();
      if (c.hierarchical) {
        ASSERT_TRUE(stream->flush(true).has_value());
      }
      (c.completion_only ? backend_->corrupt_completion_crc : backend_->corrupt_crc) = true;
      backend_->corrupt_head_crc = stored_wrong;
      const std::string data = pattern(c.size);
      (void)write_until_failure(*stream, data, kMiB);
      auto closed = stream->close();
      if (!stored_wrong && !c.fails_over_right_bytes) {
        ASSERT_TRUE(closed.has_value()) << closed.error().to_string();
        EXPECT_EQ(backend_->object("k")->data, data);
        continue;
      }
      ASSERT_FALSE(closed.has_value());
      EXPECT_EQ(closed.error().message().rfind(c.message, 0), 0u) << closed.error().message();
      std::size_t counters = 0;
      for (const auto& emitted : sink_->emitted()) {
        if (emitted.name == "yorvclient.write.mismatch.crc") {
          ++counters;
          EXPECT_EQ(emitted.tags, (testing::TagList{{"bucket", "b"}}));
        }
      }
      // Each part that mismatched counts, until the cancel stops the others.
      if (c.counted) {
        EXPECT_GE(counters, 1u);
      } else {
        EXPECT_EQ(counters, 0u);
      }
    }
  }
}

TEST_F(WriteStreamFailureTest, AFailedPartFailsTheStreamAndAbortsTheUpload) {
  fail_part(2, 500);
  auto stream = put();
  (void)write_until_failure(*stream, pattern(4 * kMiB), kMiB);
  auto closed = stream->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message().rfind(
                "[write_stream] upload part in bucket b with key k failed, upload id upload-1, "
                "part number 2, ",
                0),
            0u)
      << closed.error().message();
  EXPECT_TRUE(sent("abort_multipart_upload"));
  EXPECT_FALSE(sent("complete_multipart_upload"));
  EXPECT_EQ(backend_->open_uploads(), 0u);
  EXPECT_FALSE(backend_->object("k").has_value());
  // flush reports the recorded reason as well (on an open stream).
  auto other = put();
  fail_part(1, 503);
  // Part 1 may fail before the write has pushed part 2: the write then
  // reports it.
  (void)other->write(pattern(2 * kMiB));
  ASSERT_TRUE(eventually([&] { return other->flush(false).has_value() == false; }));
  EXPECT_EQ(other->flush(true).error(), other->flush(false).error());
}

// A write abandoned while it waits (its caller cancelled) took the part
// being filled with it, bytes of an earlier write included: the stream
// fails and the close commits nothing.
TEST_F(WriteStreamFailureTest, AWriteAbandonedWhileItWaitsForQuotaFailsTheStream) {
  client_ = make_client(kMiB + kMiB / 4);  // one part and one buffer more
  backend_->hold_operation("upload_part");
  auto stream = put();
  ASSERT_TRUE(stream->write(pattern(kMiB)).has_value());   // part 1, held in its upload
  ASSERT_TRUE(stream->write(pattern(10, 1)).has_value());  // in part 2's first buffer
  const std::string more = pattern(300000, 2);
  auto abandoned = start(
      stream->async_write(std::span(reinterpret_cast<const std::uint8_t*>(more.data()), more.size())));
  ASSERT_TRUE(eventually([&] { return buffer_quota_->wait_count() == 1; }));
  abandoned.abort();
  (void)abandoned.join_blocking();
  backend_->release_held();
  const std::string reason = "[write_stream] write in bucket b with key k was abandoned";
  auto later = stream->write(pattern(10, 3));
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message(), reason);
  auto closed = stream->close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().message(), reason);
  EXPECT_FALSE(backend_->object("k").has_value());
  EXPECT_FALSE(sent("complete_multipart_upload"));
  EXPECT_TRUE(eventually([&] { return backend_->open_uploads() == 0; }));
  EXPECT_TRUE(eventually([&] { return buffer_quota_->used() == 0; }));
}

// The same at the hand-over of a full part: the pipeline's queue is
// replaced by one that is full and never taken from.
TEST_F(WriteStreamFailureTest, AWriteAbandonedWhileItWaitsToHandOverAPartFailsTheStream) {
  std::unique_ptr<write_stream::ObjectUploader> uploader = make_uploader(kMiB);
  ASSERT_TRUE(uploader);
  auto full = std::make_shared<write_stream::Dispatcher>(1);
  std::shared_ptr<write_stream::Dispatcher> pulled = std::exchange(uploader->dispatcher, full);
  auto write = [&](const std::string& data) {
    return uploader->write(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  };
  const std::string first = pattern(kMiB);
  const std::string second = pattern(10, 1);
  const std::string third = pattern(kMiB, 2);
  ASSERT_TRUE(run(*runtime_, write(first)).has_value());   // the queue's one place
  ASSERT_TRUE(run(*runtime_, write(second)).has_value());  // in the part being filled
  auto abandoned = start(write(third));
  ASSERT_TRUE(eventually([&] { return full->waiting_pushes() == 1; }));
  EXPECT_TRUE(uploader->check_aborted()->empty());
  abandoned.abort();
  (void)abandoned.join_blocking();
  EXPECT_EQ(*uploader->check_aborted(), "[write_stream] write in bucket b with key k was abandoned");
  pulled->close();
  write_stream::ObjectUploader::abandon(std::move(uploader));
  EXPECT_TRUE(eventually([&] { return full.use_count() == 1; }));
  EXPECT_FALSE(backend_->object("k").has_value());
}

// A flush to the service that failed once its pipeline was closed (here
// the completion's CRC-64, and the object's, disagree with the parts) fails
// the stream: the close that follows finds nothing left to commit, and must
// neither report success nor put an empty object over the flushed one.
TEST_F(WriteStreamFailureTest, ACloseAfterAFailedFlushToTheServiceReportsNoSuccess) {
  backend_->corrupt_completion_crc = true;
  backend_->corrupt_head_crc = true;
  auto stream = put();
  const std::string data = pattern(2 * kMiB + 1);
  write_all(*stream, data, kMiB);
  auto flushed = stream->flush(true);
  ASSERT_FALSE(flushed.has_value());
  const std::string mismatch = "[write_stream] mismatched crc64, expected ";
  EXPECT_EQ(flushed.error().message().rfind(mismatch, 0), 0u) << flushed.error().message();
  auto closed = stream->close();
  ASSERT_FALSE(closed.has_value());
  const std::string message = closed.error().message();
  EXPECT_EQ(message.rfind("[write_stream] flush in bucket b with key k failed, ", 0), 0u) << message;
  EXPECT_NE(message.find(mismatch), std::string::npos) << message;
  ASSERT_TRUE(backend_->object("k").has_value());
  EXPECT_EQ(backend_->object("k")->data, data);
}

// A flush abandoned while it waits for the parts it handed over (its
// caller cancelled) fails the stream: a close would otherwise complete the
// upload without the parts still on their way.
TEST_F(WriteStreamFailureTest, AFlushAbandonedWhileItWaitsForItsPartsFailsTheStream) {
  backend_->hold_operation("upload_part");
  auto stream = put();
  write_all(*stream, pattern(2 * kMiB + 10), kMiB);
  auto abandoned = start(stream->async_flush(true));
  ASSERT_TRUE(eventually([&] { return backend_->held() == 3; }));
  abandoned.abort();
  (void)abandoned.join_blocking();
  auto closing = start(stream->async_close());
  backend_->release_held();
  auto closed = closing.join_blocking();
  ASSERT_TRUE(closed.has_value());
  ASSERT_FALSE(closed->has_value());
  EXPECT_EQ(closed->error().message(), "[write_stream] flush in bucket b with key k was abandoned");
  EXPECT_FALSE(backend_->object("k").has_value());
  EXPECT_FALSE(sent("complete_multipart_upload"));
  EXPECT_TRUE(eventually([&] { return backend_->open_uploads() == 0; }));
}

TEST_F(WriteStreamFailureTest, AWriterWaitsForBufferQuotaUntilUploadsGiveItBack) {
  client_ = make_client(kMiB, kMiB / 4);  // four buffers: one part
  backend_->hold_operation("upload_part");
  auto stream = put();
  const std::string data = pattern(4 * kMiB);
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  auto writing = start(stream->async_write(bytes));
  ASSERT_TRUE(eventually([&] { return buffer_quota_->wait_count() > 0; }));
  EXPECT_LE(buffer_quota_->used(), static_cast<std::uint64_t>(kMiB));
  backend_->release_held();
  auto written = writing.join_blocking();
  ASSERT_TRUE(written && written->has_value());
  ASSERT_TRUE(stream->close().has_value());
  expect_object("k", data);
  EXPECT_EQ(buffer_quota_->used(), 0u);
}

TEST_F(WriteStreamFailureTest, EveryReservationAndTempFileIsGivenBackHoweverTheStreamEnds) {
  const std::string folder = "/tmp/write-ends-" + platform::uuid_v4();
  enum class End { close, failed_part, abort, drop };
  for (End end : {End::close, End::failed_part, End::abort, End::drop}) {
    SCOPED_TRACE(static_cast<int>(end));
    backend_ = std::make_shared<WriteMemoryBackend>();
    client_ = make_client(32 * kMiB);
    client_->temp_file_folder = folder;
    auto temp_quota = QuotaLimiter::create(16 * kMiB);
    client_->temp_file_quota_limiter = temp_quota;
    if (end == End::failed_part) fail_part(2, 400);
    auto stream = client_->put_object("b", "k", WriteParameters{}, std::nullopt);
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    (void)write_until_failure(**stream, pattern(4 * kMiB + 5), kMiB);
    if (end == End::close) {
      EXPECT_TRUE((*stream)->close().has_value());
    }
    if (end == End::failed_part) {
      EXPECT_FALSE((*stream)->close().has_value());
    }
    if (end == End::abort) {
      EXPECT_TRUE((*stream)->abort().has_value());
      EXPECT_FALSE((*stream)->close().has_value());
    }
    stream->reset();
    EXPECT_TRUE(eventually([&] { return buffer_quota_->used() == 0 && temp_quota->used() == 0; }));
    EXPECT_TRUE(eventually([&] {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) return false;
      }
      return true;
    }));
  }
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace yorvnativeclient_core::write_testing

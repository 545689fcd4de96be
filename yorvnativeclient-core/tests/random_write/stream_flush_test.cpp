// The commit of a whole random-write stream and its close.
#include "yorvnativeclient_core/random_write/random_write_stream.h"

#include <gtest/gtest.h>

#include "platform/log/test_capture.h"
#include "support/random_write_test_support.h"

namespace yorvnativeclient_core::random_write_testing::stream_flush_tests {
namespace {

using Kind = PartWriteStreamStatus::Kind;
using write_testing::server_error;
using Requests = std::vector<std::string>;

// With parts of 16 bytes, 17 bytes are already enough to go from one part to two.
constexpr std::int64_t kPart = 16;

// Keeps the order of the list, so comparing with {1, 2, 3} checks the order of the parts as well
// as which ones are there.
std::vector<std::int64_t> numbers(const PartStreams& parts) {
  std::vector<std::int64_t> out;
  for (const auto& part : parts) out.push_back(part->part_number);
  return out;
}

// Tests drive a stream through do_async_flush() or async_close_and_invalid() and compare the
// backend's request log and stored object with what was written. Streams over stored data come
// from over_stored(), which leaves them due for a commit.
class StreamFlushTest : public RandomWriteFixture {
 protected:
  InternalResult<FlushResult> flush(RandomWriteStream& stream) {
    return run(*runtime_, stream.do_async_flush());
  }

  // A stream over a stored object of `size` bytes (byte i is pattern(i, 4)),
  // to be committed again.
  std::shared_ptr<RandomWriteStream> over_stored(std::int64_t size) {
    // The object is stored first because the stream's object info is read back from it, which
    // makes the recorded etag match the stored one.
    backend_->put("k", pattern(static_cast<std::size_t>(size), 4));
    auto in = inputs(kPart, size);
    in.object_info = stored_info(*backend_->object("k"), "k");
    auto made = stream(std::move(in));
    // Without this the flush would answer from the recorded object and send nothing, as the
    // unchanged streams further down show.
    made->write_context->dirty = true;
    return made;
  }

  Requests names() const { return backend_->request_names(); }
};

TEST_F(StreamFlushTest, ThePartListFollowsTheLengthAndTakesOutPartsBeyondIt) {
  auto s = stream(inputs(kPart, 0));
  // An empty stream already has one part, so a zero-length object has something to commit it.
  EXPECT_EQ(numbers(s->part_write_streams()), (std::vector<std::int64_t>{1}));
  // A write to 40 bytes raises the length, then asks for its parts.
  s->write_context->length = 40;
  // part_count(40, 16) is 3: two full parts and one of 8 bytes. The call adds parts 2 and 3 to the
  // one already there.
  auto grown = s->ensure_valid_part_write_streams(part_count(40, kPart));
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(numbers(grown->valid), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(grown->invalid.empty());
  EXPECT_EQ(s->max_part_number(), 3);
  // The parts already there are the same streams.
  auto again = s->ensure_valid_part_write_streams(std::nullopt);
  // Compares the handles, not the contents: a part that was replaced by a new stream would lose
  // what had been written to it.
  EXPECT_EQ(again->valid[1], grown->valid[1]);

  // 16 bytes fill exactly one part, so parts 2 and 3 come back as invalid for the caller to deal
  // with, and the stream no longer lists them.
  s->write_context->length = kPart;
  auto shrunk = s->ensure_valid_part_write_streams(std::nullopt);
  EXPECT_EQ(numbers(shrunk->valid), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(numbers(shrunk->invalid), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(numbers(s->part_write_streams()), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(s->max_part_number(), 1);

  // A length raised without asking for its parts is a broken invariant,
  // reported by the flush rather than stopping the process.
  s->write_context->length = 100;
  // 100 bytes need seven parts, as six cover just 96, but the stream still lists one.
  auto broken = flush(*s);
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().to_string().find("broken invariant"), std::string::npos);
}

// The length decides the route: 0 and 16 bytes fit in one part and go out as a single put, while
// 17 bytes make parts of 16 and 1 and need a whole multipart upload.
TEST_F(StreamFlushTest, OnePartObjectsAreCommittedByTheirPartAndLargerOnesAsAMultipartUpload) {
  struct Case {
    std::int64_t length;
    Requests requests;
  };
  const std::vector<Case> cases = {
      {0, {"put_object"}},
      {kPart, {"put_object"}},
      {kPart + 1,
       {"create_multipart_upload", "upload_part", "upload_part", "complete_multipart_upload"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    // Each case starts without a stored object, so the data compared below can only come from its
    // own flush.
    backend_->erase("k");
    const std::size_t before = backend_->requests().size();
    auto s = stream(inputs(kPart, 0));
    const std::string data = pattern(static_cast<std::size_t>(c.length), 2);
    if (c.length > 0) write_at(s, 0, data);
    auto flushed = flush(*s);
    ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
    Requests sent = names();
    // Drops the requests of earlier cases, since the backend's log runs on through the loop.
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(sent, c.requests);
    const auto stored = backend_->object("k");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->data, data);
    EXPECT_EQ(*flushed, FlushResult(stored->etag, c.length));
    // The stream records what it has just committed. That record is what a later flush with
    // nothing new answers from.
    EXPECT_EQ(**s->write_context->load_object_info(),
              (ObjectInfo{"k", stored->etag, c.length, stored->crc64}));
    EXPECT_TRUE(s->write_context->upload_id().empty());
  }
}

TEST_F(StreamFlushTest, AMultipartFlushCopiesCleanPartsAndUploadsWrittenOnesInOrder) {
  // 77 bytes make four full parts and a fifth of 13, so the copies also cover a short last part.
  const std::int64_t size = 5 * kPart - 3;
  auto s = over_stored(size);
  std::string expected = pattern(static_cast<std::size_t>(size), 4);
  // Offset 19 with 7 bytes stays inside part 2 (bytes 16 to 31), and offset 49 with 8 bytes inside
  // part 4 (bytes 48 to 63). Parts 1, 3 and 5 remain clean and can be copied by the service
  // without passing through the client.
  write_at(s, kPart + 3, "written");      // part 2
  write_at(s, 3 * kPart + 1, "and more");  // part 4
  expected.replace(kPart + 3, 7, "written");
  expected.replace(3 * kPart + 1, 8, "and more");
  auto flushed = flush(*s);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  EXPECT_EQ(backend_->object("k")->data, expected);
  EXPECT_EQ(flushed->second, size);
  std::map<std::string, std::vector<std::int64_t>> by_operation;
  for (const auto& request : backend_->requests()) {
    by_operation[request.operation].push_back(request.part_number);
  }
  // Parts are sent concurrently, so the order of arrival is not fixed. Sorting leaves just the
  // question of which parts took which route.
  std::sort(by_operation["upload_part_copy"].begin(), by_operation["upload_part_copy"].end());
  std::sort(by_operation["upload_part"].begin(), by_operation["upload_part"].end());
  EXPECT_EQ(by_operation["upload_part_copy"], (std::vector<std::int64_t>{1, 3, 5}));
  EXPECT_EQ(by_operation["upload_part"], (std::vector<std::int64_t>{2, 4}));
  // A partly written part needs the rest of its bytes from the stored object before it can be
  // uploaded, which costs one read for each of the two.
  EXPECT_EQ(by_operation["get_object"].size(), 2u);  // parts 2 and 4 filled
  // Whatever order the parts finished in, the completion has to list them in ascending number.
  EXPECT_EQ(backend_->requests().back().detail, "1,2,3,4,5,");

  // Nothing written since: the recorded object answers without requests.
  s->write_context->dirty = false;
  // Taken after the first flush, so the equal count below proves that the second one sent nothing
  // at all.
  const std::size_t before = backend_->requests().size();
  auto again = flush(*s);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *flushed);
  EXPECT_EQ(backend_->requests().size(), before);
}

// The check for parts beyond the length must come before the shortcut for an unchanged stream.
// Otherwise part 3 would keep its local data, although the stream has shrunk to one part.
TEST_F(StreamFlushTest, AnUnchangedStreamStillTakesOutThePartsBeyondItsLength) {
  auto s = over_stored(3 * kPart);
  write_at(s, 2 * kPart, "x");
  // The flush takes this part out of the stream's list, so a handle is kept to look at its slot
  // afterwards.
  auto third = s->part_write_streams()[2];
  s->write_context->length = kPart;
  s->write_context->dirty = false;
  auto flushed = flush(*s);
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(flushed->second, 3 * kPart);  // the recorded object, unchanged
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_EQ(numbers(s->part_write_streams()), (std::vector<std::int64_t>{1}));
  // Being taken out of the list is not enough: the part's local data has to be released too.
  EXPECT_EQ(with_slot(*third, [](const auto& slot) { return slot.has_value(); }), false);

  // Without a recorded object an unchanged stream is committed all the same.
  auto fresh = stream(inputs(kPart, 0));
  // With no recorded object there is no result to hand back, so the empty stream is committed with
  // a put even though nothing was written.
  ASSERT_TRUE(flush(*fresh).has_value());
  EXPECT_EQ(names(), Requests{"put_object"});
}

TEST_F(StreamFlushTest, AStreamShrunkToOnePartCompletesTheUploadItHasWithThatPart) {
  auto s = over_stored(3 * kPart);
  // The open upload is what changes the route. Ten bytes fit in one part and would otherwise go
  // out as a put_object, leaving this upload behind.
  ASSERT_TRUE(run(*runtime_, s->write_context->create_multipart_upload(false, "")).has_value());
  write_at(s, 0, "head");
  s->write_context->length = 10;
  auto flushed = flush(*s);
  ASSERT_TRUE(flushed.has_value()) << flushed.error().to_string();
  // "head" covers 4 of the 10 bytes left, so the part reads the stored object before it is
  // uploaded.
  EXPECT_EQ(names(), (Requests{"create_multipart_upload", "get_object", "upload_part",
                               "complete_multipart_upload"}));
  EXPECT_EQ(backend_->requests().back().detail, "1,");
  // Bytes 0 to 3 are the new ones and bytes 4 to 9 the stored ones, which is substr(4, 6).
  // Everything from byte 10 on is cut off.
  EXPECT_EQ(backend_->object("k")->data, "head" + pattern(16, 4).substr(4, 6));
  EXPECT_EQ(flushed->second, 10);
  EXPECT_EQ((*s->write_context->load_object_info())->size, 10);
}

TEST_F(StreamFlushTest, AFailedPartLetsEveryOtherPartFinishAndKeepsTheUploadOpen) {
  backend_->put("k", pattern(5 * kPart, 4));
  auto in = inputs(kPart, 5 * kPart);
  in.object_info = stored_info(*backend_->object("k"), "k");
  // One token for each of the five parts. With fewer, some parts could not start while the others
  // are held, and the wait for five held requests below would never succeed.
  in.part_acquirer = common::TokenAcquirer::create(5);
  auto s = stream(std::move(in));
  s->write_context->dirty = true;
  // Two parts fail with different errors, so the result shows which one the flush picks.
  backend_->set_fault([](const write_testing::WriteRequest& request)
                          -> std::optional<yorv_sdk::YorvError> {
    if (request.part_number == 3) return server_error(500, "InternalError", "three");
    if (request.part_number == 4) return server_error(503, "SlowDown", "four");
    return std::nullopt;
  });
  // Every part is on its way before any fails (a part that starts after a
  // failure is refused at the stream's gate, without a request).
  backend_->hold_operation("upload_part_copy");
  auto flushing = runtime_->spawn(s->do_async_flush());
  ASSERT_TRUE(eventually([&] { return backend_->held() == 5; }));
  // All five copies are let go together, so parts 3 and 4 may fail in either order. The error
  // reported must not depend on that.
  backend_->release_held();
  auto joined = flushing.join_blocking();
  ASSERT_TRUE(joined.has_value());
  auto flushed = std::move(*joined);
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().storage()->server()->ec, "three");  // the lowest failing part
  // One send for each part: the failed ones are not sent again by this flush, and their siblings
  // are not cut off.
  EXPECT_EQ(backend_->part_sends(), (std::map<std::int64_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 1},
                                                                 {5, 1}}));
  for (const auto& name : names()) EXPECT_NE(name, "complete_multipart_upload");
  const std::string upload_id = s->write_context->upload_id();
  EXPECT_FALSE(upload_id.empty());
  // The failed flush also closes the stream's gate: its status is now Aborted, although the upload
  // itself stays open.
  EXPECT_EQ(s->write_context->load_status()->kind(), WriteStreamStatus::Kind::Aborted);

  // The parts that went through are recorded under the open upload; the
  // failed ones are Invalid.
  std::vector<Kind> kinds;
  for (const auto& part : s->part_write_streams()) kinds.push_back(*status_kind(*part));
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Uploaded, Kind::Uploaded, Kind::Invalid,
                                      Kind::Invalid, Kind::Uploaded}));
  auto first = run(*runtime_, s->part_write_streams()[0]->get_uploaded_part());
  ASSERT_TRUE(first.has_value());
  // The recorded part carries the id of the upload it belongs to, which must be the one still
  // open.
  EXPECT_EQ(first->upload_id, upload_id);
}

TEST_F(StreamFlushTest, PartTasksRunNoMoreAtOnceThanTheStreamsBudgetAllows) {
  backend_->put("k", pattern(4 * kPart, 4));
  // Two permits for four parts, kept in a variable so that the test can watch the waiters and
  // count the tokens afterwards.
  auto budget = common::TokenAcquirer::create(2);
  auto in = inputs(kPart, 4 * kPart);
  in.object_info = stored_info(*backend_->object("k"), "k");
  in.part_acquirer = budget;
  auto s = stream(std::move(in));
  s->write_context->dirty = true;
  backend_->hold_operation("upload_part_copy");
  auto flushing = runtime_->spawn(s->do_async_flush());
  // Two parts run; the third waits for a permit before it is even spawned.
  ASSERT_TRUE(eventually(
      [&] { return backend_->held() == 2 && budget->waiting_acquisitions() == 1; }));
  backend_->release_held();
  auto flushed = flushing.join_blocking();
  // Two results are nested: the outer one says that the task was joined, the inner one that the
  // flush succeeded.
  ASSERT_TRUE(flushed.has_value() && flushed->has_value());
  // Every permit has to come back, or later flushes on the same budget would have fewer to work
  // with and in the end none.
  EXPECT_EQ(budget->available_tokens(), 2u);
}

// The close commits first and releases afterwards, so the object is complete before the local data
// goes. The stream ends up Invalid, while its parts are back to Clean with empty slots.
TEST_F(StreamFlushTest, CloseCommitsInvalidatesAndReleasesEveryPart) {
  auto s = stream(inputs(kPart, 0));
  write_at(s, 0, pattern(40));
  ASSERT_TRUE(run(*runtime_, s->async_close_and_invalid()).has_value());
  EXPECT_EQ(backend_->object("k")->data, pattern(40));
  const WriteContext& ctx = *s->write_context;
  EXPECT_FALSE(ctx.dirty.load());
  EXPECT_FALSE(ctx.yielding.load());
  EXPECT_EQ(*ctx.load_status(),
            WriteStreamStatus::invalid("invoke async_invalid due to context closed"));
  for (const auto& part : s->part_write_streams()) {
    EXPECT_EQ(status_kind(*part), Kind::Clean);
    EXPECT_EQ(with_slot(*part, [](const auto& slot) { return slot.has_value(); }), false);
  }
  // Closed: nothing is sent, the stream is invalidated and released all
  // the same.
  auto closed = stream(inputs(kPart, 0));
  write_at(closed, 0, "abc");
  closed->write_context->store_status(WriteStreamStatus::closed({"c", 1, {}}));
  // The bytes written above are still local and were never sent. An unchanged count shows that the
  // close of a Closed stream drops them without a commit.
  const std::size_t before = backend_->requests().size();
  ASSERT_TRUE(run(*runtime_, closed->async_close_and_invalid()).has_value());
  EXPECT_EQ(backend_->requests().size(), before);
  EXPECT_EQ(closed->write_context->load_status()->kind(), WriteStreamStatus::Kind::Invalid);
  EXPECT_EQ(with_slot(*closed->part_write_streams()[0],
                      [](const auto& slot) { return slot.has_value(); }),
            false);
}

// A close after a close that committed the stream is not a failure: it
// commits nothing again and says the stream is committed, whether it came
// after the first or waited for it.
TEST_F(StreamFlushTest, ASecondCloseOfACommittedStreamSucceedsWithoutRequests) {
  for (const bool concurrent : {false, true}) {
    SCOPED_TRACE(concurrent ? "concurrent" : "one after the other");
    backend_->erase("k");
    const std::size_t before = backend_->requests().size();
    auto s = stream(inputs(kPart, 0));
    // 50 bytes make four parts, so the commit is a multipart upload with a completion that can be
    // held back.
    write_at(s, 0, pattern(3 * kPart + 2, 6));
    // Empty until one of the two branches fills them, which lets the checks below serve both.
    std::optional<yorv_sdk::Result<void>> first;
    std::optional<yorv_sdk::Result<void>> second;
    if (concurrent) {
      // The first close holds the stream while its completion waits; the
      // second waits for the stream behind it.
      backend_->hold_operation("complete_multipart_upload");
      auto closing = runtime_->spawn(s->async_close_and_invalid());
      ASSERT_TRUE(eventually([&] { return backend_->held() == 1; }));
      auto waiting = runtime_->spawn(s->async_close_and_invalid());
      // The second close must already be queued on the operation lock when the first goes on.
      // Released earlier, it might start after the first had ended and repeat the sequential case.
      ASSERT_TRUE(eventually([&] { return s->write_context->operation_lock.waiter_count() == 1; }));
      backend_->release_held();
      auto joined_first = closing.join_blocking();
      auto joined_second = waiting.join_blocking();
      ASSERT_TRUE(joined_first.has_value() && joined_second.has_value());
      first.emplace(std::move(*joined_first));
      second.emplace(std::move(*joined_second));
    } else {
      first.emplace(run(*runtime_, s->async_close_and_invalid()));
      second.emplace(run(*runtime_, s->async_close_and_invalid()));
    }
    ASSERT_TRUE(first->has_value()) << first->error().to_string();
    EXPECT_TRUE(second->has_value()) << second->error().to_string();
    EXPECT_EQ(backend_->object("k")->data, pattern(3 * kPart + 2, 6));
    const Requests sent = names();
    // Counts from this round's first request on. One completion for two closes means that the
    // second did not commit again.
    EXPECT_EQ(std::count(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(),
                         "complete_multipart_upload"),
              1);
    EXPECT_EQ(backend_->open_uploads(), 0u);
  }
}

// A failed commit must not leave anything open at the service: the close reports the commit's
// error and aborts the upload itself, since the stream cannot be used again.
TEST_F(StreamFlushTest, ACloseWhoseCommitFailsReportsItAndAbortsTheUpload) {
  auto s = over_stored(3 * kPart);
  write_at(s, 0, "changed");
  // Only the completion is refused, so the parts go through and the upload is there to be aborted.
  backend_->set_fault([](const write_testing::WriteRequest& request)
                          -> std::optional<yorv_sdk::YorvError> {
    if (request.operation == "complete_multipart_upload") return server_error(500, "Boom", "");
    return std::nullopt;
  });
  platform::log::LogCapture capture("warn");
  auto closed = run(*runtime_, s->async_close_and_invalid());
  ASSERT_FALSE(closed.has_value());
  ASSERT_TRUE(closed.error().is_server_error());
  // The caller gets the service's own error with its status code, not the outcome of the abort
  // that followed.
  EXPECT_EQ(closed.error().server()->status_code, 500);
  int flush_lines = 0;
  for (const auto& message : capture.messages()) {
    if (message.starts_with("[random_read_write_stream] try to flush failed, bucket: b, key: k, "
                            "status_code: 500")) {
      ++flush_lines;
    }
  }
  EXPECT_EQ(flush_lines, 1);
  // The abort comes after the failed completion and is the last request sent.
  EXPECT_EQ(names().back(), "abort_multipart_upload");
  EXPECT_EQ(backend_->open_uploads(), 0u);
  EXPECT_TRUE(s->write_context->upload_id().empty());
  EXPECT_EQ(s->write_context->load_status()->kind(), WriteStreamStatus::Kind::Invalid);
  EXPECT_EQ(backend_->object("k")->data, pattern(3 * kPart, 4));  // unchanged

  // A stream that failed before its close is reported too, and its upload
  // aborted.
  backend_->set_fault({});
  // over_stored() puts the object again, so this half does not depend on what the first one left
  // behind.
  auto failed = over_stored(3 * kPart);
  ASSERT_TRUE(
      run(*runtime_, failed->write_context->create_multipart_upload(false, "")).has_value());
  // Set after the upload was created, so there is one to abort when the close finds the stream
  // already failed.
  failed->write_context->store_status(WriteStreamStatus::invalid("status_code: 412, earlier"));
  auto refused = run(*runtime_, failed->async_close_and_invalid());
  ASSERT_FALSE(refused.has_value());
  // The close passes on the recorded reason word for word, so the caller learns of the earlier
  // failure rather than of a refused close.
  EXPECT_EQ(refused.error().message(), "status_code: 412, earlier");
  EXPECT_EQ(backend_->open_uploads(), 0u);
}

}  // namespace
}  // namespace yorvnativeclient_core::random_write_testing::stream_flush_tests

// The copy job of one object over the in-memory backend: the road by size,
// what each request carries, the CRC-64 check, aborts before, during and
// after the upload's creation, failed parts and completions, the budgets
// of the part copies, and the result slot.
#include <gtest/gtest.h>

#include "support/copy_test_support.h"

namespace yorvnativeclient_core::testing {
namespace {

// Runs single copy jobs over a backend that records its calls, with a part size of 100 bytes so
// that a few hundred bytes make a multipart copy. start gives a running job and outcome waits for
// its result; in between, a test can hold a backend operation, wait until the job is parked in it,
// and abort the job or close the client at that exact point. The checks then look at the outcome,
// at the requests sent, and at whether an upload was left open.
constexpr std::int64_t kPart = 100;

class RenameHandlerTest : public CopyTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("b");
    client_->copy_part_size = kPart;
  }
};

TEST_F(RenameHandlerTest, ASourceOfAtMostOnePartIsOneCopyRequest) {
  struct Road {
    const char* label;
    std::int64_t stored;
    // A size told to the job in place of the stored one; absent, the job gets the real size.
    std::optional<std::int64_t> known_size;
    bool copy_metadata;
  };
  // The row of unknown size stores 5000 bytes, fifty parts' worth, and still expects one request:
  // without a size there is nothing to plan parts from.
  const Road roads[] = {
      {"empty", 0, std::nullopt, false},
      {"one full part", kPart, std::nullopt, false},
      {"size unknown", 5000, -1, false},
      {"with metadata", 40, std::nullopt, true},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.label);
    backend_->put("b", "src", road.stored);
    backend_->clear_calls();
    // The braces hold, in this order, whether the source's etag and CRC-64 are known, the size to
    // tell, and whether metadata is asked for.
    auto job = start("src", "dst", {true, road.known_size, road.copy_metadata});
    auto copied = outcome(*job);
    ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
    EXPECT_EQ(*copied, backend_->object("b", "dst").etag);
    const YorvObject source = backend_->object("b", "src");
    // The service copies the source's metadata with the object; the head
    // is needed only for what copy_metadata carries in the request.
    EXPECT_EQ(sorted_extras("copy_object"),
              std::vector<std::string>{"b/src|" + source.etag + "|COPY|"});
    EXPECT_EQ(count("head_object"), road.copy_metadata ? 1u : 0u);
    EXPECT_EQ(count("create_multipart_upload"), 0u);
    // The head of the source is not counted.
    EXPECT_EQ(job->request_count(), 1);
  }
}

TEST_F(RenameHandlerTest, ALargerSourceIsCopiedPartByPartAndCompletedInOrder) {
  for (bool copy_metadata : {false, true}) {
    for (bool known : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "metadata " << copy_metadata << ", known " << known);
      // 250 bytes: two full parts and one of 50 bytes.
      backend_->put("b", "src", 2 * kPart + 50);
      backend_->clear_calls();
      const YorvObject source = backend_->object("b", "src");
      auto job = start("src", "dst", {known, std::nullopt, copy_metadata});
      auto copied = outcome(*job);
      ASSERT_TRUE(copied.has_value()) << copied.error().to_string();
      EXPECT_EQ(*copied, backend_->object("b", "dst").etag);
      EXPECT_EQ(backend_->object("b", "dst").crc64, source.crc64);

      const auto creates = backend_->calls_of("create_multipart_upload");
      ASSERT_EQ(creates.size(), 1u);
      // The upload is created with the source's metadata either way, as the
      // single copy keeps it.
      EXPECT_EQ(creates[0].extra, "|meta");
      // The metadata for the creation comes from a head of the source, so one is sent in all four
      // combinations.
      EXPECT_EQ(count("head_object"), 1u);
      const auto completions = backend_->calls_of("complete_multipart_upload");
      ASSERT_EQ(completions.size(), 1u);
      // The recorded text is the upload id, a bar, and the part numbers in the order sent.
      const std::string upload = completions[0].extra.substr(0, completions[0].extra.find('|'));
      // Parts may finish in any order, but the completion has to name them in ascending order.
      EXPECT_EQ(completions[0].extra, upload + "|1,2,3,");
      // Inclusive ranges, the last one short; the copy-source condition only
      // when the etag is known.
      const std::string condition = known ? source.etag : "";
      EXPECT_EQ(sorted_extras("upload_part_copy"),
                (std::vector<std::string>{"1|bytes=0-99|b/src|" + condition + "|" + upload,
                                          "2|bytes=100-199|b/src|" + condition + "|" + upload,
                                          "3|bytes=200-249|b/src|" + condition + "|" + upload}));
      // One creation, three parts and one completion; the head is left out here too.
      EXPECT_EQ(job->request_count(), 5);
      // The job no longer holds an upload id after the completion, so nothing is left for a later
      // abort.
      EXPECT_EQ(*job->upload_id(), "");
      EXPECT_EQ(backend_->open_uploads(), 0u);
    }
  }
}

TEST_F(RenameHandlerTest, TheCompletedObjectIsCheckedAgainstTheKnownCrc64) {
  struct Check {
    const char* label;
    bool enable_crc;
    bool crc_known;
    std::optional<std::uint64_t> reported;  // absent: the assembled object's
    bool mismatch;
  };
  // A reported value of 0 is compared like any other and does not count as "no value". The check
  // is skipped just when the source's CRC-64 is unknown or checks are turned off; the same wrong
  // value then passes.
  const Check checks[] = {
      {"matching", true, true, std::nullopt, false},
      {"another value", true, true, 123456789, true},
      {"none reported", true, true, 0, true},
      {"unknown source CRC-64", true, false, 123456789, false},
      {"checks off", false, true, 123456789, false},
  };
  for (const Check& check : checks) {
    SCOPED_TRACE(check.label);
    client_->enable_crc = check.enable_crc;
    backend_->completion_crc64 = check.reported;
    backend_->put("b", "src", 3 * kPart);
    // Removed so that the object found below is surely the one this row completed.
    backend_->remove("b", "dst");
    const YorvObject source = backend_->object("b", "src");
    auto job = start("src", "dst", {check.crc_known});
    auto copied = outcome(*job);
    EXPECT_TRUE(backend_->has("b", "dst"));  // completed either way
    if (!check.mismatch) {
      EXPECT_TRUE(copied.has_value()) << copied.error().to_string();
      continue;
    }
    ASSERT_FALSE(copied.has_value());
    EXPECT_TRUE(copied.error().is_client_error());
    // Calls of earlier rows are still on record, so the last completion is the one of this row.
    const std::string upload = backend_->calls_of("complete_multipart_upload").back().extra;
    EXPECT_EQ(copied.error().message(),
              "[rename_handler] mismatched crc64, expected " + std::to_string(source.crc64) +
                  ", actual " + std::to_string(*check.reported) +
                  ", bucket b with key dst, upload id " + upload.substr(0, upload.find('|')));
    // The upload was completed: nothing is left to abort.
    EXPECT_EQ(count("abort_multipart_upload"), 0u);
  }
}

TEST_F(RenameHandlerTest, AnAbortBeforeTheUploadExistsMakesNone) {
  backend_->put("b", "src", 3 * kPart);
  // The head goes out before the upload is created, so holding it stops the job at a point where
  // no upload exists.
  backend_->hold_operation("head_object");
  auto job = start("src", "dst", {true, std::nullopt, true});
  ASSERT_TRUE(eventually([&] { return backend_->waiting("head_object") == 1; }));
  abort(*job);
  EXPECT_TRUE(job->is_aborted());
  // The abort does not cut the held head short. The job goes on once it is released, finds itself
  // aborted and stops before the creation.
  backend_->release_operation("head_object");
  auto copied = outcome(*job);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), rename_handler::kCopyAborted);
  EXPECT_EQ(count("create_multipart_upload"), 0u);
  EXPECT_EQ(count("abort_multipart_upload"), 0u);
}

TEST_F(RenameHandlerTest, AnAbortWhileTheUploadIsCreatedAbortsItOnceItExists) {
  backend_->put("b", "src", 3 * kPart);
  backend_->hold_operation("create_multipart_upload");
  auto job = start("src", "dst");
  ASSERT_TRUE(eventually([&] { return backend_->waiting("create_multipart_upload") == 1; }));
  abort(*job);
  // No upload yet, so nothing to abort now.
  EXPECT_EQ(count("abort_multipart_upload"), 0u);
  backend_->release_operation("create_multipart_upload");
  auto copied = outcome(*job);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), rename_handler::kCopyAborted);
  // The job itself has to send this abort: the caller's came when there was no upload id to name.
  // Without it the new upload would stay open.
  EXPECT_EQ(count("abort_multipart_upload"), 1u);
  EXPECT_EQ(count("upload_part_copy"), 0u);
  EXPECT_EQ(backend_->open_uploads(), 0u);
  EXPECT_EQ(*job->upload_id(), "");
}

TEST_F(RenameHandlerTest, AnAbortWhilePartsAreCopiedAbortsTheUploadOnceAndSpawnsNoMore) {
  // Two of the five parts are in flight, and the other three have not been started when the abort
  // comes.
  client_->max_upload_part_copy_tasks = 2;
  backend_->put("b", "src", 5 * kPart);
  backend_->hold_operation("upload_part_copy");
  auto job = start("src", "dst");
  ASSERT_TRUE(eventually([&] { return backend_->waiting("upload_part_copy") == 2; }));
  abort(*job);
  abort(*job);  // the second sends nothing
  // Counted while the parts are still held, so the abort does not wait for them.
  EXPECT_EQ(count("abort_multipart_upload"), 1u);
  EXPECT_EQ(backend_->open_uploads(), 0u);
  backend_->release_operation("upload_part_copy");
  auto copied = outcome(*job);
  // The two parts in flight find their upload gone.
  ASSERT_FALSE(copied.has_value());
  // The first error stored is the outcome, here the one of a part and not the text of an aborted
  // job.
  EXPECT_EQ(copied.error().server()->code, "NoSuchUpload");
  // Still the two parts from before the abort; the remaining three were never sent.
  EXPECT_EQ(count("upload_part_copy"), 2u);
  EXPECT_EQ(count("abort_multipart_upload"), 1u);
  EXPECT_EQ(count("complete_multipart_upload"), 0u);
}

// A job still copying parts when its client closes: its next parts are
// refused, and its upload must still be aborted, not left open.
TEST_F(RenameHandlerTest, AJobCutShortByTheClientsCloseAbortsItsUpload) {
  // With one part at a time, two parts are still to come when the client closes, and those are the
  // ones refused.
  client_->max_upload_part_copy_tasks = 1;
  backend_->put("b", "src", 3 * kPart);
  backend_->hold_operation("upload_part_copy");
  auto job = start("src", "dst");
  ASSERT_TRUE(eventually([&] { return backend_->waiting("upload_part_copy") == 1; }));
  // Returns while the part is still held, so the job lives on after the close.
  ASSERT_TRUE(client_->close(false).has_value());
  backend_->release_operation("upload_part_copy");
  auto copied = outcome(*job);
  ASSERT_FALSE(copied.has_value());
  // The abort still reaches the backend although the client is closed by then.
  EXPECT_EQ(count("abort_multipart_upload"), 1u);
  EXPECT_EQ(backend_->open_uploads(), 0u);
  EXPECT_EQ(count("complete_multipart_upload"), 0u);
}

TEST_F(RenameHandlerTest, AnAbortAfterTheCopySendsNothingAndKeepsTheOutcome) {
  // One size for each road: a single request, and three parts with an upload.
  for (std::int64_t size : {kPart, 3 * kPart}) {
    SCOPED_TRACE(size);
    backend_->put("b", "src", size);
    backend_->clear_calls();
    auto job = start("src", "dst");
    ASSERT_TRUE(outcome(*job).has_value());
    abort(*job);
    EXPECT_EQ(count("abort_multipart_upload"), 0u);
    // Asked a second time, after the abort, the job still gives the result it stored.
    EXPECT_TRUE(outcome(*job).has_value());
  }
}

TEST_F(RenameHandlerTest, AFailedPartIsTheOutcomeAndItsUploadIsAborted) {
  client_->max_upload_part_copy_tasks = 1;  // one part after the other
  backend_->put("b", "src", 3 * kPart);
  // The first part succeeds, the second fails and the third is not sent. Running them one by one
  // is what makes these counts exact.
  backend_->fail_call("upload_part_copy", 2, scripted_server_error(500, "InternalError"));
  auto job = start("src", "dst");
  auto copied = outcome(*job);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().server()->status_code, 500);
  EXPECT_EQ(count("abort_multipart_upload"), 1u);
  EXPECT_EQ(count("complete_multipart_upload"), 0u);
  // No part is copied once the job is aborted.
  EXPECT_EQ(count("upload_part_copy"), 2u);
  EXPECT_EQ(backend_->open_uploads(), 0u);
  EXPECT_FALSE(backend_->has("b", "dst"));
}

TEST_F(RenameHandlerTest, AFailedCompletionIsTheOutcomeAndItsUploadIsAborted) {
  backend_->put("b", "src", 3 * kPart);
  // The job does not try the completion again; the request count below has room for one.
  backend_->fail("complete_multipart_upload", scripted_server_error(503, "SlowDown"));
  auto job = start("src", "dst");
  auto copied = outcome(*job);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().server()->status_code, 503);
  // A refused completion leaves the upload open, so the job has to abort it.
  EXPECT_EQ(count("abort_multipart_upload"), 1u);
  EXPECT_EQ(backend_->open_uploads(), 0u);
  EXPECT_EQ(job->request_count(), 6);  // create, 3 parts, completion, abort
}

TEST_F(RenameHandlerTest, ASourceTooLargeToCopyIsRefusedWithoutARequest) {
  // The stored object has one byte. The size that matters is the one told to the job, which
  // refuses it without asking the backend.
  backend_->put("b", "src", 1);
  backend_->clear_calls();
  client_->copy_part_size = 0;  // the default part size
  // The largest copy has 10000 parts of the largest size; one byte more would need a part above
  // that size, so no plan exists.
  auto job = start("src", "dst", {true, 10000 * rename_handler::kMaxCopyPartSize + 1});
  auto copied = outcome(*job);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), "The source key [src] in bucket [b] is too large");
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(RenameHandlerTest, EveryWaiterGetsTheOneOutcome) {
  backend_->put("b", "src", 10);
  backend_->hold_operation("copy_object");
  auto job = start("src", "dst");
  std::vector<platform::JoinHandle<yorv_sdk::Result<std::string>>> waiters;
  for (int i = 0; i < 3; ++i) waiters.push_back(runtime_->spawn(job->get_result()));
  // The release waits until all three are parked, so that they are woken by the outcome and do not
  // just find it ready.
  ASSERT_TRUE(eventually([&] { return job->result_waiters() == 3; }));
  backend_->release_operation("copy_object");
  const std::string etag = backend_->object("b", "src").etag;
  for (auto& waiter : waiters) {
    auto outcome_of_waiter = waiter.join_blocking();
    ASSERT_TRUE(outcome_of_waiter.has_value());
    ASSERT_TRUE(outcome_of_waiter->has_value());
    EXPECT_EQ(**outcome_of_waiter, etag);
  }
  // A caller that comes after the end gets the same outcome as well.
  EXPECT_EQ(outcome(*job), yorv_sdk::Result<std::string>(etag));
}

TEST_F(RenameHandlerTest, AJobWhoseTaskDiesStillHasAnOutcome) {
  backend_->put("b", "src", 10);
  // The exception ends the task before it has stored a result. If nothing were stored in its
  // place, those waiting for the outcome would wait without end.
  backend_->throw_in("copy_object");
  auto job = start("src", "dst");
  auto copied = outcome(*job);
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().message(), rename_handler::kEndedWithoutResult);
}

TEST_F(RenameHandlerTest, AnEmptyEtagOfACopyIsASuccess) {
  backend_->put("b", "src", 10);
  // The result slot must tell an empty text from a missing result.
  backend_->copy_answers_empty_etag = true;
  auto job = start("src", "dst");
  EXPECT_EQ(outcome(*job), yorv_sdk::Result<std::string>(""));
}

TEST_F(RenameHandlerTest, PartCopiesRunWithinTheJobBudgetOrTheSharedOne) {
  struct Budget {
    const char* label;
    // Values below 1 do not mean "no parts" but fall back to three at a time.
    std::int64_t job_tasks;
    std::size_t shared_tokens;  // 0: the client has no shared budget
    int at_once;
  };
  // The two budgets add up: one permit of the job and one shared permit let two parts run at once.
  const Budget budgets[] = {
      {"job budget of 2", 2, 0, 2},
      {"job budget below 1 means 3", 0, 0, 3},
      {"one of each", 1, 1, 2},
  };
  for (const Budget& budget : budgets) {
    SCOPED_TRACE(budget.label);
    client_->max_upload_part_copy_tasks = budget.job_tasks;
    client_->shared_upload_part_copy_semaphore =
        budget.shared_tokens > 0 ? common::TokenAcquirer::create(budget.shared_tokens) : nullptr;
    // Six parts are more than any of the budgets allows at once, so the limit is really reached.
    backend_->put("b", "src", 6 * kPart);
    backend_->clear_calls();
    backend_->hold_operation("upload_part_copy");
    auto job = start("src", "dst");
    ASSERT_TRUE(eventually([&] { return backend_->waiting("upload_part_copy") == budget.at_once; }));
    // Every permit is held by a part waiting there: no other part started.
    EXPECT_EQ(count("upload_part_copy"), static_cast<std::size_t>(budget.at_once));
    backend_->release_operation("upload_part_copy");
    ASSERT_TRUE(outcome(*job).has_value());
    // The waiting parts get their turn as permits come back, so none is left out.
    EXPECT_EQ(count("upload_part_copy"), 6u);
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::testing

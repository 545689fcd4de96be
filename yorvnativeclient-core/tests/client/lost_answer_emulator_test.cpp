// Calls whose request must not reach storage twice, against the emulator
// when their answer is lost after the work was done (the connection closed
// instead of the answer, or an error answered after the commit): the call
// looks at storage and succeeds without sending its request again. When
// the request was refused before it did anything the call sends it again;
// when storage cannot tell, the call fails saying the outcome is unknown.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drell_sdk/error/error.h"
#include "support/yorv_client_emulator_test_support.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/write/write_stream.h"

namespace yorvnativeclient_core::yorv_client::emulator_testing {
namespace {

using O = std::optional<std::string>;

// One call of the table: what it needs first, the call, the request it
// sends, and whether storage shows it done.
struct LostCall {
  const char* label;
  std::string operation;
  std::function<bool()> prepare;
  std::function<std::optional<yorv_sdk::YorvError>()> call;
  std::function<bool()> done;
  // The request that tells the outcome: a fault on it leaves it unknown.
  std::string lookup;
  // Lookups the call makes before its request (an append heads its object).
  int lookups_before = 0;
};

yorv_sdk::YorvError answered(std::int64_t status) {
  yorv_sdk::YorvServerError error;
  error.status_code = status;
  return yorv_sdk::YorvError(std::move(error));
}

yorv_sdk::YorvError failed_with(std::optional<yorv_sdk::GenericError> cause) {
  return yorv_sdk::YorvError(yorv_sdk::YorvClientError{"failed", std::move(cause), ""});
}

// A connect failure of a call none of whose attempts sent anything.
yorv_sdk::GenericError nothing_sent_cause() {
  yorv_sdk::GenericError cause = yorv_sdk::GenericError::http_request("refused");
  cause.nothing_sent = true;
  return cause;
}

// Which failures leave the work possibly done, and so call for a look.
TEST(MayHaveTakenEffect, ServerAnswersAndTransportFailures) {
  const struct {
    const char* label;
    yorv_sdk::YorvError error;
    bool may_have;
  } rows[] = {
      {"500", answered(500), true},
      {"502", answered(502), true},
      {"504", answered(504), true},
      {"501 does not carry such requests out", answered(501), false},
      {"503 did nothing", answered(503), false},
      {"429 did nothing", answered(429), false},
      {"404", answered(404), false},
      {"409", answered(409), false},
      {"connection lost", failed_with(yorv_sdk::GenericError::http_request("reset")), true},
      {"no attempt sent a byte", failed_with(nothing_sent_cause()), false},
      {"read failed", failed_with(yorv_sdk::GenericError::io("eof")), true},
      {"bad answer", failed_with(yorv_sdk::GenericError::json("bad")), false},
      {"refused before sending", failed_with(std::nullopt), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(may_have_taken_effect(row.error), row.may_have) << row.label;
  }
}

// An upload answered with a CRC-64 other than its bytes', in each SDK's
// words as the core carries them: a failure that may hide a done call.
TEST(AnswerCrc64Differs, InEachSdksWords) {
  using Drell = drell_sdk::error::Error;
  const struct {
    const char* label;
    yorv_sdk::YorvError error;
    bool differs;
  } rows[] = {
      {"public and in-house", yorv_sdk::YorvError::client_error("expect crc64 1, actual crc64 2"),
       true},
      {"a Drell put",
       common::trans_drell_error(Drell::client("CRC64 checksum mismatch: expected 2, got 1")),
       true},
      {"a Drell part",
       common::trans_drell_error(
           Drell::client("CRC64 checksum mismatch for part 3: expected 2, got 1")),
       true},
      {"another client error", common::trans_drell_error(Drell::client("empty namespace")), false},
      {"a server error", answered(500), false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(answer_crc64_differs(row.error), row.differs) << row.label;
  }
}

class LostAnswerTest : public CoreClientEmulatorTest {
 protected:
  std::size_t sent(std::string_view operation) {
    std::size_t found = 0;
    for (const auto& request : logged_requests()) found += request.operation == operation ? 1 : 0;
    return found;
  }

  bool bucket_exists(const std::string& bucket) {
    return client_->head_bucket(bucket).has_value();
  }

  bool holds(const std::string& key, const std::string& data) {
    auto stored = emulator_->get_object(kFlat, key);
    return stored && *stored == data;
  }

  // An appendable object holding `data`; remembered for write().
  bool appendable(const std::string& key, const std::string& data) {
    auto first = call(client_->async_append_object_from_buffer(
        kFlat, key, chunks_of({data}), static_cast<std::int64_t>(data.size()), 0, 0,
        WriteParameters{}));
    auto head = call(client_->async_head_object(kFlat, key, std::nullopt, std::nullopt));
    if (!first || !head) return false;
    appendable_ = write_stream::EtagSize{head->first.etag, head->first.size, head->first.crc64};
    return true;
  }

  // A write stream of `data` to `key` with 1 MiB parts, closed; with
  // `append`, appended to the object appendable() made.
  std::optional<yorv_sdk::YorvError> write(const std::string& key, const std::string& data,
                                           bool append) {
    WriteParameters parameters;
    parameters.write_part_size = kMiB;
    auto stream = append ? client_->append_object(kFlat, key, parameters, appendable_,
                                                  std::nullopt)
                         : client_->put_object(kFlat, key, parameters, std::nullopt);
    if (!stream) return stream.error();
    for (std::size_t at = 0; at < data.size(); at += 700000) {
      auto written = (*stream)->write(std::string_view(data).substr(at, 700000));
      if (!written) return written.error();
    }
    auto closed = (*stream)->close();
    if (!closed) return closed.error();
    return std::nullopt;
  }

  std::vector<LostCall> calls() {
    const std::string small = pattern(5000, 1);
    const std::string large = pattern(2 * kMiB + 3, 2);
    WriteParameters forbid;
    forbid.forbid_overwrite = true;
    return {
        {"create bucket", "CreateBucket", [] { return true; },
         [this] { return error_of(client_->create_bucket("made-once", "")); },
         [this] { return bucket_exists("made-once"); }, "HeadBucket"},
        {"delete bucket", "DeleteBucket",
         [this] { return client_->create_bucket("gone-once", "").has_value(); },
         [this] { return error_of(client_->delete_bucket("gone-once")); },
         [this] { return !bucket_exists("gone-once"); }, "HeadBucket"},
        {"put that forbids overwriting", "PutObject", [] { return true; },
         [this, small, forbid] {
           return error_of(client_->put_object_from_buffer(kFlat, "fo.bin", chunks_of({small}),
                                                           5000, forbid, std::nullopt));
         },
         [this, small] { return holds("fo.bin", small); }, "HeadObject"},
        {"rename", "RenameObject", [this, small] { return emulator_->put_object(kFlat, "src", small); },
         [this] {
           return error_of(client_->rename(kFlat, "dst", "src", false, false, std::nullopt, false,
                                           false, std::nullopt, std::nullopt));
         },
         [this, small] { return holds("dst", small) && !emulator_->get_object(kFlat, "src"); },
         "HeadObject"},
        {"append", "AppendObject", [this] { return appendable("log", "start"); },
         [this, small] { return write("log", small, true); },
         [this, small] { return holds("log", "start" + small); }, "HeadObject", 1},
        {"multipart completion", "CompleteMultipartUpload", [] { return true; },
         [this, large] { return write("big", large, false); },
         [this, large] { return holds("big", large); }, "HeadObject"},
    };
  }

  write_stream::EtagSize appendable_;
};

TEST_F(LostAnswerTest, ALostAnswerIsLookedUpAndTheRequestNotSentAgain) {
  for (const char* fault : {R"("drop_answer": true)", R"("status": 502, "after_commit": true)"}) {
    for (const LostCall& c : calls()) {
      SCOPED_TRACE(std::string(c.label) + ", " + fault);
      ASSERT_TRUE(emulator_->reset());
      ASSERT_TRUE(c.prepare());
      clear_log();
      ASSERT_TRUE(emulator_->inject(R"({"operation": ")" + c.operation + R"(", )" + fault + "}"));
      const std::optional<yorv_sdk::YorvError> error = c.call();
      EXPECT_FALSE(error.has_value()) << error->to_string();
      EXPECT_TRUE(c.done());
      EXPECT_EQ(sent(c.operation), 1u);
      EXPECT_GE(sent(c.lookup), 1u);
    }
  }
}

// A 500 said before the work was done: storage shows none of it, so the
// request goes out again and the call succeeds.
TEST_F(LostAnswerTest, ARequestThatDidNothingIsSentAgain) {
  for (const LostCall& c : calls()) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(emulator_->reset());
    ASSERT_TRUE(c.prepare());
    clear_log();
    ASSERT_TRUE(emulator_->inject(R"({"operation": ")" + c.operation + R"(", "status": 500})"));
    const std::optional<yorv_sdk::YorvError> error = c.call();
    EXPECT_FALSE(error.has_value()) << error->to_string();
    EXPECT_TRUE(c.done());
    EXPECT_EQ(sent(c.operation), 2u);
  }
}

// A rename whose request failed while the source is still there has not
// ended, even when the destination holds the same bytes (a copy from
// before, or the copy of a backend that renames by copy and delete): it is
// sent again and ends.
TEST_F(LostAnswerTest, ARenameWhoseSourceIsStillThereIsSentAgain) {
  const std::string data = pattern(3000, 8);
  for (const char* fault : {R"("status": 500)", R"("status": 504)"}) {
    SCOPED_TRACE(fault);
    ASSERT_TRUE(emulator_->reset());
    ASSERT_TRUE(emulator_->put_object(kFlat, "src", data));
    ASSERT_TRUE(emulator_->put_object(kFlat, "dst", data));
    clear_log();
    ASSERT_TRUE(emulator_->inject(std::string(R"({"operation": "RenameObject", )") + fault + "}"));
    const std::optional<yorv_sdk::YorvError> error = error_of(client_->rename(
        kFlat, "dst", "src", false, false, std::nullopt, false, false, std::nullopt,
        std::nullopt));
    EXPECT_FALSE(error.has_value()) << error->to_string();
    EXPECT_TRUE(holds("dst", data));
    EXPECT_FALSE(emulator_->get_object(kFlat, "src"));
    EXPECT_EQ(sent("RenameObject"), 2u);
  }
}

// A put the SDK repeats: its first attempt wrote the object and lost its
// answer, and every repeat was turned away with a 503. The last answer says
// nothing was done, yet storage holds the put's bytes: the object is looked
// at, and only a put that wrote nothing reports the 503.
TEST_F(LostAnswerTest, ARepeatedPutTurnedAwayAfterItsWorkWasDoneSucceeds) {
  const std::string data = pattern(4000, 6);
  for (const bool first_committed : {true, false}) {
    SCOPED_TRACE(first_committed ? "first attempt committed" : "nothing committed");
    ASSERT_TRUE(emulator_->reset());
    clear_log();
    if (first_committed) {
      ASSERT_TRUE(emulator_->inject(R"({"operation": "PutObject", "status": 502, )"
                                    R"("after_commit": true})"));
    }
    ASSERT_TRUE(emulator_->inject(R"({"operation": "PutObject", "status": 503, "times": null})"));
    const std::optional<yorv_sdk::YorvError> error = error_of(client_->put_object_from_buffer(
        kFlat, "repeated.bin", chunks_of({data}), static_cast<std::int64_t>(data.size()),
        WriteParameters{}, std::nullopt));
    EXPECT_EQ(sent("HeadObject"), 1u);
    if (first_committed) {
      EXPECT_FALSE(error.has_value()) << error->to_string();
      EXPECT_TRUE(holds("repeated.bin", data));
    } else {
      ASSERT_TRUE(error.has_value() && error->is_server_error());
      EXPECT_EQ(error->server()->status_code, 503);
      EXPECT_FALSE(emulator_->get_object(kFlat, "repeated.bin"));
    }
    EXPECT_GT(sent("PutObject"), 1u);
  }
}

// The lookup fails: nothing can tell, and the error says so and why.
TEST_F(LostAnswerTest, AnOutcomeNothingCanTellIsReportedAsUnknown) {
  for (const LostCall& c : calls()) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(emulator_->reset());
    ASSERT_TRUE(c.prepare());
    clear_log();
    ASSERT_TRUE(emulator_->inject(R"({"operation": ")" + c.operation + R"(", "drop_answer": true})"));
    ASSERT_TRUE(emulator_->inject(R"({"operation": ")" + c.lookup +
                                  R"(", "status": 403, "times": null, "skip": )" +
                                  std::to_string(c.lookups_before) + "}"));
    const std::optional<yorv_sdk::YorvError> error = c.call();
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->message().find(": outcome unknown, "), std::string::npos) << error->message();
    EXPECT_NE(error->message().find("the answer was lost: "), std::string::npos)
        << error->message();
    EXPECT_EQ(sent(c.operation), 1u);
  }
}

// A put that forbids overwriting met a 500, and the key holds other bytes:
// the put did not write them, and sent again it is refused, as it must be.
TEST_F(LostAnswerTest, APutThatForbidsOverwritingStaysRefusedWhenTheKeyIsTaken) {
  ASSERT_TRUE(emulator_->put_object(kFlat, "taken", "other"));
  clear_log();
  ASSERT_TRUE(emulator_->inject(R"({"operation": "PutObject", "status": 500})"));
  WriteParameters forbid;
  forbid.forbid_overwrite = true;
  const std::optional<yorv_sdk::YorvError> error = error_of(client_->put_object_from_buffer(
      kFlat, "taken", chunks_of({"mine"}), 4, forbid, std::nullopt));
  ASSERT_TRUE(error.has_value());
  ASSERT_TRUE(error->is_server_error()) << error->to_string();
  EXPECT_EQ(error->server()->status_code, 409);
  EXPECT_EQ(sent("PutObject"), 2u);
  EXPECT_TRUE(holds("taken", "other"));
}

// A delete the SDK repeated until its last attempt failed: when an earlier
// attempt may have done the work, the object tells. Gone, the delete
// succeeded; still there, the failure stands; not to be looked up, the
// outcome is unknown. A delete whose failures never followed the work
// looks at nothing.
TEST_F(LostAnswerTest, ADeleteWhoseLastAttemptFailedIsSettledByTheObject) {
  const std::int64_t attempts = client_->max_retry_count + 1;
  const std::string retries = std::to_string(attempts - 1);
  const struct {
    const char* label;
    std::vector<std::string> faults;
    bool succeeds;
    bool gone;
    std::size_t heads;
  } rows[] = {
      {"done by the first attempt",
       {R"({"operation": "DeleteObject", "after_commit": true, "status": 500})",
        R"({"operation": "DeleteObject", "status": 502, "times": )" + retries + "}"},
       true, true, 1},
      {"done by the first, the last turned away",
       {R"({"operation": "DeleteObject", "after_commit": true, "status": 504})",
        R"({"operation": "DeleteObject", "status": 503, "times": )" + retries + "}"},
       true, true, 1},
      {"never done",
       {R"({"operation": "DeleteObject", "status": 500, "times": )" +
        std::to_string(attempts) + "}"},
       false, false, 1},
      {"done, but the object cannot be looked at",
       {R"({"operation": "DeleteObject", "after_commit": true, "status": 500})",
        R"({"operation": "DeleteObject", "status": 502, "times": )" + retries + "}",
        R"({"operation": "HeadObject", "status": 500, "times": 10})"},
       false, true, 0},
      {"refused", {R"({"operation": "DeleteObject", "status": 403})"}, false, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ASSERT_TRUE(emulator_->put_object(kFlat, "doomed", "bytes"));
    clear_log();
    for (const std::string& fault : row.faults) ASSERT_TRUE(emulator_->inject(fault));
    auto deleted = call(client_->async_delete_object(kFlat, "doomed", std::nullopt,
                                                     std::nullopt, false));
    EXPECT_EQ(deleted.has_value(), row.succeeds)
        << (deleted ? std::string() : deleted.error().to_string());
    EXPECT_EQ(!emulator_->get_object(kFlat, "doomed").has_value(), row.gone);
    if (std::string(row.label).find("looked at") != std::string::npos) {
      ASSERT_FALSE(deleted.has_value());
      EXPECT_NE(deleted.error().message().find("outcome unknown"), std::string::npos)
          << deleted.error().to_string();
    } else {
      EXPECT_EQ(sent("HeadObject"), row.heads);
    }
    emulator_->clear_faults();
  }
}

// A creation answered 500 that finds the bucket there with the other
// namespace did not make it: any type but "hns" asks for a flat bucket.
// Sent again, it hears that the bucket exists.
TEST_F(LostAnswerTest, ABucketOfTheOtherNamespaceWasNotMadeByTheCreation) {
  const struct {
    const char* bucket;
    const char* existing;
    const char* asked;
  } rows[] = {{"taken-tree-1", "hns", "fns"},
              {"taken-tree-2", "hns", ""},
              {"taken-tree-3", "hns", "HNS"},
              {"taken-flat-1", "fns", "hns"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.existing) + " asked as \"" + row.asked + "\"");
    ASSERT_TRUE(client_->create_bucket(row.bucket, row.existing).has_value());
    clear_log();
    ASSERT_TRUE(emulator_->inject(R"({"operation": "CreateBucket", "status": 500})"));
    const std::optional<yorv_sdk::YorvError> error =
        error_of(client_->create_bucket(row.bucket, row.asked));
    ASSERT_TRUE(error.has_value());
    ASSERT_TRUE(error->is_server_error()) << error->to_string();
    EXPECT_EQ(error->server()->status_code, 409);
    EXPECT_EQ(sent("CreateBucket"), 2u);
    auto head = client_->head_bucket(row.bucket);
    ASSERT_TRUE(head.has_value());
    EXPECT_EQ(head->first.bucket_type, row.existing);
    emulator_->clear_faults();
  }
}

// An upload whose creation lost its answer is created again: the first one
// is never completed, so the object is written once.
TEST_F(LostAnswerTest, AnUploadWhoseCreationLostItsAnswerIsCreatedAgain) {
  const std::string data = pattern(2 * kMiB + 7, 5);
  for (const char* fault : {R"("drop_answer": true)", R"("status": 500)"}) {
    SCOPED_TRACE(fault);
    clear_log();
    ASSERT_TRUE(emulator_->inject(std::string(R"({"operation": "CreateMultipartUpload", )") +
                                  fault + "}"));
    const std::optional<yorv_sdk::YorvError> error = write("created", data, false);
    EXPECT_FALSE(error.has_value()) << error->to_string();
    EXPECT_TRUE(holds("created", data));
    EXPECT_EQ(sent("CreateMultipartUpload"), 2u);
    EXPECT_EQ(sent("CompleteMultipartUpload"), 1u);
  }
}

// A put answered with a CRC-64 other than its bytes': the object holds the
// bytes sent, so the answer was wrong, not the write.
TEST_F(LostAnswerTest, AWrongChecksumInAnAnswerIsCheckedAgainstTheObject) {
  const std::string data = pattern(3000, 3);
  ASSERT_TRUE(emulator_->inject(
      R"({"operation": "PutObject", "set_headers": {"x-yorv-hash-crc64ecma": "12345"}})"));
  const std::optional<yorv_sdk::YorvError> error = write("checked", data, false);
  EXPECT_FALSE(error.has_value()) << error->to_string();
  EXPECT_TRUE(holds("checked", data));
}

// A put that forbids overwriting, answered with a CRC-64 other than its
// bytes' (storage took it), whose looks at the object are all answered
// wrong as well: the object seems to hold other bytes, but the put cannot
// have been refused, so the outcome is unknown (it was done), never a plain
// failure.
TEST_F(LostAnswerTest, APutThatForbidsOverwritingAndWasAnsweredAsTakenIsNeverReportedRefused) {
  const std::string data = pattern(3000, 4);
  const char* wrong_crc = R"("set_headers": {"x-yorv-hash-crc64ecma": "12345"})";
  ASSERT_TRUE(emulator_->inject(std::string(R"({"operation": "PutObject", )") + wrong_crc + "}"));
  ASSERT_TRUE(emulator_->inject(std::string(R"({"operation": "HeadObject", "times": null, )") +
                                wrong_crc + "}"));
  WriteParameters forbid;
  forbid.forbid_overwrite = true;
  const std::optional<yorv_sdk::YorvError> error = error_of(client_->put_object_from_buffer(
      kFlat, "answered.bin", chunks_of({data}), static_cast<std::int64_t>(data.size()), forbid,
      std::nullopt));
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->message().find(": outcome unknown, "), std::string::npos) << error->message();
  EXPECT_TRUE(holds("answered.bin", data));
  EXPECT_EQ(sent("PutObject"), 1u);
}

// A put that forbids overwriting lost its answer after storage took it, and
// the first look at the object is answered with another CRC-64: the next
// look shows the put's bytes, so the put succeeds instead of being sent
// again and refused because its own object now takes the key.
TEST_F(LostAnswerTest, ALookAnsweredWithAnotherChecksumIsMadeAgainBeforeOtherBytesAreBelieved) {
  const std::string data = pattern(3000, 9);
  ASSERT_TRUE(emulator_->inject(R"({"operation": "PutObject", "drop_answer": true})"));
  ASSERT_TRUE(emulator_->inject(
      R"({"operation": "HeadObject", "set_headers": {"x-yorv-hash-crc64ecma": "12345"}})"));
  WriteParameters forbid;
  forbid.forbid_overwrite = true;
  const std::optional<yorv_sdk::YorvError> error = error_of(client_->put_object_from_buffer(
      kFlat, "looked.bin", chunks_of({data}), static_cast<std::int64_t>(data.size()), forbid,
      std::nullopt));
  EXPECT_FALSE(error.has_value()) << error->to_string();
  EXPECT_TRUE(holds("looked.bin", data));
  EXPECT_EQ(sent("PutObject"), 1u);
  EXPECT_EQ(sent("HeadObject"), 2u);
}

// A completion answered with a CRC-64 other than its parts', whose first
// look at the object is answered wrong as well: the next look shows the
// object holds these bytes, so the stream is closed, not failed.
TEST_F(LostAnswerTest, ACompletionAnsweredWithAWrongChecksumLooksAgainWhenTheLookIsInDoubt) {
  const std::string data = pattern(2 * kMiB + 9, 6);
  ASSERT_TRUE(emulator_->inject(
      R"({"operation": "CompleteMultipartUpload", "set_headers": {"x-yorv-hash-crc64ecma": "12345"}})"));
  ASSERT_TRUE(emulator_->inject(
      R"({"operation": "HeadObject", "set_headers": {"x-yorv-hash-crc64ecma": "67890"}})"));
  const std::optional<yorv_sdk::YorvError> error = write("doubted", data, false);
  EXPECT_FALSE(error.has_value()) << error->to_string();
  EXPECT_TRUE(holds("doubted", data));
  EXPECT_EQ(sent("CompleteMultipartUpload"), 1u);
  EXPECT_EQ(sent("HeadObject"), 2u);
}

// Two answers that agree on other bytes (the completion's and the look's)
// settle it: the stream fails with the mismatch after one look.
TEST_F(LostAnswerTest, ACompletionWhoseLookAgreesWithItsWrongChecksumFails) {
  const std::string data = pattern(2 * kMiB + 11, 7);
  const char* wrong_crc = R"("set_headers": {"x-yorv-hash-crc64ecma": "12345"})";
  ASSERT_TRUE(emulator_->inject(std::string(R"({"operation": "CompleteMultipartUpload", )") +
                                wrong_crc + "}"));
  ASSERT_TRUE(emulator_->inject(std::string(R"({"operation": "HeadObject", "times": null, )") +
                                wrong_crc + "}"));
  const std::optional<yorv_sdk::YorvError> error = write("agreed", data, false);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->message().find("mismatched crc64"), std::string::npos) << error->message();
  EXPECT_EQ(sent("HeadObject"), 1u);
}

// A completion answered with a CRC-64 other than its parts', whose looks
// at the object all fail: nothing shows the stored bytes wrong, so the
// outcome is unknown, never a plain "mismatched crc64" over what may be
// the right bytes.
TEST_F(LostAnswerTest, ACompletionWithAWrongChecksumWhoseLookFailsIsUnknown) {
  const std::string data = pattern(2 * kMiB + 13, 8);
  ASSERT_TRUE(emulator_->inject(R"({"operation": "CompleteMultipartUpload", )"
                                R"("set_headers": {"x-yorv-hash-crc64ecma": "12345"}})"));
  ASSERT_TRUE(
      emulator_->inject(R"({"operation": "HeadObject", "status": 403, "times": null})"));
  const std::optional<yorv_sdk::YorvError> error = write("unseen", data, false);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->message().find("outcome unknown"), std::string::npos) << error->message();
  EXPECT_EQ(error->message().find("mismatched crc64"), std::string::npos) << error->message();
  EXPECT_TRUE(holds("unseen", data));
}

// A completion whose answer was lost after it committed, sent again and
// found gone, while every look at the object is answered with another
// CRC-64: the upload may have been completed by the first request, so the
// outcome is unknown, never the plain failure of the repeat's 404.
TEST_F(LostAnswerTest, ACompletionFoundGoneWhoseLooksShowOtherBytesIsUnknownNotFailed) {
  const std::string data = pattern(2 * kMiB + 13, 8);
  ASSERT_TRUE(emulator_->inject(R"({"operation": "CompleteMultipartUpload", "drop_answer": true})"));
  ASSERT_TRUE(emulator_->inject(
      R"({"operation": "HeadObject", "times": null, "set_headers": {"x-yorv-hash-crc64ecma": "12345"}})"));
  const std::optional<yorv_sdk::YorvError> error = write("gone", data, false);
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->message().find(": outcome unknown, "), std::string::npos) << error->message();
  EXPECT_TRUE(holds("gone", data));
  EXPECT_EQ(sent("CompleteMultipartUpload"), 2u);
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client::emulator_testing

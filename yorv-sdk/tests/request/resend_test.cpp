// Requests that must not be repeated reach the service once, even when the
// connection dies after the service carried them out and before it
// answered: the emulator performs the request and drops the connection.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "multipart/emulator_support.h"
#include "platform/base/bytes.h"
#include "yorv_sdk/bucket/ops.h"
#include "yorv_sdk/multipart/ops.h"
#include "yorv_sdk/object/copy_ops.h"
#include "yorv_sdk/object/put_ops.h"

namespace yorv_sdk {
namespace {

using testing::run;

// The error of a call, or nothing when it succeeded.
using Outcome = std::optional<YorvError>;

template <class T>
Outcome outcome_of(Result<T> result) {
  if (result) return std::nullopt;
  return std::move(result.error());
}

struct Case {
  std::string operation;
  // The bucket addressed: connections are pooled per host, and the host
  // names the bucket.
  std::string bucket;
  // Sets the scene; false when that failed.
  std::function<bool(const YorvClientImpl&)> prepare;
  std::function<Outcome(const YorvClientImpl&)> call;
  bool may_repeat;
};

class ResendTest : public testing::EmulatorOpsTest {
 protected:
  // An open upload of src-bkt/once.bin with one part, kept for the call.
  bool open_upload(const YorvClientImpl& client) {
    auto created =
        run(create_multipart_upload(client, CreateMultipartUploadInput("src-bkt", "once.bin")));
    if (!created) return false;
    upload_id_ = created->upload_id;
    UploadPartFromBufferInput part("src-bkt", "once.bin", upload_id_);
    part.set_content_with_bytes_list({platform::Bytes::copy_from("part")});
    auto uploaded = run(upload_part_from_buffer(client, part));
    if (!uploaded) return false;
    etag_ = uploaded->etag;
    return true;
  }

  std::vector<Case> cases() {
    auto nothing = [](const YorvClientImpl&) { return true; };
    auto open = [this](const YorvClientImpl& c) { return open_upload(c); };
    return {
        {"HeadBucket", "src-bkt", nothing,
         [](const YorvClientImpl& c) {
           return outcome_of(run(head_bucket(c, HeadBucketInput("src-bkt"))));
         },
         true},
        {"CreateBucket", "made-once", nothing,
         [](const YorvClientImpl& c) {
           return outcome_of(run(create_bucket(c, CreateBucketInput("made-once"))));
         },
         false},
        {"DeleteBucket", "gone-once",
         [](const YorvClientImpl& c) {
           return run(create_bucket(c, CreateBucketInput("gone-once"))).has_value();
         },
         [](const YorvClientImpl& c) {
           return outcome_of(run(delete_bucket(c, DeleteBucketInput("gone-once"))));
         },
         false},
        {"CreateMultipartUpload", "src-bkt", nothing,
         [](const YorvClientImpl& c) {
           return outcome_of(run(
               create_multipart_upload(c, CreateMultipartUploadInput("src-bkt", "once.bin"))));
         },
         false},
        {"CompleteMultipartUpload", "src-bkt", open,
         [this](const YorvClientImpl& c) {
           CompleteMultipartUploadInput input("src-bkt", "once.bin", upload_id_);
           input.parts.emplace_back(1, etag_);
           return outcome_of(run(complete_multipart_upload(c, input)));
         },
         false},
        // A put that forbids overwriting: a repeat after it took effect is refused.
        {"PutObject", "src-bkt", nothing,
         [](const YorvClientImpl& c) {
           PutObjectFromBufferInput input("src-bkt", "forbidden.bin");
           input.forbid_overwrite = true;
           input.set_content_with_bytes_list({platform::Bytes::copy_from("once")});
           return outcome_of(run(put_object_from_buffer(c, input)));
         },
         false},
        // The same, asked for by the caller's own header in its own spelling.
        {"PutObject", "src-bkt", nothing,
         [](const YorvClientImpl& c) {
           PutObjectFromBufferInput input("src-bkt", "forbidden-by-caller.bin");
           input.generic_input.request_header = StringMap{{"X-Yorv-Forbid-Overwrite", "True"}};
           input.set_content_with_bytes_list({platform::Bytes::copy_from("once")});
           return outcome_of(run(put_object_from_buffer(c, input)));
         },
         false},
        {"AbortMultipartUpload", "src-bkt", open,
         [this](const YorvClientImpl& c) {
           return outcome_of(run(abort_multipart_upload(
               c, AbortMultipartUploadInput("src-bkt", "once.bin", upload_id_))));
         },
         false},
    };
  }

  std::string upload_id_;
  std::string etag_;
};

// The idempotent head shows that the connection was a pooled one: libcurl
// resent it by itself, and it succeeded. The others, which the retry rules
// never repeat after a transport failure, arrive once and fail with the
// transport failure they met, without a retry.
TEST_F(ResendTest, RequestsThatMustNotRepeatReachTheServiceOnce) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.operation);
    ASSERT_TRUE(emulator_->reset());
    auto client = make_client();
    ASSERT_TRUE(client);
    ASSERT_TRUE(c.prepare(*client));
    // Leaves an idle connection to the bucket's host in every connection
    // pool of the client (an answer of 404 leaves one as well).
    for (int i = 0; i < 8; ++i) (void)run(head_bucket(*client, HeadBucketInput(c.bucket)));
    ASSERT_EQ(emulator_->admin("DELETE", "requests").status, 204);
    ASSERT_TRUE(emulator_->inject(R"({"operation": ")" + c.operation +
                                  R"(", "drop_answer": true})"));
    const auto sleeps = runtime_->sleeps().size();

    const Outcome failure = c.call(*client);

    const auto arrived = logged_requests(c.operation);
    if (c.may_repeat) {
      EXPECT_FALSE(failure.has_value()) << failure->to_string();
      EXPECT_EQ(arrived.size(), 2u);
      continue;
    }
    EXPECT_EQ(arrived.size(), 1u);
    if (!failure) {
      ADD_FAILURE() << "the call succeeded";
      continue;
    }
    const GenericError* cause = failure->source();
    EXPECT_EQ(failure->message(), "do request error") << failure->to_string();
    EXPECT_TRUE(cause != nullptr && cause->kind == GenericErrorKind::HttpRequestError);
    EXPECT_EQ(runtime_->sleeps().size(), sleeps) << "no retry";
  }
}

// A conditional write whose answer was lost after the service applied it is
// repeated, and the repeat meets its own write: 412. That refusal says the
// condition did not hold, while the write took effect; the caller gets the
// lost answer's failure instead, which leaves the outcome open.
TEST_F(ResendTest, AConditionalWriteAppliedBeforeItsAnswerWasLostIsNotReportedAsRefused) {
  auto put = [](const YorvClientImpl& c, const std::string& key, const std::string& text,
                auto&& condition) -> Result<PutObjectOutput> {
    PutObjectFromBufferInput input("src-bkt", key);
    condition(input);
    input.set_content_with_bytes_list({platform::Bytes::copy_from(text)});
    return run(put_object_from_buffer(c, input));
  };
  auto unconditional = [](PutObjectFromBufferInput&) {};
  std::string etag;
  struct ConditionalCase {
    std::string operation;
    std::function<bool(const YorvClientImpl&)> prepare;
    std::function<Outcome(const YorvClientImpl&)> call;
  };
  const std::vector<ConditionalCase> cases = {
      {"PutObject",
       [&](const YorvClientImpl& c) {
         auto first = put(c, "guarded.bin", "v1", unconditional);
         if (first) etag = first->etag;
         return first.has_value();
       },
       [&](const YorvClientImpl& c) {
         return outcome_of(
             put(c, "guarded.bin", "v2", [&](auto& input) { input.if_match = etag; }));
       }},
      {"PutObject", [](const YorvClientImpl&) { return true; },
       [&](const YorvClientImpl& c) {
         return outcome_of(
             put(c, "created-once.bin", "v1", [](auto& input) { input.if_none_match = "*"; }));
       }},
      {"CopyObject",
       [&](const YorvClientImpl& c) {
         auto target = put(c, "target.bin", "old", unconditional);
         if (target) etag = target->etag;
         return target && put(c, "source.bin", "new", unconditional);
       },
       [&](const YorvClientImpl& c) {
         CopyObjectInput input("src-bkt", "target.bin", "src-bkt", "source.bin");
         input.if_match = etag;
         return outcome_of(run(copy_object(c, input)));
       }},
  };
  // The answer lost as a 5xx, or as a connection that died: over a pooled
  // connection libcurl would have repeated the write by itself, unseen.
  for (const bool dropped : {false, true}) {
    for (const ConditionalCase& c : cases) {
      SCOPED_TRACE(c.operation + (dropped ? ", connection dropped" : ", 500"));
      ASSERT_TRUE(emulator_->reset());
      auto client = make_client();
      ASSERT_TRUE(client);
      ASSERT_TRUE(c.prepare(*client));
      for (int i = 0; i < 8; ++i) (void)run(head_bucket(*client, HeadBucketInput("src-bkt")));
      ASSERT_EQ(emulator_->admin("DELETE", "requests").status, 204);
      const std::string fault = dropped ? R"(", "drop_answer": true})"
                                        : R"(", "status": 500, "after_commit": true})";
      ASSERT_TRUE(emulator_->inject(R"({"operation": ")" + c.operation + fault));

      const Outcome failure = c.call(*client);

      ASSERT_EQ(logged_requests(c.operation).size(), 2u) << "the lost answer is retried";
      ASSERT_TRUE(failure.has_value()) << "the repeat met the write's own result";
      EXPECT_FALSE(failure->request_url().empty());
      if (dropped) {
        const GenericError* cause = failure->source();
        EXPECT_EQ(failure->message(), "do request error") << failure->to_string();
        EXPECT_TRUE(cause != nullptr && cause->kind == GenericErrorKind::HttpRequestError);
        continue;
      }
      const YorvServerError* server = failure->server();
      ASSERT_NE(server, nullptr) << failure->to_string();
      EXPECT_EQ(server->status_code, 500) << failure->to_string();
    }
  }
}

}  // namespace
}  // namespace yorv_sdk

#include "qorvel_yorv_sdk/request/attempt.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/log/test_capture.h"
#include "qorvel_yorv_sdk/multipart/ops.h"
#include "qorvel_yorv_sdk/object/ops.h"
#include "answer_once_then_refuse.h"
#include "ports.h"
#include "refused_until_listening.h"
#include "support/sdk_test_support.h"

namespace qorvel_yorv_sdk {
namespace {

using std::chrono::milliseconds;
using testing::run;

class AttemptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new yorv_test::InhouseEmulator(1, false); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(emulator_->ok()) << emulator_->error();
    ASSERT_TRUE(emulator_->reset());
    ASSERT_TRUE(emulator_->create_bucket("bkt"));
    ASSERT_TRUE(emulator_->process().put_object("bkt", "k", "data"));
    made_ = testing::make_client(*emulator_, "bkt");
    ASSERT_TRUE(made_.client);
  }
  Result<HeadObjectOutput> head() {
    HeadObjectInput input;
    input.key = "k";
    return run(head_object(*made_.client, input));
  }
  Result<PutObjectOutput> put_buffer() {
    PutObjectFromBufferInput input;
    input.key = "new";
    input.content = platform::Bytes::copy_from(std::string_view("hello"));
    return run(put_object_from_buffer(*made_.client, input));
  }
  std::size_t logged(std::string_view operation) {
    std::size_t n = 0;
    for (const auto& request : emulator_->inhouse_requests()) n += request.operation == operation;
    return n;
  }

  static yorv_test::InhouseEmulator* emulator_;
  testing::TestClient made_;
};

yorv_test::InhouseEmulator* AttemptTest::emulator_ = nullptr;

TEST_F(AttemptTest, ServerErrorsAreRetriedWithBackOff) {
  platform::log::LogCapture capture("qorvel_yorv_sdk::yorv=info");
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"status": 503, "times": null})"));
  auto failed = head();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().server()->status_code, 503);
  EXPECT_EQ(logged("HeadObject"), 4u);
  EXPECT_EQ(made_.runtime->sleeps(), (std::vector<milliseconds>{milliseconds(100), milliseconds(200),
                                                                 milliseconds(400)}));
  std::size_t lines = 0;
  for (const auto& record : capture.records()) {
    if (record.message.starts_with("do HeadObject finished, http status: 503")) {
      EXPECT_EQ(record.level, platform::log::Level::info);
      ++lines;
    }
  }
  EXPECT_EQ(lines, 4u) << "one line per attempt, the last one included";
}

TEST_F(AttemptTest, RetryAfterIsHonouredUpToTheCeiling) {
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"status": 503, "retry_after": 2})"));
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"status": 429, "retry_after": 3600})"));
  ASSERT_TRUE(head());
  EXPECT_EQ(made_.runtime->sleeps(), (std::vector<milliseconds>{milliseconds(2000), milliseconds(10000)}));
}

TEST_F(AttemptTest, StreamUploadsAreSentOnce) {
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"status": 503, "times": null})"));
  PutObjectInput input;
  input.key = "new";
  input.content->stream = InternalReader::of_buffer(platform::Bytes::copy_from(std::string_view("x")));
  EXPECT_FALSE(run(put_object(*made_.client, input)));
  EXPECT_EQ(logged("PutObject"), 1u);
  EXPECT_TRUE(made_.runtime->sleeps().empty());
}

TEST_F(AttemptTest, LostAnswersRepeatReadsButNotUploads) {
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"operation": "HeadObject", "drop_answer": true})"));
  ASSERT_TRUE(head()) << "a read whose answer was lost is asked again";
  EXPECT_EQ(logged("HeadObject"), 2u);

  // Whatever connection carries it (puts may reuse pooled ones), a body
  // once sent cannot start over, so nothing below sends it again either.
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"operation": "PutObject", "drop_answer": true})"));
  auto lost = put_buffer();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().message().starts_with("Request failed: ")) << lost.error().to_string();
  ASSERT_NE(lost.error().cause(), nullptr);
  EXPECT_EQ(lost.error().cause()->kind, GenericErrorKind::HttpRequestError);
  // The message tells the transport's text already; the text form does not repeat it.
  EXPECT_EQ(lost.error().to_string(), "message: " + lost.error().message());
  EXPECT_EQ(logged("PutObject"), 1u) << "an upload that may have been stored is not sent again";
}

TEST_F(AttemptTest, NonIdempotentOperationsAndTimeouts) {
  CreateMultipartUploadInput create;
  create.key = "big";
  auto upload = run(create_multipart_upload(*made_.client, create));
  ASSERT_TRUE(upload);
  UploadPartFromBufferInput part;
  part.key = "big";
  part.upload_id = upload->upload_id;
  part.content = platform::Bytes::copy_from(std::string_view("p"));
  auto uploaded = run(upload_part_from_buffer(*made_.client, part));
  ASSERT_TRUE(uploaded);
  CompleteMultipartUploadInput complete;
  complete.key = "big";
  complete.upload_id = upload->upload_id;
  complete.parts = {{1, uploaded->etag}};
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"operation": "CompleteMultipartUpload", "status": 408})"));
  EXPECT_FALSE(run(complete_multipart_upload(*made_.client, complete)));
  EXPECT_EQ(logged("CompleteMultipartUpload"), 1u) << "408 is not repeated for a completion";
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"operation": "CompleteMultipartUpload", "status": 503})"));
  EXPECT_TRUE(run(complete_multipart_upload(*made_.client, complete))) << "503 is";
}

// A conditional put whose answer was lost after the service stored it is
// repeated, and the repeat meets its own write: 412. The caller gets the
// lost answer's failure instead, which leaves the outcome open; a 412 would
// say the condition failed while the write took effect.
TEST_F(AttemptTest, AConditionalPutAppliedBeforeItsAnswerWasLostIsNotReportedAsRefused) {
  auto stored = head();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(emulator_->inject_inhouse(
      R"({"operation": "PutObject", "status": 500, "after_commit": true})"));
  PutObjectFromBufferInput input;
  input.key = "k";
  input.if_match = stored->etag;
  input.content = platform::Bytes::copy_from(std::string_view("replaced"));
  auto put = run(put_object_from_buffer(*made_.client, input));
  EXPECT_EQ(logged("PutObject"), 2u) << "the lost answer is retried";
  ASSERT_FALSE(put) << "the repeat met the write's own result";
  ASSERT_NE(put.error().server(), nullptr) << put.error().to_string();
  EXPECT_EQ(put.error().server()->status_code, 500) << put.error().to_string();

  // Without an earlier failure of unknown effect a 412 is the answer.
  input.content = platform::Bytes::copy_from(std::string_view("again"));
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"operation": "PutObject", "status": 503})"));
  auto refused = run(put_object_from_buffer(*made_.client, input));
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().server(), nullptr) << refused.error().to_string();
  EXPECT_EQ(refused.error().server()->status_code, 412);
}

// The same for a conditional copy whose connection died after the service
// carried it out: over a pooled connection libcurl would have sent it again
// by itself, unseen, and met the 412.
TEST_F(AttemptTest, AConditionalCopyWhoseConnectionDiedIsNotReportedAsRefused) {
  auto stored = head();
  ASSERT_TRUE(stored);
  ASSERT_TRUE(emulator_->process().put_object("bkt", "source", "copied"));
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(head());
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"operation": "CopyObject", "drop_answer": true})"));
  CopyObjectInput input;
  input.key = "k";
  input.src_key = "source";
  input.if_match = stored->etag;
  auto copied = run(copy_object(*made_.client, input));
  ASSERT_FALSE(copied) << "the copy's outcome is unknown";
  EXPECT_EQ(copied.error().server(), nullptr) << copied.error().to_string();
  ASSERT_NE(copied.error().cause(), nullptr) << copied.error().to_string();
  EXPECT_EQ(copied.error().cause()->kind, GenericErrorKind::HttpRequestError);
}

TEST_F(AttemptTest, ALimitOfZeroMakesOneAttempt) {
  ConfigHolder config = testing::endpoint_config(*emulator_);
  config.max_retry_count = 0;
  auto once = testing::make_client(*emulator_, "bkt", config);
  ASSERT_TRUE(emulator_->inject_inhouse(R"({"status": 503})"));
  HeadObjectInput input;
  input.key = "k";
  EXPECT_FALSE(run(head_object(*once.client, input)));
  EXPECT_EQ(logged("HeadObject"), 1u);
}

TEST_F(AttemptTest, SecretsStayOutOfTheLog) {
  platform::log::LogCapture capture("trace");
  made_.client->refresh_credentials(std::string(yorv_test::InhouseEmulator::kAccessKey),
                                    std::string(yorv_test::InhouseEmulator::kSecretKey), "SESSIONTOKEN");
  // The emulator knows no token for these keys and ignores the one sent.
  ASSERT_TRUE(head());
  const auto sent = emulator_->inhouse_requests().back();
  const std::string signature = *sent.header("X-Yorv-Signature");
  bool found = false;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("SESSIONTOKEN"), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(signature.substr(signature.find("signature="))), std::string::npos);
    EXPECT_EQ(record.message.find(yorv_test::InhouseEmulator::kSecretKey), std::string::npos);
    if (record.message.starts_with("Executing request: HEAD http://")) {
      found = true;
      EXPECT_NE(record.message.find("\"x-yorv-signature\": \"***\""), std::string::npos) << record.message;
      EXPECT_NE(record.message.find("\"x-yorv-security-token\": \"***\""), std::string::npos);
    }
  }
  EXPECT_TRUE(found);
}

// The request line shows its headers as a debug form: a caller's value
// holding quotes reads as one escaped value, never as further headers.
TEST_F(AttemptTest, AHeaderValueWithQuotesCannotPassForAnotherHeaderInTheLog) {
  platform::log::LogCapture capture("qorvel_yorv_sdk::transport=debug");
  HeadObjectInput input;
  input.key = "k";
  input.extra_header["x-yorv-meta-note"] = R"(a", "x-yorv-signature": "forged\)";
  ASSERT_TRUE(run(head_object(*made_.client, input)));
  std::vector<std::string> lines;
  for (const auto& record : capture.records()) {
    if (record.message.starts_with("Executing request: HEAD http://")) lines.push_back(record.message);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("x-yorv-meta-note": "a\", \"x-yorv-signature\": \"forged\\")"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(lines[0].find(R"("x-yorv-signature": "forged)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"("x-yorv-signature": "***")"), std::string::npos) << lines[0];
}

// User information in a fixed endpoint reaches the URL; the log shows that
// it is there, never the password. An endpoint with a scheme of its own is
// taken as it is, behind the client's scheme: no server answers it.
TEST_F(AttemptTest, EndpointPasswordStaysOutOfTheLog) {
  const std::string address = emulator_->face_address(0);
  struct Case {
    std::string endpoint;
    std::string shown;
    bool answered;
  };
  const Case cases[] = {
      {"user:pa55word@" + address, "***@" + address, true},
      {"pa55word@" + address, "***@" + address, true},
      {"http://user:pa55word@" + address, "http://***@" + address, false},
      {"ftp://pa55word@" + address + "/", "ftp://***@" + address + "/", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    platform::log::LogCapture capture("trace");
    ConfigHolder config = testing::endpoint_config(*emulator_);
    config.endpoint = c.endpoint;
    config.max_retry_count = 0;
    auto made = testing::make_client(*emulator_, "bkt", config);
    ASSERT_TRUE(made.client);
    HeadObjectInput input;
    input.key = "k";
    EXPECT_EQ(run(head_object(*made.client, input)).has_value(), c.answered);
    std::vector<std::string> endpoint_lines;
    for (const auto& record : capture.records()) {
      EXPECT_EQ(record.message.find("a55word"), std::string::npos) << record.message;
      if (record.message.starts_with("Using fixed endpoint: ") ||
          record.message.starts_with("Executing request: ")) {
        endpoint_lines.push_back(record.message.substr(0, record.message.find(", headers")));
      }
    }
    EXPECT_EQ(endpoint_lines,
              (std::vector<std::string>{"Using fixed endpoint: " + c.shown,
                                        "Executing request: HEAD http://" + c.shown + "/bkt/k"}));
  }
}

TEST_F(AttemptTest, RefreshedCredentialsSignTheNextAttempt) {
  made_.client->refresh_credentials("WRONG", "WRONG", "");
  auto refused = head();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().server()->status_code, 403);
  made_.client->refresh_credentials(std::string(yorv_test::InhouseEmulator::kAccessKey),
                                    std::string(yorv_test::InhouseEmulator::kSecretKey), "");
  EXPECT_TRUE(head());
  // A bucket-key client signs with its bucket and its access key.
  YorvClientBuilder builder;
  builder.bucket("bkt")
      .config(testing::endpoint_config(*emulator_))
      .credentials(Credentials::bucket_key("bkt", std::string(yorv_test::InhouseEmulator::kAccessKey)))
      .runtime(std::make_shared<testing::RecordingRuntime>());
  auto bucket_keyed = run(builder.build());
  ASSERT_TRUE(bucket_keyed);
  HeadObjectInput input;
  input.key = "k";
  EXPECT_TRUE(run(head_object(**bucket_keyed, input)));
}

// Waits nothing; every wait between attempts first calls `on_wait`.
class HookedRuntime final : public AsyncRuntime {
 public:
  explicit HookedRuntime(std::function<void()> on_wait) : on_wait_(std::move(on_wait)) {}
  asio::awaitable<void> sleep(std::chrono::nanoseconds) override {
    on_wait_();
    co_return;
  }
  std::shared_ptr<platform::Runtime> platform_runtime() override { return testing::test_runtime(); }

 private:
  std::function<void()> on_wait_;
};

// A client of the emulator's bucket "bkt" at another address, whose
// waits between attempts call `on_wait`.
std::shared_ptr<YorvClientImpl> client_at(std::uint16_t port, std::function<void()> on_wait) {
  ConfigHolder config;
  config.endpoint = "127.0.0.1:" + std::to_string(port);
  config.request_timeout = 30000;
  YorvClientBuilder builder;
  builder.bucket("bkt")
      .config(std::move(config))
      .credentials(Credentials::access_key(std::string(yorv_test::InhouseEmulator::kAccessKey),
                                           std::string(yorv_test::InhouseEmulator::kSecretKey)))
      .runtime(std::make_shared<HookedRuntime>(std::move(on_wait)));
  auto built = run(builder.build());
  if (!built) {
    ADD_FAILURE() << built.error().to_string();
    return nullptr;
  }
  return std::move(*built);
}

Result<HeadObjectOutput> head_at(const YorvClientImpl& client) {
  HeadObjectInput input;
  input.key = "k";
  return run(head_object(client, input));
}

Result<PutObjectOutput> put_forbidding_overwrite_at(const YorvClientImpl& client) {
  PutObjectFromBufferInput input;
  input.key = "new";
  input.forbid_overwrite = true;
  input.content = platform::Bytes::copy_from(std::string_view("hello"));
  return run(put_object_from_buffer(client, input));
}

// A call none of whose attempts could connect says that nothing was sent:
// a read the loop repeats, and a write that must not reach the service
// twice, repeated since it never did.
TEST(NothingSentTest, ACallWhoseEveryAttemptWasRefusedSaysNothingWasSent) {
  auto closed = yorv_test::LoopbackPort::closed();
  ASSERT_TRUE(closed) << closed.error();
  int waits = 0;
  auto client = client_at(closed->port(), [&waits] { ++waits; });
  ASSERT_TRUE(client);
  const std::function<std::optional<YorvError>()> calls[] = {
      [&]() -> std::optional<YorvError> {
        auto headed = head_at(*client);
        if (headed) return std::nullopt;
        return std::move(headed.error());
      },
      [&]() -> std::optional<YorvError> {
        auto put = put_forbidding_overwrite_at(*client);
        if (put) return std::nullopt;
        return std::move(put.error());
      },
  };
  for (const auto& call : calls) {
    waits = 0;
    const std::optional<YorvError> failed = call();
    ASSERT_TRUE(failed.has_value());
    const GenericError* cause = failed->cause();
    ASSERT_NE(cause, nullptr) << failed->to_string();
    EXPECT_EQ(cause->kind, GenericErrorKind::HttpRequestError);
    EXPECT_FALSE(cause->after_send);
    EXPECT_TRUE(cause->nothing_sent) << failed->to_string();
    EXPECT_EQ(waits, 3) << "each retry was refused as well";
  }
}

// The first attempt is answered with a 500, which may follow the work, and
// the port then refuses: the call's last attempt sent nothing, the call did.
TEST(NothingSentTest, ARefusedAttemptAfterAnAnswerDoesNotSayNothingWasSent) {
  yorv_test::AnswerOnceThenRefuse server(
      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(server.port()) << server.port().error();
  int waits = 0;
  auto client = client_at(server.port()->port(), [&waits] { ++waits; });
  ASSERT_TRUE(client);
  auto failed = head_at(*client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(waits, 3);
  const GenericError* cause = failed.error().cause();
  ASSERT_NE(cause, nullptr) << failed.error().to_string();
  EXPECT_FALSE(cause->after_send) << "the last attempt was refused";
  EXPECT_FALSE(cause->nothing_sent) << "the first one was answered";
}

// A put that forbids overwriting, refused at first and then refused by the
// service with 412, reports the 412: its first attempt sent nothing, so no
// write of its own can have met the condition.
TEST(NothingSentTest, AConditionalPutRefusedOnceThenAnswered412ReportsThe412) {
  yorv_test::RefusedUntilListening server(
      "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(server.port()) << server.port().error();
  auto client = client_at(server.port()->port(), [&server] { server.listen(); });
  ASSERT_TRUE(client);
  auto put = put_forbidding_overwrite_at(*client);
  EXPECT_TRUE(server.listening()) << "the first attempt was refused and waited";
  ASSERT_FALSE(put);
  ASSERT_NE(put.error().server(), nullptr) << put.error().to_string();
  EXPECT_EQ(put.error().server()->status_code, 412);
}

}  // namespace
}  // namespace qorvel_yorv_sdk

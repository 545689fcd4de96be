// The attempt loop against the storage-service emulator: signed requests,
// retries and their waits, the retry header, log lines, transport failures
// and request bodies.
#include "yorv_sdk/request/attempt.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "emulator_process.h"
#include "platform/codec/crc.h"
#include "platform/log/test_capture.h"
#include "platform/runtime/runtime.h"
#include "ports.h"
#include "request_log.h"
#include "support/recording_runtime.h"
#include "yorv_sdk/body/reader.h"
#include "yorv_sdk/request/json_decode.h"
#include "yorv_sdk/request/shared_services.h"

namespace yorv_sdk {
namespace {

using std::chrono::milliseconds;

// The same pair starts the emulator and signs the client's requests. If the two sides differed,
// signed requests would get the 403 that WrongSecretKeyGetsTheServiceError provokes on purpose.
constexpr std::string_view kAccessKey = "AKTESTPIPELINE";
constexpr std::string_view kSecretKey = "SKTESTPIPELINE";
// Names the bucket seeded in SetUpTestSuite. Most tests spell it out as "bkt", so changing the
// name means changing the seed arguments, the injected URLs and the expected log lines too.
constexpr std::string_view kBucket = "bkt";

using testing::RecordingRuntime;
using testing::run;

// A test input: one request of the given operation and method for a bucket
// and key, with an optional body and caller extras. A scripted failure can
// replace the translation of chosen attempts.
class TestInput : public InputTranslator {
 public:
  // The operation is kept as a view, so the text behind it must outlive the input; the tests pass
  // literals. Bucket and key are owned copies.
  TestInput(std::string_view operation, HttpMethodType method, std::string bucket, std::string key)
      : operation_(operation), method_(method), bucket_(std::move(bucket)), key_(std::move(key)) {}

  std::string_view operation() const override { return operation_; }
  // An empty bucket stands for an operation without one, such as ListBuckets, and is reported as
  // an error instead of an empty name. The loop is expected to take that as "no bucket": such
  // requests still go out, and their log label leaves the bucket away.
  Result<std::string_view> bucket() const override {
    if (bucket_.empty()) return client_error("unsupported");
    return std::string_view(bucket_);
  }
  // An empty key has two meanings. By default it says the operation has no key, as for HeadBucket,
  // and the base class answers. After key_is_given() the empty string itself is returned, so that
  // the object name check gets to see and refuse it.
  Result<std::string_view> key() const override {
    if (key_.empty() && !key_given_) return InputDescriptor::key();
    return std::string_view(key_);
  }
  const GenericInput* generic_fields() const noexcept override { return &generic; }

  // Runs once per attempt. The counter rises before the failure check, so translations() includes
  // the failed calls. Calls count from zero: fail_from_translation(1) lets call 0 through and
  // fails call 1 and those after it.
  Result<HttpRequest> trans(const ConfigHolder&) const override {
    const int call = translations_.fetch_add(1);
    if (fail_from_translation_ && call >= *fail_from_translation_) {
      return client_error("invalid range format");
    }
    return build();
  }

  // Builds a new request from the stored fields, with a new reader over the body, so a retried
  // attempt does not continue from a reader that an earlier one has used up.
  HttpRequest build() const {
    HttpRequest request;
    request.operation = operation_;
    request.bucket = bucket_;
    request.key = key_;
    request.method = method_;
    if (body) {
      request.header["Content-Length"] = std::to_string(body->size());
      request.body =
          std::make_shared<InternalReader>(std::make_shared<MultiBytes>(*body), body->size());
    }
    // The context is created here only to carry a start value. Without one it stays unset, and yet
    // UploadBodyCarriesItsCrcAndExpect expects a computed checksum, so that must not depend on
    // this line.
    if (start_crc64) request.request_context.emplace().start_crc64 = start_crc64;
    // Applied last, so an entry here replaces a header set above, Content-Length included. These
    // headers belong to the translated request, unlike generic.request_header, which this class
    // only hands to the loop through generic_fields().
    for (const auto& [name, value] : extra_header) request.header[name] = value;
    return request;
  }

  int translations() const { return translations_.load(); }
  void key_is_given() { key_given_ = true; }
  void fail_from_translation(int call) { fail_from_translation_ = call; }

  // The public fields are set by a test before it sends; build() and generic_fields() read them
  // while the request runs.
  GenericInput generic;
  std::optional<MultiBytes> body;
  std::optional<std::uint64_t> start_crc64;
  StringMap extra_header;

 private:
  std::string_view operation_;
  HttpMethodType method_;
  std::string bucket_;
  std::string key_;
  bool key_given_ = false;
  std::optional<int> fail_from_translation_;
  // Mutable because trans() is const but has to count its calls.
  mutable std::atomic<int> translations_{0};
};

// The same input translated asynchronously, as file inputs are.
class AsyncTestInput final : public AsyncInputTranslator {
 public:
  // Keeps a reference only, so the wrapped input must outlive this one.
  explicit AsyncTestInput(const TestInput& inner) : inner_(inner) {}
  std::string_view operation() const override { return inner_.operation(); }
  Result<std::string_view> bucket() const override { return inner_.bucket(); }
  Result<std::string_view> key() const override { return inner_.key(); }
  const GenericInput* generic_fields() const noexcept override { return inner_.generic_fields(); }
  // Calls build() directly and not the wrapped trans(). Scripted failures therefore have no effect
  // here, and the wrapped input's translations() stays at zero.
  asio::awaitable<Result<HttpRequest>> trans(const ConfigHolder&) const override {
    // Suspends once before the request is ready, so the loop has to wait for a translation that
    // does not finish at once.
    co_await platform::yield_now();
    co_return inner_.build();
  }

 private:
  const TestInput& inner_;
};

// Keeps the response head only.
struct HeadOutput {
  RequestInfo request_info;
  // Stays empty when the request carries no context.
  std::optional<std::uint64_t> computed_crc64;

  // The response is dropped unread. The checksum comes from the request, whose context holds what
  // was computed while its body was sent.
  static asio::awaitable<Result<HeadOutput>> parse(HttpRequest request, platform::http::Response,
                                                   RequestInfo request_info, HeaderMap) {
    HeadOutput output{std::move(request_info), std::nullopt};
    if (request.request_context) output.computed_crc64 = request.request_context->computed_crc64;
    co_return output;
  }
};

// Reads the whole body, passing its errors on.
struct BodyOutput {
  RequestInfo request_info;
  std::string body;

  // A body that breaks off fails here, after the response head has already arrived. Returning the
  // error is what lets BodyCutInTransitIsRetriedLikeATransportFailure see how the loop treats such
  // late failures.
  static asio::awaitable<Result<BodyOutput>> parse(HttpRequest, platform::http::Response response,
                                                   RequestInfo request_info, HeaderMap) {
    Result<platform::Bytes> body = co_await read_response(std::move(response));
    if (!body) co_return std::unexpected(std::move(body.error()));
    co_return BodyOutput{std::move(request_info), std::string(body->view())};
  }
};

// Gives the same bytes as the emulator's seeded objects, which SignedRequestSucceeds compares with
// it. Values run from 0 to 250 and start over: index 250 holds 250, index 251 holds 0 and index
// 256 holds 5. Since 251 does not divide the usual block sizes, blocks swapped or repeated at such
// a boundary change the content.
std::string cycling_bytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

using yorv_test::LoggedRequest;

// One emulator process serves the whole suite and is reset before each test, while googletest
// makes a new fixture, and with it a new recording runtime, per test. Tests that loop over cases
// have to renew by hand what must not carry over: the emulator's state, the runtime or both.
class AttemptLoopTest : public ::testing::Test {
 protected:
  // Seeds "k" with 1 KiB for ordinary reads and "big" with 256 KiB for the test that cuts a body
  // in transit.
  static void SetUpTestSuite() {
    emulator_ = new yorv_test::EmulatorProcess({"--ak", std::string(kAccessKey), "--sk",
                                                std::string(kSecretKey), "--seed-object",
                                                "bkt/k=1KiB", "--seed-object", "bkt/big=256KiB"});
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }

  // A fatal failure in SetUp keeps the test body from running, so a emulator that did not start
  // shows its own error and not a row of failed requests. The reset matters because tests count
  // the logged requests exactly.
  void SetUp() override {
    ASSERT_TRUE(emulator_->ok()) << emulator_->error();
    ASSERT_TRUE(emulator_->reset());
  }

  // An empty endpoint selects the emulator. The client gets the runtime that runtime_ points to at
  // this moment, so a test that wants fresh sleep records must replace runtime_ before calling
  // this.
  std::shared_ptr<YorvClientImpl> make_client(std::int64_t max_retry_count = 3,
                                              std::string endpoint = {},
                                              std::string_view secret_key = kSecretKey) {
    YorvClientBuilder builder;
    builder.ak(std::string(kAccessKey))
        .sk(std::string(secret_key))
        .region("test-region-1")
        .endpoint(endpoint.empty() ? emulator_->endpoint() : endpoint)
        .runtime(runtime_);
    builder.config().max_retry_count = max_retry_count;
    // The refresh task would sleep on the recording runtime without end.
    builder.config().dns_cache_async_refresh = false;
    builder.config().connection_timeout = 5000;
    // ASSERT macros cannot be used in a function that returns a value. A failed build is therefore
    // recorded with EXPECT and answered with null, which callers must check before they use the
    // client.
    auto client = std::move(builder).build();
    EXPECT_TRUE(client.has_value()) << client.error().to_string();
    return client ? *client : nullptr;
  }

  // Runs the loop's coroutine to its end before returning, so passing the client and the input by
  // reference is fine and a test can inspect sleeps and logs right afterwards.
  template <class Output>
  Result<Output> send(const YorvClientImpl& client, const InputTranslator& input) {
    return run(do_request<Output>(client, input));
  }

  std::vector<LoggedRequest> logged_requests() { return yorv_test::logged_requests(*emulator_); }

  // The loop's lines, in order.
  static std::vector<platform::log::CapturedRecord> loop_lines(
      const platform::log::LogCapture& capture) {
    // Keeps only records of the common log target, so lines logged elsewhere do not disturb the
    // exact counts the tests make.
    std::vector<platform::log::CapturedRecord> lines;
    for (auto& record : capture.records()) {
      if (record.target == get_common_log_target()) lines.push_back(std::move(record));
    }
    return lines;
  }

  // Static because the suite-wide set-up and tear-down are static functions and each test runs in
  // its own fixture object.
  static yorv_test::EmulatorProcess* emulator_;
  // Records the waits the loop asks for, so tests can compare them exactly.
  std::shared_ptr<RecordingRuntime> runtime_ = std::make_shared<RecordingRuntime>();
};

yorv_test::EmulatorProcess* AttemptLoopTest::emulator_ = nullptr;

// "… cost: N ms" with any N.
void expect_line(const platform::log::CapturedRecord& record, platform::log::Level level,
                 const std::string& before_cost) {
  EXPECT_EQ(record.level, level) << record.message;
  // The expected text is escaped first, so that "a.b" becomes "a\.b" and matches only itself; the
  // pattern for the cost is then added unescaped. regex_match must cover the whole message, so
  // extra text before or after it fails too.
  EXPECT_TRUE(std::regex_match(
      record.message,
      std::regex(std::regex_replace(before_cost, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                 R"(, cost: \d+ ms)")))
      << record.message;
}

TEST_F(AttemptLoopTest, SignedRequestSucceeds) {
  auto client = make_client();
  ASSERT_TRUE(client);
  platform::log::LogCapture capture;
  TestInput input("GetObject", HttpMethodType::GET, "bkt", "k");
  Result<BodyOutput> output = send<BodyOutput>(*client, input);
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->body, cycling_bytes(1024));
  EXPECT_EQ(output->request_info.status_code, 200);
  EXPECT_FALSE(output->request_info.request_id.empty());
  EXPECT_TRUE(runtime_->sleeps().empty());

  std::vector<LoggedRequest> requests = logged_requests();
  ASSERT_EQ(requests.size(), 1u);
  // The emulator's log, the output and the log line below must all name the same request id, which
  // ties the three views to one exchange.
  EXPECT_EQ(requests[0].request_id, output->request_info.request_id);
  EXPECT_TRUE(requests[0].header("Authorization").has_value());
  EXPECT_FALSE(requests[0].header("x-sdk-retry-count").has_value());
  // A request without a body states its empty length.
  EXPECT_EQ(requests[0].header("Content-Length"), "0");

  auto lines = loop_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  expect_line(lines[0], platform::log::Level::info,
              "do GetObject for bucket bkt and key k succeed, http status: 200, request id: " +
                  output->request_info.request_id);
}

TEST_F(AttemptLoopTest, AsynchronousTranslationRunsTheSameLoop) {
  auto client = make_client();
  ASSERT_TRUE(client);
  TestInput inner("HeadObject", HttpMethodType::HEAD, "bkt", "k");
  // Caller extras of an asynchronously translated input are not applied.
  inner.generic.request_header = StringMap{{"x-yorv-meta-extra", "1"}};
  AsyncTestInput input(inner);
  // Called directly because send() takes only a synchronous translator. The null pointer fills
  // that place, and the asynchronous input goes in the next.
  Result<HeadOutput> output = run(do_request_common<HeadOutput>(*client, nullptr, &input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->request_info.status_code, 200);
  auto requests = logged_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].header("x-yorv-meta-extra").has_value());
}

TEST_F(AttemptLoopTest, CallerExtrasReachTheRequest) {
  auto client = make_client();
  ASSERT_TRUE(client);
  TestInput input("HeadObject", HttpMethodType::HEAD, "bkt", "k");
  input.generic.request_header = StringMap{{"x-yorv-meta-extra", "1"}};
  // The space must be encoded in the URL; the emulator's log holds the decoded value, so it is
  // expected back unchanged.
  input.generic.request_query = StringMap{{"x-test", "a b"}};
  Result<HeadOutput> output = send<HeadOutput>(*client, input);
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  auto requests = logged_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-yorv-meta-extra"), "1");
  EXPECT_EQ(requests[0].query,
            (std::vector<std::pair<std::string, std::string>>{{"x-test", "a b"}}));
}

// A signed header whose value is blank is signed with an empty value: it
// must reach the service with one, or the signature no longer matches.
TEST_F(AttemptLoopTest, BlankSignedHeadersArriveAndMatchTheSignature) {
  // Without retries there is one request per value, and a signature mismatch shows at once.
  auto client = make_client(0);
  ASSERT_TRUE(client);
  for (const std::string blank : {"", " ", "\t", "  \t "}) {
    SCOPED_TRACE("value \"" + blank + "\"");
    ASSERT_TRUE(emulator_->reset());
    TestInput input("HeadObject", HttpMethodType::HEAD, "bkt", "k");
    // The two blank headers take different ways into the request: Content-Type comes with the
    // translation, the other one as a caller extra.
    input.extra_header = StringMap{{"Content-Type", blank}};
    input.generic.request_header = StringMap{{"x-yorv-meta-blank", blank}};
    Result<HeadOutput> output = send<HeadOutput>(*client, input);
    EXPECT_TRUE(output.has_value()) << output.error().to_string();
    auto requests = logged_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].access_key, kAccessKey);
    EXPECT_EQ(requests[0].header("Content-Type"), "");
    EXPECT_EQ(requests[0].header("x-yorv-meta-blank"), "");
  }
}

// Names holding URL delimiters must not cut the query short or split it:
// the parameters after them (a version, a part) would be lost.
TEST_F(AttemptLoopTest, CallerQueryNamesArriveWhole) {
  // The parameters must survive on the signed and on the unsigned way out, so both are sent.
  for (const bool signed_request : {true, false}) {
    SCOPED_TRACE(signed_request ? "signed" : "anonymous");
    ASSERT_TRUE(emulator_->reset());
    ASSERT_EQ(emulator_->admin("PUT", "auth", R"({"allow_anonymous": true})").status, 200);
    // An empty secret key makes the client send without a signature, which the empty access key in
    // the emulator's log confirms below.
    auto client = make_client(3, {}, signed_request ? kSecretKey : "");
    ASSERT_TRUE(client);
    TestInput input("HeadObject", HttpMethodType::HEAD, "bkt", "k");
    // Unescaped, the "#" would start the fragment and cut off the rest, and "c&d=e" would split
    // into a parameter "c" and a parameter "d" with a value starting with "e".
    input.generic.request_query =
        StringMap{{"a#b", "1"}, {"c&d=e", "2"}, {"f g", "3"}, {"versionId", "null"}};
    Result<HeadOutput> output = send<HeadOutput>(*client, input);
    EXPECT_TRUE(output.has_value()) << output.error().to_string();
    auto requests = logged_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].access_key, signed_request ? kAccessKey : "");
    // Compared in sorted order, so the test does not depend on the order in which the parameters
    // were sent.
    EXPECT_EQ(
        requests[0].sorted_query(),
        (yorv_test::NameValues{{"a#b", "1"}, {"c&d=e", "2"}, {"f g", "3"}, {"versionId", "null"}}));
  }
}

TEST_F(AttemptLoopTest, ServerErrorsAreRetriedWithBackoff) {
  auto client = make_client(3);
  ASSERT_TRUE(client);
  // With "times" null the fault hits all attempts. Where the field is left out, as in
  // TranslationFailureEndsWithoutUrl, it hits once.
  ASSERT_TRUE(emulator_->inject(R"({"key": "k", "status": 500, "times": null})"));
  platform::log::LogCapture capture;
  TestInput input("GetObject", HttpMethodType::GET, "bkt", "k");
  Result<BodyOutput> output = send<BodyOutput>(*client, input);
  ASSERT_FALSE(output.has_value());
  const YorvError& error = output.error();
  ASSERT_TRUE(error.is_server_error());
  EXPECT_EQ(error.server()->status_code, 500);
  EXPECT_EQ(error.server()->code, "InternalError");
  EXPECT_EQ(error.request_url(), emulator_->bucket_endpoint("bkt") + "/k");

  // Three retries mean three waits, each twice the one before, and four attempts. There is no wait
  // after the last attempt.
  EXPECT_EQ(runtime_->sleeps(),
            (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400)}));
  // The input is translated anew for each attempt, not once for the whole loop.
  EXPECT_EQ(input.translations(), 4);
  auto requests = logged_requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_FALSE(requests[0].header("x-sdk-retry-count").has_value());
  // The header counts retries, not attempts: it is absent from the first request, and the second
  // says attempt=1.
  EXPECT_EQ(requests[1].header("x-sdk-retry-count"), "attempt=1; max=3");
  EXPECT_EQ(requests[2].header("x-sdk-retry-count"), "attempt=2; max=3");
  EXPECT_EQ(requests[3].header("x-sdk-retry-count"), "attempt=3; max=3");
  // The caller gets the error of the last attempt.
  EXPECT_EQ(error.server()->request_id, requests[3].request_id);

  auto lines = loop_lines(capture);
  ASSERT_EQ(lines.size(), 4u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // A 500 is logged at info level, while the 403 and 404 answers in
    // ClientSideAnswersAreNotRetried are logged as warnings.
    expect_line(lines[i], platform::log::Level::info,
                "do GetObject for bucket bkt and key k finished, http status: 500, request id: " +
                    requests[i].request_id + ", ec: " + error.server()->ec);
  }
}

TEST_F(AttemptLoopTest, RecoversAfterUnavailableAnswers) {
  auto client = make_client(3);
  ASSERT_TRUE(client);
  // Three faults use up all three retries, so the request succeeds on the last attempt it is
  // allowed.
  ASSERT_TRUE(emulator_->inject(R"({"key": "k", "status": 503, "times": 3})"));
  TestInput input("HeadObject", HttpMethodType::HEAD, "bkt", "k");
  Result<HeadOutput> output = send<HeadOutput>(*client, input);
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->request_info.status_code, 200);
  EXPECT_EQ(runtime_->sleeps(),
            (std::vector<milliseconds>{milliseconds(100), milliseconds(200), milliseconds(400)}));
}

TEST_F(AttemptLoopTest, RetryAfterIsHonouredAndBounded) {
  struct Case {
    int status;
    int retry_after;
    milliseconds wait;
  };
  // The header counts in seconds. 3 gives a wait of 3000 ms in place of the usual first 100 ms; 0
  // does not shorten that wait, so 100 ms remain; 3600 would be an hour and is held to 60000 ms.
  for (const Case& c : {Case{429, 3, milliseconds(3000)}, Case{503, 0, milliseconds(100)},
                        Case{429, 3600, milliseconds(60000)}}) {
    SCOPED_TRACE(c.retry_after);
    ASSERT_TRUE(emulator_->reset());
    // Must come before make_client(), which hands the runtime to the client. Otherwise the waits
    // of the earlier cases would still be in the list.
    runtime_ = std::make_shared<RecordingRuntime>();
    auto client = make_client(3);
    ASSERT_TRUE(client);
    // The fault hits once, so the second attempt succeeds and exactly one wait is recorded.
    ASSERT_TRUE(emulator_->inject("{\"key\": \"k\", \"status\": " + std::to_string(c.status) +
                                  ", \"retry_after\": " + std::to_string(c.retry_after) + "}"));
    TestInput input("GetObject", HttpMethodType::GET, "bkt", "k");
    Result<BodyOutput> output = send<BodyOutput>(*client, input);
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
    EXPECT_EQ(runtime_->sleeps(), std::vector<milliseconds>{c.wait});
  }
}

TEST_F(AttemptLoopTest, ClientSideAnswersAreNotRetried) {
  auto client = make_client(3);
  ASSERT_TRUE(client);
  platform::log::LogCapture capture;
  // A HEAD answer has no body: the status and the ec header tell.
  TestInput missing("HeadObject", HttpMethodType::HEAD, "bkt", "absent");
  Result<HeadOutput> head = send<HeadOutput>(*client, missing);
  ASSERT_FALSE(head.has_value());
  ASSERT_TRUE(head.error().is_server_error());
  EXPECT_EQ(head.error().server()->status_code, 404);
  // With no body to take a message from, the error text is made from the status, and the code
  // stays empty.
  EXPECT_EQ(head.error().server()->message, "unexpected status code: 404");
  EXPECT_EQ(head.error().server()->code, "");
  EXPECT_EQ(head.error().server()->ec, "0017-00000003");
  EXPECT_EQ(head.error().request_url(), emulator_->bucket_endpoint("bkt") + "/absent");

  ASSERT_TRUE(emulator_->inject(
      R"({"key": "k", "status": 403, "code": "AccessDenied", "message": "no", "ec": "0003-1"})"));
  TestInput denied("GetObject", HttpMethodType::GET, "bkt", "k");
  Result<BodyOutput> get = send<BodyOutput>(*client, denied);
  ASSERT_FALSE(get.has_value());
  ASSERT_TRUE(get.error().is_server_error());
  EXPECT_EQ(get.error().server()->status_code, 403);
  EXPECT_EQ(get.error().server()->code, "AccessDenied");
  EXPECT_EQ(get.error().server()->message, "no");
  EXPECT_EQ(get.error().server()->ec, "0003-1");

  EXPECT_TRUE(runtime_->sleeps().empty());
  // One request for the 404 and one for the 403, although three retries were allowed.
  EXPECT_EQ(logged_requests().size(), 2u);
  auto lines = loop_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  expect_line(
      lines[0], platform::log::Level::warn,
      "do HeadObject for bucket bkt and key absent finished, http status: 404, request id: " +
          head.error().server()->request_id + ", ec: 0017-00000003");
  expect_line(lines[1], platform::log::Level::warn,
              "do GetObject for bucket bkt and key k finished, http status: 403, request id: " +
                  get.error().server()->request_id + ", ec: 0003-1");
}

TEST_F(AttemptLoopTest, WrongSecretKeyGetsTheServiceError) {
  // The access key is right and only the secret differs, so the emulator knows the caller but
  // computes another signature.
  auto client = make_client(3, {}, "not-the-secret");
  ASSERT_TRUE(client);
  TestInput input("GetObject", HttpMethodType::GET, "bkt", "k");
  Result<BodyOutput> output = send<BodyOutput>(*client, input);
  ASSERT_FALSE(output.has_value());
  ASSERT_TRUE(output.error().is_server_error());
  const YorvServerError& server = *output.error().server();
  EXPECT_EQ(server.status_code, 403);
  EXPECT_EQ(server.code, "SignatureDoesNotMatch");
  auto requests = logged_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(server.request_id, requests[0].request_id);
  EXPECT_TRUE(runtime_->sleeps().empty());
}

TEST_F(AttemptLoopTest, MaxRetryCountZeroMakesOneAttempt) {
  auto client = make_client(0);
  ASSERT_TRUE(client);
  // A 503 would be retried if the limit allowed it, as RecoversAfterUnavailableAnswers shows, so
  // the single request is due to the limit of zero.
  ASSERT_TRUE(emulator_->inject(R"({"key": "k", "status": 503, "times": null})"));
  platform::log::LogCapture capture;
  TestInput input("HeadObject", HttpMethodType::HEAD, "bkt", "k");
  EXPECT_FALSE(send<HeadOutput>(*client, input).has_value());
  EXPECT_EQ(logged_requests().size(), 1u);
  EXPECT_EQ(loop_lines(capture).size(), 1u);
  EXPECT_TRUE(runtime_->sleeps().empty());
}

TEST_F(AttemptLoopTest, TransportFailuresAreRetriedOnlyForIdempotentOperations) {
  // Nothing listens on this port, so connecting fails and no HTTP answer ever arrives.
  auto closed = yorv_test::LoopbackPort::closed();
  ASSERT_TRUE(closed) << closed.error();
  const std::string endpoint = "http://localhost:" + std::to_string(closed->port());
  struct Case {
    std::string_view operation;
    std::vector<milliseconds> sleeps;
  };
  const Case cases[] = {
      {"HeadObject", {milliseconds(100), milliseconds(200), milliseconds(400)}},
      {"RenameObject", {}},
      {"PutObject", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    runtime_ = std::make_shared<RecordingRuntime>();
    auto client = make_client(3, endpoint);
    ASSERT_TRUE(client);
    platform::log::LogCapture capture;
    // All cases use HEAD, so it is the operation's name, not the HTTP method, that decides whether
    // the loop tries again.
    TestInput input(c.operation, HttpMethodType::HEAD, "bkt", "k");
    Result<HeadOutput> output = send<HeadOutput>(*client, input);
    ASSERT_FALSE(output.has_value());
    const YorvError& error = output.error();
    ASSERT_TRUE(error.is_client_error());
    EXPECT_EQ(error.message(), "do request error");
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->kind, GenericErrorKind::HttpRequestError);
    EXPECT_EQ(error.request_url(), "http://bkt.localhost:" + endpoint.substr(17) + "/k");
    EXPECT_EQ(runtime_->sleeps(), c.sleeps);
    auto lines = loop_lines(capture);
    // One line per attempt: four for HeadObject after its three waits, one for the others.
    ASSERT_EQ(lines.size(), c.sleeps.size() + 1);
    expect_line(lines.back(), platform::log::Level::warn,
                "do " + std::string(c.operation) + " for bucket bkt and key k failed");
  }
}

TEST_F(AttemptLoopTest, BodyCutInTransitIsRetriedLikeATransportFailure) {
  // Injected once for both cases, as the loop below does not reset the emulator. The answer starts
  // normally and breaks off after 1000 bytes of the 256 KiB, so the failure comes from reading the
  // body in BodyOutput::parse.
  ASSERT_TRUE(emulator_->inject(R"({"key": "big", "body_cut_after": 1000, "times": null})"));
  struct Case {
    std::string_view operation;
    std::size_t attempts;
  };
  for (const Case& c : {Case{"GetObject", 4}, Case{"RenameObject", 1}}) {
    SCOPED_TRACE(c.operation);
    runtime_ = std::make_shared<RecordingRuntime>();
    auto client = make_client(3);
    ASSERT_TRUE(client);
    TestInput input(c.operation, HttpMethodType::GET, "bkt", "big");
    Result<BodyOutput> output = send<BodyOutput>(*client, input);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message(), "stream read error");
    ASSERT_NE(output.error().source(), nullptr);
    EXPECT_EQ(output.error().source()->kind, GenericErrorKind::IoError);
    // Attempts are derived from the waits between them: three waits make four attempts, none makes
    // one.
    EXPECT_EQ(runtime_->sleeps().size() + 1, c.attempts);
    EXPECT_EQ(output.error().request_url(), emulator_->bucket_endpoint("bkt") + "/big");
  }
}

TEST_F(AttemptLoopTest, NameCheckFailureSendsAndLogsNothing) {
  auto client = make_client();
  ASSERT_TRUE(client);
  platform::log::LogCapture capture;
  for (auto [bucket, key, message] :
       {std::tuple{"Bad_Bucket", "k", "invalid bucket name, the character set is illegal"},
        std::tuple{"bkt", "", "invalid object name"}}) {
    TestInput input("GetObject", HttpMethodType::GET, bucket, key);
    // Without this the empty key would count as "no key" and the object name check would have
    // nothing to refuse.
    input.key_is_given();
    Result<BodyOutput> output = send<BodyOutput>(*client, input);
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().to_string(), std::string("message: ") + message);
    // The check comes before the translation, so there is no URL yet to attach to the error, and
    // the translation count stays at zero.
    EXPECT_EQ(output.error().request_url(), "");
    EXPECT_EQ(input.translations(), 0);
  }
  EXPECT_TRUE(logged_requests().empty());
  EXPECT_TRUE(loop_lines(capture).empty());
}

// libcurl would be asked for the host "bkt.127.0.0.1" or "bkt.[::1]": the
// request is refused before it is built instead.
TEST_F(AttemptLoopTest, BucketRequestsToAnIpAddressEndpointAreRefusedUnsent) {
  const std::string port = std::to_string(emulator_->port());
  platform::log::LogCapture capture;
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    auto client = make_client(0, "http://" + host + ":" + port);
    // The client itself can be built with an address as its endpoint; only requests that name a
    // bucket are refused.
    ASSERT_TRUE(client);
    for (auto [operation, method, key] : {std::tuple{"GetObject", HttpMethodType::GET, "k"},
                                          std::tuple{"HeadBucket", HttpMethodType::HEAD, ""}}) {
      SCOPED_TRACE(host + " " + operation);
      TestInput input(operation, method, std::string(kBucket), key);
      Result<BodyOutput> output = send<BodyOutput>(*client, input);
      ASSERT_FALSE(output.has_value());
      EXPECT_EQ(output.error().to_string(),
                "message: invalid endpoint for bucket requests: the host of " + host + ":" +
                    port + " is an IP address, and the bucket cannot be put in front of it");
      EXPECT_EQ(output.error().request_url(), "");
      EXPECT_EQ(input.translations(), 0);
    }
  }
  EXPECT_TRUE(logged_requests().empty());
  EXPECT_TRUE(loop_lines(capture).empty());
}

// What needs no bucket label still goes to the address.
TEST_F(AttemptLoopTest, IpAddressEndpointServesRequestsWithoutABucketLabel) {
  const std::string address = "127.0.0.1:" + std::to_string(emulator_->port());
  auto service_client = make_client(0, "http://" + address);
  ASSERT_TRUE(service_client);
  // With neither bucket nor key, nothing has to be put in front of the address.
  TestInput service("ListBuckets", HttpMethodType::GET, "", "");
  Result<BodyOutput> listed = send<BodyOutput>(*service_client, service);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(listed->request_info.status_code, 200);

  // Built by hand because make_client() offers no way to set is_custom_domain. With that set, the
  // endpoint's host is used as it stands, without the bucket.
  YorvClientBuilder builder;
  builder.ak(std::string(kAccessKey))
      .sk(std::string(kSecretKey))
      .region("test-region-1")
      .endpoint("http://" + address)
      .runtime(runtime_);
  builder.config().max_retry_count = 0;
  builder.config().dns_cache_async_refresh = false;
  builder.config().is_custom_domain = true;
  auto custom_client = std::move(builder).build();
  ASSERT_TRUE(custom_client.has_value()) << custom_client.error().to_string();
  // Only the way the request is addressed matters here, so its result is ignored and the
  // emulator's log is checked instead.
  TestInput object("GetObject", HttpMethodType::GET, std::string(kBucket), "k");
  (void)send<BodyOutput>(**custom_client, object);

  const std::vector<LoggedRequest> requests = logged_requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const LoggedRequest& request : requests) EXPECT_EQ(request.header("host"), address);
  // Second in the log because ListBuckets was sent first. The bucket shows up neither in the host
  // nor in the path.
  EXPECT_EQ(requests[1].path, "/k");
}

TEST_F(AttemptLoopTest, LabelsFollowTheNamesGiven) {
  auto client = make_client(0);
  ASSERT_TRUE(client);
  // Names no key, so the fault also hits requests that have none. With retries off, each of the
  // two requests then leaves one line.
  ASSERT_TRUE(emulator_->inject(R"({"status": 500, "times": null})"));
  platform::log::LogCapture capture;
  TestInput bucket_only("HeadBucket", HttpMethodType::HEAD, "bkt", "");
  (void)send<HeadOutput>(*client, bucket_only);
  TestInput service("ListBuckets", HttpMethodType::GET, "", "");
  (void)send<BodyOutput>(*client, service);
  auto lines = loop_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].message.starts_with("do HeadBucket for bucket bkt finished, "))
      << lines[0].message;
  EXPECT_TRUE(lines[1].message.starts_with("do ListBuckets finished, ")) << lines[1].message;
}

TEST_F(AttemptLoopTest, CallerHeaderWithLineBreakIsRefusedBeforeSending) {
  auto client = make_client(3);
  ASSERT_TRUE(client);
  // The last value is given its length, as the string would otherwise end at the NUL and the case
  // would test a plain "a".
  for (std::string value :
       {std::string("a\r\nx-injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    TestInput input("GetObject", HttpMethodType::GET, "bkt", "k");
    input.generic.request_header = StringMap{{"x-yorv-meta-note", value}};
    Result<BodyOutput> output = send<BodyOutput>(*client, input);
    ASSERT_FALSE(output.has_value());
    EXPECT_TRUE(output.error().is_client_error());
    // The refusal never quotes the value.
    EXPECT_EQ(output.error().to_string().find("injected"), std::string::npos);
  }
  EXPECT_TRUE(logged_requests().empty());
  EXPECT_TRUE(runtime_->sleeps().empty());
}

TEST_F(AttemptLoopTest, HeaderTheHttpClientRefusesFailsTheBuild) {
  auto client = make_client(3);
  ASSERT_TRUE(client);
  TestInput input("GetObject", HttpMethodType::GET, "bkt", "k");
  // Put in by the translation and not as a caller extra, so it is the building of the HTTP request
  // that has to refuse the space in the name.
  input.extra_header = StringMap{{"bad name", "v"}};
  Result<BodyOutput> output = send<BodyOutput>(*client, input);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().message(), "build request error");
  ASSERT_NE(output.error().source(), nullptr);
  EXPECT_EQ(output.error().source()->kind, GenericErrorKind::DefaultError);
  // By this point the URL has been worked out, so the error carries it, unlike the errors of the
  // earlier name checks.
  EXPECT_EQ(output.error().request_url(), emulator_->bucket_endpoint("bkt") + "/k");
  EXPECT_TRUE(logged_requests().empty());
  EXPECT_TRUE(runtime_->sleeps().empty());
}

TEST_F(AttemptLoopTest, TranslationFailureEndsWithoutUrl) {
  auto client = make_client(3);
  ASSERT_TRUE(client);
  platform::log::LogCapture capture;
  // The first attempt is sent and answered 500; the second cannot be built.
  ASSERT_TRUE(emulator_->inject(R"({"key": "k", "status": 500})"));
  TestInput input("GetObject", HttpMethodType::GET, "bkt", "k");
  // Lets translation 0 pass and fails translation 1, the first retry.
  input.fail_from_translation(1);
  Result<BodyOutput> output = send<BodyOutput>(*client, input);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().to_string(), "message: invalid range format");
  EXPECT_EQ(output.error().request_url(), "");
  // Only the wait before the second attempt is recorded. The failed translation ends the loop,
  // though two more retries were left.
  EXPECT_EQ(runtime_->sleeps(), std::vector<milliseconds>{milliseconds(100)});
  auto lines = loop_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  expect_line(lines[1], platform::log::Level::warn, "do GetObject for bucket bkt and key k failed");
}

TEST_F(AttemptLoopTest, UploadBodyCarriesItsCrcAndExpect) {
  auto client = make_client();
  ASSERT_TRUE(client);
  struct Case {
    std::size_t size;
    bool expect_continue;
  };
  // The sizes sit on both sides of the limit: 65536 bytes are still sent without Expect, and one
  // byte more brings it.
  for (const Case& c : {Case{65536, false}, Case{65537, true}, Case{10, false}}) {
    SCOPED_TRACE(c.size);
    ASSERT_TRUE(emulator_->reset());
    const std::string data = cycling_bytes(c.size);
    TestInput input("PutObjectFromBuffer", HttpMethodType::PUT, "bkt", "up");
    input.body.emplace();
    // Two buffers, sent without copying.
    input.body->push(platform::Bytes::copy_from(std::string_view(data).substr(0, c.size / 2)));
    input.body->push(platform::Bytes::copy_from(std::string_view(data).substr(c.size / 2)));
    Result<HeadOutput> output = send<HeadOutput>(*client, input);
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
    // The client's checksum, the one the service answers with and the stored bytes are all held
    // against the same data, so a buffer lost, repeated or out of order would show.
    EXPECT_EQ(output->computed_crc64, platform::crc64(0, data));
    EXPECT_EQ(output->request_info.header.at("x-yorv-hash-crc64ecma"),
              std::to_string(platform::crc64(0, data)));
    EXPECT_EQ(emulator_->get_object("bkt", "up"), data);
    auto requests = logged_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Expect").has_value(), c.expect_continue);
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(c.size));
  }
}

TEST_F(AttemptLoopTest, AppendCrcContinuesFromTheStartValue) {
  auto client = make_client();
  ASSERT_TRUE(client);
  const std::uint64_t start = platform::crc64(0, std::string_view("earlier"));
  TestInput input("PutObjectFromBuffer", HttpMethodType::PUT, "bkt", "up");
  input.body.emplace(platform::Bytes::copy_from(std::string_view("later")));
  input.start_crc64 = start;
  Result<HeadOutput> output = send<HeadOutput>(*client, input);
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  // A CRC can be carried on: starting from the value for "earlier" and adding "later" gives the
  // value for "earlierlater". Had the start value been ignored, the result would be that of
  // "later" alone.
  EXPECT_EQ(output->computed_crc64, platform::crc64(0, std::string_view("earlierlater")));
}

TEST_F(AttemptLoopTest, SlowSmallUploadIsLoggedAsHighLatency) {
  auto client = make_client();
  ASSERT_TRUE(client);
  // The delay happens in the emulator, so it really passes; the recording runtime does not shorten
  // it.
  ASSERT_TRUE(emulator_->inject(R"({"key": "up", "head_delay": 0.6})"));
  platform::log::LogCapture capture;
  TestInput input("PutObjectFromBuffer", HttpMethodType::PUT, "bkt", "up");
  input.body.emplace(platform::Bytes::copy_from(std::string_view("tiny")));
  Result<HeadOutput> output = send<HeadOutput>(*client, input);
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  auto lines = loop_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  // The upload succeeds, yet its line is a warning and begins with "high latency request" where a
  // normal one begins with "do".
  expect_line(lines[0], platform::log::Level::warn,
              "high latency request PutObjectFromBuffer for bucket bkt and key up succeed, http "
              "status: 200, request id: " +
                  output->request_info.request_id);
}

TEST_F(AttemptLoopTest, StreamUploadIsNeverRetried) {
  auto client = make_client(3);
  ASSERT_TRUE(client);
  // A 503 with a retry time is retried for GetObject in RetryAfterIsHonouredAndBounded. Here the
  // same kind of answer must end the loop, because the operation is PutObject.
  ASSERT_TRUE(
      emulator_->inject(R"({"key": "up", "status": 503, "retry_after": 1, "times": null})"));
  TestInput input("PutObject", HttpMethodType::PUT, "bkt", "up");
  input.body.emplace(platform::Bytes::copy_from(std::string_view("stream data")));
  Result<HeadOutput> output = send<HeadOutput>(*client, input);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().server()->status_code, 503);
  EXPECT_TRUE(runtime_->sleeps().empty());
  // A single translation shows that no second attempt was even prepared.
  EXPECT_EQ(input.translations(), 1);
}

}  // namespace
}  // namespace yorv_sdk

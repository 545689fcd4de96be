/*
 * Checks the rules for sending a failed request again: whether to repeat it, how long to wait
 * first, and when a slow transfer counts as worth logging. Errors built by the two helpers go into
 * check_need_retry together with an attempt count, a maximum and an operation name, and come back
 * as a wait in seconds and a retry flag. The wait then feeds retry_wait, which weighs it against
 * the back-off. The predicates behind these decisions have tables of their own, so a failure there
 * points at the rule rather than at the combined result. The tests share no state and can run in
 * any order.
 */
#include "yorv_sdk/request/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace yorv_sdk {
namespace {

// The texts are the same for every error built here, so two cases can differ only by status code
// or header. The header is taken by value and moved along into the error.
YorvError server_error(std::int64_t status, HeaderMap header = {}) {
  RequestInfo info;
  info.status_code = status;
  info.header = std::move(header);
  return YorvError::server_error_with_code("", "", "", "m", "", "", std::move(info));
}

// An empty cause gives the shape of a local refusal, such as a bad name. With a cause, the kind of
// GenericError is what the retry rules look at: io and http_request count as transport failures,
// while json, url_parse and default_error do not.
YorvError client_error_of(std::optional<GenericError> cause) {
  if (!cause) return YorvError::client_error("invalid object name");
  return YorvError::client_error_with_cause("failed", *cause);
}

// The attempt count is 0 and the maximum 3 in each row, so the limit never interferes and the
// outcome depends on error and operation alone.
TEST(CheckNeedRetryTest, ByErrorAndOperation) {
  struct Case {
    std::string_view name;
    YorvError error;
    std::string_view operation;
    // The wait in seconds comes first, then the retry flag. The two are independent: a 429 with
    // "7" gives {7, false} for AppendObject, and an unreadable wait gives {0, true} for GetObject.
    RetryDecision expected;
  };
  // Retry-After is read for 429 and 503 but not for 500, where "7" still gives 0. The exact
  // spelling is tried before the lower-case one, and the first header found settles it: "x"
  // followed by "9" gives 0, not 9. The whole text must be a number, so "7 " and "7.5" also give
  // 0. 9223372036854775808 is one more than INT64_MAX and yields 0 instead of being clamped.
  const Case cases[] = {
      {"500 ordinary", server_error(500), "GetObject", {0, true}},
      {"502 non-idempotent: it may have taken effect", server_error(502), "RenameObject",
       {0, false}},
      {"500 stream upload", server_error(500), "PutObject", {0, false}},
      {"503 buffer upload", server_error(503), "PutObjectFromBuffer", {0, true}},
      {"503 stream upload", server_error(503), "PutObject", {0, false}},
      {"599", server_error(599), "HeadObject", {0, true}},
      {"408 ordinary", server_error(408), "GetObject", {0, true}},
      {"408 non-idempotent", server_error(408), "RenameObject", {0, false}},
      {"408 stream upload", server_error(408), "UploadPart", {0, false}},
      {"404", server_error(404), "GetObject", {0, false}},
      {"403", server_error(403), "GetObject", {0, false}},
      {"409", server_error(409), "PutObjectFromBuffer", {0, false}},
      {"300", server_error(300), "GetObject", {0, false}},
      {"429 with lower-case retry-after",
       server_error(429, {{"retry-after", "7"}}),
       "GetObject",
       {7, true}},
      {"429 for a non-idempotent operation",
       server_error(429, {{"retry-after", "7"}}),
       "CreateBucket",
       {7, true}},
      {"429 for a stream upload keeps the value",
       server_error(429, {{"retry-after", "7"}}),
       "AppendObject",
       {7, false}},
      {"503 exact Retry-After first",
       server_error(503, {{"Retry-After", "2"}, {"retry-after", "9"}}),
       "GetObject",
       {2, true}},
      {"unreadable Retry-After ends the search",
       server_error(503, {{"Retry-After", "x"}, {"retry-after", "9"}}),
       "GetObject",
       {0, true}},
      {"trailing blank", server_error(503, {{"retry-after", "7 "}}), "GetObject", {0, true}},
      {"fraction", server_error(503, {{"retry-after", "7.5"}}), "GetObject", {0, true}},
      {"plus sign", server_error(429, {{"retry-after", "+12"}}), "GetObject", {12, true}},
      {"negative returned as read",
       server_error(429, {{"retry-after", "-3"}}),
       "GetObject",
       {-3, true}},
      {"lone sign", server_error(429, {{"retry-after", "-"}}), "GetObject", {0, true}},
      {"empty", server_error(429, {{"retry-after", ""}}), "GetObject", {0, true}},
      {"out of range",
       server_error(429, {{"retry-after", "9223372036854775808"}}),
       "GetObject",
       {0, true}},
      {"largest value",
       server_error(429, {{"retry-after", "9223372036854775807"}}),
       "GetObject",
       {INT64_MAX, true}},
      {"retry-after ignored on 500",
       server_error(500, {{"retry-after", "7"}}),
       "GetObject",
       {0, true}},
      {"io cause", client_error_of(GenericError::io("eof")), "GetObject", {0, true}},
      {"http cause",
       client_error_of(GenericError::http_request("refused")),
       "HeadObject",
       {0, true}},
      {"io cause non-idempotent",
       client_error_of(GenericError::io("eof")),
       "DeleteBucket",
       {0, false}},
      {"http cause stream upload",
       client_error_of(GenericError::http_request("x")),
       "ModifyObject",
       {0, false}},
      {"json cause", client_error_of(GenericError::json("bad")), "GetObject", {0, false}},
      {"default cause",
       client_error_of(GenericError::default_error("build")),
       "GetObject",
       {0, false}},
      {"url cause", client_error_of(GenericError::url_parse("bad", 1)), "GetObject", {0, false}},
      {"no cause", client_error_of(std::nullopt), "GetObject", {0, false}},
      {"operation names compare exactly", server_error(500), "putobject", {0, true}},
  };
  for (const Case& c : cases) {
    // The expectation below does not stop the loop, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_need_retry(c.error, 0, 3, c.operation), c.expected);
  }
}

// A request that must not reach the service twice is sent again only when
// the service refused it: a write at an offset would meet a moved offset,
// a rename a missing source, a bucket creation an existing bucket, all for
// work that was done.
TEST(CheckNeedRetryTest, NotRepeatableOnlyWhenTheServiceRefusedThem) {
  // Only the flag is recorded, because these errors carry no header and so have no wait to
  // compare.
  struct Case {
    std::string_view name;
    YorvError error;
    bool retried;
  };
  // 429 and 503 are the answers that say the work was not done. After 408, 500, 502, 504 or a lost
  // connection it may have been done, so these rows expect no repeat. 409 and a missing cause are
  // not retried for repeatable operations either.
  const Case cases[] = {
      {"429", server_error(429), true},
      {"503", server_error(503), true},
      {"408", server_error(408), false},
      {"500", server_error(500), false},
      {"502", server_error(502), false},
      {"504", server_error(504), false},
      {"409", server_error(409), false},
      {"http cause", client_error_of(GenericError::http_request("reset")), false},
      {"io cause", client_error_of(GenericError::io("eof")), false},
      {"no cause", client_error_of(std::nullopt), false},
  };
  // Ten operations against ten errors give 100 checks. The same ten names appear in MayRepeatTest,
  // which adds the stream forms AppendObject and ModifyObject, so a new operation of this kind
  // belongs in both lists.
  for (std::string_view operation :
       {"AppendObjectFromBuffer", "AppendObjectFromFile", "ModifyObjectFromBuffer",
        "ModifyObjectFromFile", "RenameObject", "CreateBucket", "DeleteBucket",
        "CreateMultipartUpload", "CompleteMultipartUpload", "AbortMultipartUpload"}) {
    for (const Case& c : cases) {
      // Two string_views cannot be joined with +, hence the conversions.
      SCOPED_TRACE(std::string(operation) + " " + std::string(c.name));
      EXPECT_EQ(check_need_retry(c.error, 0, 3, operation).retry, c.retried);
    }
  }
  // The service's wait is kept, and the maximum still ends the retries.
  const YorvError busy = server_error(503, {{"Retry-After", "4"}});
  // The parentheses around the expected value are needed: without them the macro would split its
  // arguments at the comma inside the braces.
  EXPECT_EQ(check_need_retry(busy, 0, 3, "AppendObjectFromFile"), (RetryDecision{4, true}));
  // At the maximum the wait is dropped too: the header still says 4, but the decision is {0,
  // false}.
  EXPECT_EQ(check_need_retry(busy, 3, 3, "AppendObjectFromFile"), (RetryDecision{0, false}));
  // The stream forms are never retried, and a put is retried as before.
  EXPECT_FALSE(check_need_retry(server_error(503), 0, 3, "AppendObject").retry);
  EXPECT_FALSE(check_need_retry(server_error(429), 0, 3, "ModifyObject").retry);
  EXPECT_TRUE(check_need_retry(server_error(500), 0, 3, "PutObjectFromBuffer").retry);
  EXPECT_TRUE(
      check_need_retry(client_error_of(GenericError::io("eof")), 0, 3, "PutObjectFromFile").retry);
}

// A write that forbids overwriting is one request that must not be repeated:
// after it took effect a repeat is refused. The same put without the
// condition is repeated as before.
TEST(CheckNeedRetryTest, WriteThatForbidsOverwritingIsNotRepeated) {
  // One request is changed step by step, so the order matters: no condition, then "false", then
  // "true". The checks on the decision further down rely on the header being left at "true".
  HttpRequest put;
  put.operation = "PutObjectFromBuffer";
  EXPECT_TRUE(may_repeat(put));
  // The value counts, not the presence of the header: "false" leaves the put repeatable.
  put.header["x-yorv-forbid-overwrite"] = "false";
  EXPECT_TRUE(may_repeat(put));
  put.header["x-yorv-forbid-overwrite"] = "true";
  EXPECT_FALSE(may_repeat(put));
  // Here the operation name is enough, without any header.
  HttpRequest rename;
  rename.operation = "RenameObject";
  EXPECT_FALSE(may_repeat(rename));

  const std::string_view op = put.operation;
  // The last argument can take away what the name allows. PutObjectFromBuffer is retried on a 500
  // when it is left out, but not when may_repeat(put) passes false.
  EXPECT_FALSE(check_need_retry(server_error(500), 0, 3, op, may_repeat(put)).retry);
  EXPECT_FALSE(
      check_need_retry(client_error_of(GenericError::http_request("reset")), 0, 3, op, false)
          .retry);
  // Even a request that must not be repeated is sent again after a 503, since the service refused
  // it and nothing took effect.
  EXPECT_TRUE(check_need_retry(server_error(503), 0, 3, op, false).retry);
  EXPECT_TRUE(check_need_retry(server_error(500), 0, 3, op, true).retry);
}

// Which writes are conditional, and which failures leave it open whether
// an attempt took effect: together they decide whether a repeat's 412 is
// the write's own doing.
TEST(ConditionalWriteTest, ConditionsOnTheReplacedObjectAndFailuresOfUnknownEffect) {
  struct RequestCase {
    std::string_view name;
    HttpMethodType method;
    std::string_view header;
    bool conditional;
  };
  // A condition counts with or without the x-yorv- prefix and in differing letter case, but only
  // on a method that writes. A copy-source condition concerns the object read, not the one
  // replaced, so it does not make the put conditional.
  const RequestCase requests[] = {
      {"put if-match", HttpMethodType::PUT, "x-yorv-if-match", true},
      {"put if-none-match, caller's spelling", HttpMethodType::PUT, "if-none-match", true},
      {"post If-Match", HttpMethodType::POST, "If-Match", true},
      {"delete if-match", HttpMethodType::DELETE, "X-Yorv-If-Match", true},
      {"conditional get", HttpMethodType::GET, "If-Match", false},
      {"conditional head", HttpMethodType::HEAD, "If-None-Match", false},
      {"copy source condition", HttpMethodType::PUT, "x-yorv-copy-source-if-match", false},
      {"plain put", HttpMethodType::PUT, "Content-Type", false},
  };
  for (const RequestCase& c : requests) {
    // A new request for each row keeps the header of one case out of the next. The header value is
    // the same throughout, so only method and name decide.
    HttpRequest request;
    request.method = c.method;
    request.header[std::string(c.header)] = "\"e\"";
    EXPECT_EQ(conditional_write(request), c.conditional) << c.name;
  }

  struct ErrorCase {
    std::string_view name;
    YorvError error;
    bool unknown;
  };
  // The unknown cases match the failures after which a rename is not repeated. A 503 or 429 did
  // nothing, a 412 or 404 is a definite answer, and a client error without a cause has no
  // transport failure behind it.
  const ErrorCase errors[] = {
      {"500", server_error(500), true},
      {"502", server_error(502), true},
      {"504", server_error(504), true},
      {"408", server_error(408), true},
      {"transport", client_error_of(GenericError::http_request("reset")), true},
      {"503: the service did nothing", server_error(503), false},
      {"429: the service did nothing", server_error(429), false},
      {"412: refused", server_error(412), false},
      {"404", server_error(404), false},
      {"local refusal", client_error_of(std::nullopt), false},
  };
  for (const ErrorCase& c : errors) EXPECT_EQ(effect_unknown(c.error), c.unknown) << c.name;
}

// The count must be below the maximum: with 3, counts 0, 1 and 2 allow a retry and 3 does not. A
// maximum of 0 or below turns retries off from the first failure.
TEST(CheckNeedRetryTest, StopsAtTheMaximum) {
  const YorvError error = server_error(503, {{"retry-after", "5"}});
  EXPECT_EQ(check_need_retry(error, 2, 3, "GetObject"), (RetryDecision{5, true}));
  EXPECT_EQ(check_need_retry(error, 3, 3, "GetObject"), (RetryDecision{0, false}));
  EXPECT_EQ(check_need_retry(error, 4, 3, "GetObject"), (RetryDecision{0, false}));
  EXPECT_EQ(check_need_retry(error, 0, 0, "GetObject"), (RetryDecision{0, false}));
  EXPECT_EQ(check_need_retry(error, 0, -1, "GetObject"), (RetryDecision{0, false}));
}

// This predicate answers only the question of the stream body. RenameObject passes here although
// may_repeat refuses it, so a retry needs more than this one answer. An unknown or empty name
// passes.
TEST(ServerErrorRetryableTest, OnlyStreamUploadsAreNot) {
  for (std::string_view name : {"PutObject", "AppendObject", "UploadPart", "ModifyObject"}) {
    EXPECT_FALSE(server_error_retryable(name)) << name;
  }
  for (std::string_view name :
       {"PutObjectFromBuffer", "UploadPartFromFile", "RenameObject", "GetObject", ""}) {
    EXPECT_TRUE(server_error_retryable(name)) << name;
  }
}

// The operations whose request the service may have carried out when the
// connection died: never repeated, also not by the HTTP client.
TEST(MayRepeatTest, NotTheNonIdempotentOnesNorTheWritesAtAnOffset) {
  for (std::string_view name :
       {"CreateBucket", "DeleteBucket", "CreateMultipartUpload", "CompleteMultipartUpload",
        "AbortMultipartUpload", "AppendObject", "ModifyObject", "RenameObject",
        "AppendObjectFromBuffer", "AppendObjectFromFile", "ModifyObjectFromBuffer",
        "ModifyObjectFromFile"}) {
    EXPECT_FALSE(may_repeat(name)) << name;
  }
  // PutObject and UploadPart may be repeated by this rule, yet check_need_retry still turns them
  // down as stream uploads. The two rules are separate, and passing one does not imply passing the
  // other.
  for (std::string_view name : {"GetObject", "HeadBucket", "PutObject", "PutObjectFromBuffer",
                                "UploadPart", "UploadPartFromFile", "DeleteObject", ""}) {
    EXPECT_TRUE(may_repeat(name)) << name;
  }
}

// The size is in bytes and the threshold in KiB: 100 * 1024 - 1 bytes is still below a threshold
// of 100, while 100 * 1024 is not. The time must exceed 500 ms, so 501 counts and 500 does not.
TEST(HighLatencyTest, AllConditionsMustHold) {
  struct Case {
    std::string_view name;
    std::int64_t threshold;
    std::uint64_t cost_ms;
    std::int64_t data_size;
    std::string_view operation;
    bool expected;
  };
  // Each row expected to be false changes a single field of the first row, so it shows that this
  // one condition is enough to suppress the log.
  const Case cases[] = {
      {"slow small upload", 100, 600, 10 * 1024, "PutObject", true},
      {"download to file", 100, 501, 1, "GetObjectToFile", true},
      {"99 KiB is below 100", 100, 600, 100 * 1024 - 1, "UploadPartFromFile", true},
      {"100 KiB moved", 100, 600, 100 * 1024, "PutObject", false},
      {"500 ms is not slow", 100, 500, 10 * 1024, "PutObject", false},
      {"threshold 0", 0, 600, 10 * 1024, "PutObject", false},
      {"negative threshold", -1, 600, 10 * 1024, "PutObject", false},
      {"plain download", 100, 600, 10 * 1024, "GetObject", false},
      {"head", 100, 600, 10 * 1024, "HeadObject", false},
      {"unknown size", 100, 600, -1, "PutObject", false},
      {"empty body", 100, 600, 0, "PutObject", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exceed_high_latency_log_threshold(c.threshold, c.cost_ms, c.data_size, c.operation),
              c.expected);
  }
}

TEST(RetryWaitTest, BackoffDoublesUpToTheCap) {
  using std::chrono::milliseconds;
  // The wait is 100 ms times 2 to the power n: n = 6 gives 6400, and n = 7 would give 12800 but is
  // held at 10000. The rows from 63 on guard the calculation, since shifting a 64-bit value by 64
  // or more is undefined in C++.
  const std::pair<std::uint32_t, milliseconds> backoff[] = {
      {0, milliseconds(100)},    {1, milliseconds(200)},
      {2, milliseconds(400)},    {3, milliseconds(800)},
      {6, milliseconds(6400)},   {7, milliseconds(10000)},
      {8, milliseconds(10000)},  {63, milliseconds(10000)},
      {64, milliseconds(10000)}, {UINT32_MAX, milliseconds(10000)},
  };
  for (auto [n, expected] : backoff) EXPECT_EQ(retry_wait(n, 0), expected) << n;
}

TEST(RetryWaitTest, RetryAfterWinsWhenLongerAndIsBounded) {
  using std::chrono::milliseconds;
  struct Case {
    std::uint32_t n;
    std::int64_t retry_after;
    milliseconds expected;
  };
  // Retry-After is in seconds and the longer wait wins: 5 s loses to the 6400 ms back-off of n =
  // 6, while 3 s beats 100 ms. From 60 s on the result stays at 60000 ms. INT64_MAX seconds would
  // overflow if multiplied by 1000 before being bounded. Negative values, which check_need_retry
  // passes on as read, fall back to the back-off.
  const Case cases[] = {
      {0, 3, milliseconds(3000)},          {0, 0, milliseconds(100)},
      {2, -5, milliseconds(400)},          {6, 5, milliseconds(6400)},  // the back-off is longer
      {0, 60, milliseconds(60000)},        {0, 61, milliseconds(60000)},
      {0, INT64_MAX, milliseconds(60000)}, {0, INT64_MIN, milliseconds(100)},
  };
  for (const Case& c : cases) {
    // The rows have no names, but no Retry-After value occurs twice, so it identifies the failing
    // one.
    SCOPED_TRACE(c.retry_after);
    EXPECT_EQ(retry_wait(c.n, c.retry_after), c.expected);
  }
}

}  // namespace
}  // namespace yorv_sdk

/*
 * Fixes when a failed attempt is made again and how long the wait before it lasts.
 * check_need_retry weighs the error, the retry number, the limit, the operation name and the
 * overwrite flag, and yields a delay in seconds with a yes or no. retry_wait combines a retry
 * number with such a delay into the actual wait. The operation sets tested last explain many rows
 * of the decision table, so a name moved between sets changes decisions there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "qorvel_yorv_sdk/request/attempt.h"

namespace qorvel_yorv_sdk {
namespace {

// Stands for a failure the service answered itself; the decision then depends on the status and,
// for 429 and 503, on Retry-After.
YorvError server(std::int64_t status, HeaderMap header = {}) {
  YorvServerError error;
  error.status_code = status;
  error.header = std::move(header);
  return YorvError(std::move(error));
}

// Stands for a failure without a status; the decision then depends on the kind of cause, and
// having no cause means no further attempt.
YorvError client(std::optional<GenericError> cause) {
  return YorvError(YorvClientError{"failed", std::move(cause)});
}

TEST(RetryTest, DecisionTable) {
  struct Case {
    std::string_view name;
    YorvError error;
    std::uint64_t retry_number;
    std::string_view operation;
    // Read as the seconds taken from Retry-After, then whether to go again. Zero seconds leaves
    // the wait to the back-off.
    RetryDecision expected;
    bool forbid_overwrite = false;
  };
  // The last argument tells whether the request may have reached the service. With true, an upload
  // from a buffer is not repeated; with false, it is.
  const GenericError reset = GenericError::http_request("connection reset", true);
  const GenericError refused = GenericError::http_request("connection refused", false);
  // Compare 503 and 502 on CompleteMultipartUpload: the first goes again, the second does not.
  // Stream uploads are refused even on 503, while the buffer variant of the same put is allowed.
  const Case cases[] = {
      {"the limit ends everything", server(503), 3, "GetObject", {0, false}},
      {"408 on an idempotent operation", server(408), 0, "GetObject", {0, true}},
      {"408 on a non-idempotent one", server(408), 0, "CompleteMultipartUpload", {0, false}},
      {"408 on a stream upload", server(408), 0, "PutObject", {0, false}},
      {"503 with a Retry-After", server(503, {{"Retry-After", "2"}}), 0, "GetObject", {2, true}},
      {"429 with a lower-case Retry-After", server(429, {{"retry-after", "+3"}}), 1, "HeadObject", {3, true}},
      {"a Retry-After that is a date counts 0", server(503, {{"retry-after", "Tue, 02 Jan 2024 03:04:05 GMT"}}), 0, "GetObject", {0, true}},
      {"503 on a stream upload", server(503), 0, "PutObject", {0, false}},
      {"503 on a non-idempotent one", server(503), 0, "CompleteMultipartUpload", {0, true}},
      // Other server errors may follow the work: only requests that may
      // run twice go again.
      {"500 on an append", server(500), 0, "AppendObjectFromBuffer", {0, false}},
      {"502 on a completion", server(502), 0, "CompleteMultipartUpload", {0, false}},
      {"504 on a put that forbids overwriting", server(504), 0, "PutObjectFromBuffer",
       {0, false}, true},
      {"500 on a copy that forbids overwriting", server(500), 0, "CopyObject", {0, false}, true},
      {"408 on a put that forbids overwriting", server(408), 0, "PutObjectFromBuffer",
       {0, false}, true},
      {"503 on a put that forbids overwriting", server(503), 0, "PutObjectFromBuffer",
       {0, true}, true},
      {"500 on a put that may overwrite", server(500), 0, "PutObjectFromBuffer", {0, true}},
      {"500 on a read", server(500), 0, "GetObject", {0, true}},
      {"500 on a stream part", server(500), 0, "UploadPart", {0, false}},
      {"404", server(404), 0, "GetObject", {0, false}},
      {"a transport failure of a read", client(reset), 0, "GetObject", {0, true}},
      {"a transport failure of a listing", client(reset), 0, "ListObjectsType2", {0, true}},
      {"an upload that may have reached the service", client(reset), 0, "PutObjectFromBuffer", {0, false}},
      {"a part that may have reached the service", client(reset), 0, "UploadPartFromFile", {0, false}},
      {"an upload that never left", client(refused), 0, "PutObjectFromBuffer", {0, true}},
      {"a copy that forbids overwriting and may have reached the service", client(reset), 0,
       "CopyObject", {0, false}, true},
      {"a copy that may overwrite", client(reset), 0, "CopyObject", {0, true}},
      {"an append never repeats a client error", client(refused), 0, "AppendObjectFromFile", {0, false}},
      {"a file that could not be opened", client(GenericError::io("no such file")), 0, "PutObjectFromFile", {0, true}},
      {"the same for an append", client(GenericError::io("no such file")), 0, "AppendObjectFromFile", {0, false}},
      {"a JSON fault", client(GenericError::json("bad")), 0, "ListObjectsType2", {0, false}},
      {"no cause", client(std::nullopt), 0, "GetObject", {0, false}},
  };
  for (const Case& c : cases) {
    // The limit is 3 for the whole table, so the row with retry number 3 stops although its 503
    // would otherwise be repeated.
    EXPECT_EQ(check_need_retry(c.error, c.retry_number, 3, c.operation, c.forbid_overwrite),
              c.expected)
        << c.name;
  }
  EXPECT_EQ(check_need_retry(server(503), 0, 0, "GetObject"), (RetryDecision{0, false}))
      << "a limit of 0 makes one attempt";
}

TEST(RetryTest, WaitsDoubleUpToTenSeconds) {
  using std::chrono::milliseconds;
  // The wait is 100 ms times two to the power n: n = 6 gives 6400, and n = 7 would give 12800 but
  // is cut to 10000. At n = 60 the plain product no longer fits 64 bits, so the ceiling has to
  // hold without computing it.
  const std::pair<std::uint64_t, std::int64_t> backoff[] = {{0, 100},   {1, 200},   {2, 400},
                                                            {3, 800},   {4, 1600},  {5, 3200},
                                                            {6, 6400},  {7, 10000}, {60, 10000}};
  for (const auto& [n, ms] : backoff) EXPECT_EQ(retry_wait(n, 0), milliseconds(ms)) << n;
  // A Retry-After longer than the back-off is waited out, up to the same
  // ceiling; a negative one changes nothing.
  EXPECT_EQ(retry_wait(0, 2), milliseconds(2000));
  // The longer wait wins: the back-off of 3200 ms beats the 2000 ms asked for.
  EXPECT_EQ(retry_wait(5, 2), milliseconds(3200));
  EXPECT_EQ(retry_wait(0, 3600), milliseconds(10000));
  // Converting this many seconds to 64-bit milliseconds would overflow, so the value must be
  // limited before it is scaled.
  EXPECT_EQ(retry_wait(0, INT64_MAX), milliseconds(10000));
  EXPECT_EQ(retry_wait(1, -5), milliseconds(200));
}

TEST(RetryTest, OperationSets) {
  for (std::string_view name : {"AppendObject", "PutObject", "UploadPart"}) {
    EXPECT_TRUE(is_stream_upload_operation(name)) << name;
    EXPECT_FALSE(server_error_retryable(name)) << name;
  }
  // Names match by exact case.
  EXPECT_FALSE(is_stream_upload_operation("putobject"));
  EXPECT_TRUE(is_no_idempotent_operation("RenameObject"));
  // This put may be repeated as such; the table above shows that forbidding overwrites is what
  // stops it after a 500.
  EXPECT_FALSE(is_no_idempotent_operation("PutObjectFromBuffer"));
  EXPECT_TRUE(is_upload_operation("UploadPartFromFile"));
  // A copy is not an upload here, which is why a transport failure that may have reached the
  // service still lets it go again.
  EXPECT_FALSE(is_upload_operation("CopyObject"));
}

}  // namespace
}  // namespace qorvel_yorv_sdk

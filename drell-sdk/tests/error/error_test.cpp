// The SDK's error: display texts, detailed messages, what is retried; and
// the judging of answers: the service's error from a failing status, the
// request id and headers of an answer, the preview of a body.
#include "drell_sdk/error/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drell_sdk/client/response_check.h"
#include "platform/http/error.h"

namespace drell_sdk {
namespace {

using client::body_preview;
using client::build_response_info;
using client::check_status;
using client::ensure_copy_file_success;
using error::DrellError;
using error::Error;
using Headers = std::vector<platform::http::Header>;

// The failure kind and curl's own code are set independently, because the error judges them
// separately: `timed_out` with 28 makes a timeout, while `http` with 7 is a connect failure known
// only by its curl code.
platform::Error transport(platform::Errc code, int curl_code, std::string message) {
  return platform::Error{code, std::move(message), curl_code};
}

TEST(DrellErrorDisplay, EachKindHasItsText) {
  struct Case {
    Error error;
    std::string display;
  };
  // The parts in parentheses appear only when they are known: with request id `r1` and status 404
  // both follow the message, with no request id only `(status=500)` does. A kind that wraps
  // another error appends that error's display, so three attempts around `client("x")` end in
  // `client error: x`.
  const std::vector<Case> cases = {
      {Error::client("oauth: stopped"), "client error: oauth: stopped"},
      {Error::json("missing field `FilePath`"), "json error: missing field `FilePath`"},
      {Error::invalid_response("empty response body"), "invalid response: empty response body"},
      {Error(DrellError{"NotFound", "Gone", "r1", {}, 404}),
       "drell server error: [NotFound] Gone (request_id=r1) (status=404)"},
      // The empty message stands between two blanks.
      {Error(DrellError{"", "", std::nullopt, {}, 500}), "drell server error: []  (status=500)"},
      {Error::http_send(transport(platform::Errc::timed_out, 28, "Timeout was reached")),
       "http error: Timeout was reached"},
      {Error(Error::MaxRetriesExceeded{3, std::make_shared<const Error>(Error::client("x"))}),
       "max retries exceeded (3 attempts): client error: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(DrellErrorDisplay, DetailedMessagesNameTheTransportFacts) {
  // `http_send` and `http_body` share the prefix `http error: ` in the short text. Only the
  // detailed message tells them apart, by `request:true` for a failed send and `body:true` for a
  // failed body read.
  const Error timeout =
      Error::http_send(transport(platform::Errc::timed_out, 28, "Timeout was reached"));
  EXPECT_EQ(timeout.detailed_message(),
            "http error: Timeout was reached; curl={timeout:true, connect:false, request:true, "
            "body:false, status:None}; source_chain=Timeout was reached");
  const Error body = Error::http_body(transport(platform::Errc::http, 56, "Recv failure"));
  EXPECT_EQ(body.detailed_message(),
            "http error: Recv failure; curl={timeout:false, connect:false, request:false, "
            "body:true, status:None}; source_chain=Recv failure");
  // A server error has no transport facts to add, so both texts are equal.
  const Error server(DrellError{"Busy", "Later", std::nullopt, {}, 503});
  EXPECT_EQ(server.detailed_message(), server.display());
  // The display already ends in the source's short text, and the detailed message then adds the
  // source's detailed one. The words `Timeout was reached` therefore occur more than once, which
  // is expected.
  const Error retries(Error::MaxRetriesExceeded{2, std::make_shared<const Error>(timeout)});
  EXPECT_EQ(retries.detailed_message(),
            retries.display() + "; source=" + timeout.detailed_message());
}

TEST(DrellErrorDisplay, RetryableAreTheBusyStatusesAndTransportTimeoutsAndConnectFailures) {
  // The retryable statuses are a fixed set, not the whole 5xx range: 501 and 504 stand in the
  // second loop among those that are not retried.
  for (std::uint16_t status : {500, 502, 503, 429, 408}) {
    EXPECT_TRUE(Error(DrellError{"", "", {}, {}, status}).is_retryable()) << status;
  }
  for (std::uint16_t status : {400, 401, 404, 409, 501, 504}) {
    EXPECT_FALSE(Error(DrellError{"", "", {}, {}, status}).is_retryable()) << status;
  }
  // Without a status there is nothing to judge by, and the answer is no retry.
  EXPECT_FALSE(Error(DrellError{"", "", {}, {}, std::nullopt}).is_retryable());
  EXPECT_TRUE(Error::http_send(transport(platform::Errc::timed_out, 28, "t")).is_retryable());
  // CURLE_COULDNT_CONNECT: a connect failure.
  EXPECT_TRUE(Error::http_send(transport(platform::Errc::http, 7, "refused")).is_retryable());
  // The same `Errc::http` as the refused connection, but curl code 56: a connection that broke
  // while receiving is not retried, so the curl code alone decides between the two.
  EXPECT_FALSE(Error::http_send(transport(platform::Errc::http, 56, "recv")).is_retryable());
  EXPECT_FALSE(Error::client("x").is_retryable());
  EXPECT_FALSE(Error::json("x").is_retryable());
  EXPECT_FALSE(Error::invalid_response("x").is_retryable());
}

// Runs `check_status` on an answer that must fail and returns a copy of the server error, since
// `checked` dies with the call. The checks are `EXPECT`s because gtest's `ASSERT` macros need a
// function returning void. After a failed check an empty record comes back, so the test goes on
// without touching a missing error.
DrellError server_error(int status, const Headers& headers, std::string_view body) {
  auto checked = check_status(status, headers, body);
  EXPECT_FALSE(checked);
  if (checked) return {};
  EXPECT_NE(checked.error().server(), nullptr);
  return checked.error().server() ? *checked.error().server() : DrellError{};
}

TEST(CheckStatus, ReadsTheEnvelopeTheFlatRecordOrThePreview) {
  struct Case {
    const char* name;
    int status;
    Headers headers;
    std::string body;
    DrellError expected;  // headers left out of the comparison
  };
  // A body that parses as a record gives its fields, even when it has none: `{}` yields an empty
  // code. A body that does not parse yields `UnknownError` with its preview as the message, so an
  // empty body and `{}` differ only in the code. The header's request id fills in when the body
  // states none, as with `r2`. A `x-drell-request-id` that is present but unreadable still blocks
  // the fallback to `x-request-id`.
  const std::vector<Case> cases = {
      {"envelope",
       404,
       {},
       R"({"Error":{"Code":"NotFound","Message":"Gone","RequestId":"r1"}})",
       {"NotFound", "Gone", "r1", {}, 404}},
      {"lower-case envelope and aliases",
       409,
       {},
       R"({"error":{"code":"C","message":"M","request_id":"r3"}})",
       {"C", "M", "r3", {}, 409}},
      {"request id from the header",
       404,
       {{"X-Drell-Request-Id", "r2"}},
       R"({"Error":{"Code":"NotFound","Message":"Gone"}})",
       {"NotFound", "Gone", "r2", {}, 404}},
      {"unusable drell id hides x-request-id",
       404,
       {{"x-drell-request-id", "bad\x80id"}, {"x-request-id", "r4"}},
       "{}",
       {"", "", std::nullopt, {}, 404}},
      {"x-request-id alone", 500, {{"x-request-id", "r5"}}, "{}", {"", "", "r5", {}, 500}},
      {"flat record",
       503,
       {},
       R"({"code":"Busy","message":"Later"})",
       {"Busy", "Later", std::nullopt, {}, 503}},
      {"null envelope reads as a flat record",
       500,
       {},
       R"({"Error":null})",
       {"", "", std::nullopt, {}, 500}},
      {"empty body", 502, {}, "", {"UnknownError", "", std::nullopt, {}, 502}},
      {"html",
       502,
       {},
       "<html>bad gateway</html>",
       {"UnknownError", "<html>bad gateway</html>", std::nullopt, {}, 502}},
      {"alias given twice is no record",
       400,
       {},
       R"({"Code":"A","code":"B"})",
       {"UnknownError", R"({"Code":"A","code":"B"})", std::nullopt, {}, 400}},
      {"an array is no record",
       400,
       {},
       R"(["C","M"])",
       {"UnknownError", R"(["C","M"])", std::nullopt, {}, 400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DrellError error = server_error(c.status, c.headers, c.body);
    error.headers.clear();
    EXPECT_EQ(error, c.expected);
  }
  // The status of the answer is carried into the error, so a 503 read from a flat record is
  // retryable without a look at its code.
  const DrellError busy = server_error(503, {}, R"({"code":"Busy","message":"Later"})");
  EXPECT_TRUE(Error(busy).is_retryable());
}

TEST(CheckStatus, SuccessIsBelow300AndARedirectIsAnError) {
  // The body `junk` would not parse as a record, yet it does no harm here: a success status is
  // accepted whatever the body holds.
  for (int status : {200, 204, 206, 299}) EXPECT_TRUE(check_status(status, {}, "junk")) << status;
  // A redirect is not the answer asked for: reporting it as success would
  // hand its body to the caller as the file's content.
  for (int status : {300, 301, 304, 307, 399}) {
    const DrellError error = server_error(status, {}, "");
    EXPECT_EQ(error.status, status);
    EXPECT_EQ(error.code, "UnknownError");
  }
}

TEST(ResponseInfo, KeepsVisibleHeadersUnderLowerCaseNamesTheLastValueWinning) {
  const Headers headers = {{"X-Drell-Request-Id", "abc"}, {"Content-Type", "a"},
                           {"X-Drell-Meta-K", "first"},   {"x-drell-meta-k", "second"},
                           {"X-Bad", "line\nbreak"},      {"X-Tab", "a\tb"}};
  const types::ResponseInfo info = build_response_info(206, headers);
  EXPECT_EQ(info.status, 206);
  EXPECT_EQ(info.request_id, "abc");
  EXPECT_EQ(info.header("x-drell-meta-k"), "second");
  EXPECT_EQ(info.header("x-tab"), "a\tb");
  EXPECT_FALSE(info.header("x-bad"));
  EXPECT_FALSE(info.header("X-Drell-Meta-K"));  // stored names are lower case
  // Six headers go in and four stay: `X-Bad` is dropped for its line break, and the two spellings
  // of `x-drell-meta-k` fold into one entry.
  EXPECT_EQ(info.headers.size(), 4u);
  // A missing request id is an empty string here, whereas `DrellError` leaves it unset.
  EXPECT_EQ(build_response_info(200, {}).request_id, "");
}

TEST(BodyPreview, CutsAt16384BytesAndRepairsBrokenUtf8) {
  // The limit is inclusive: exactly 16384 bytes pass without the truncation mark.
  EXPECT_EQ(body_preview(std::string(16384, 'a')), std::string(16384, 'a'));
  EXPECT_EQ(body_preview(std::string(20000, 'a')), std::string(16384, 'a') + "...(truncated)");
  // A character cut at the boundary becomes one replacement character.
  const std::string cut = std::string(16383, 'a') + "\xC3\xA9";
  // 16383 bytes plus a two-byte character make 16385, one too many. The cut leaves the lone lead
  // byte C3, which is replaced by the three bytes of U+FFFD, so a preview can be longer than 16384
  // bytes even before its mark.
  EXPECT_EQ(body_preview(cut), std::string(16383, 'a') + "\xEF\xBF\xBD...(truncated)");
  EXPECT_EQ(body_preview("ok \xFF"), "ok \xEF\xBF\xBD");
}

TEST(CopyStatus, SuccessInAnyCaseBetweenWhiteSpace) {
  for (const char* status : {"Success", "SUCCESS", "  success\r\n", "\tSuCcEsS "}) {
    EXPECT_TRUE(ensure_copy_file_success(status)) << status;
  }
  // The whole word must match: a text that merely begins like it, such as `success!`, is refused,
  // and so is an empty status.
  for (const char* status : {"Failed", "Succeeded", "", "success!"}) {
    auto checked = ensure_copy_file_success(status);
    ASSERT_FALSE(checked) << status;
    EXPECT_EQ(checked.error().display(),
              std::string("invalid response: copy_file response status is not Success: ") + status);
  }
  // The message quotes the status after trimming, so the blanks around `Failed` are gone.
  EXPECT_EQ(ensure_copy_file_success("  Failed ").error().display(),
            "invalid response: copy_file response status is not Success: Failed");
}

}  // namespace
}  // namespace drell_sdk

// Errors made by the core, translation of the other SDKs' errors, storage
// class texts and header lookups.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::common {
namespace {

using yorv_sdk::GenericErrorKind;
using yorv_sdk::StorageClassType;
using yorv_sdk::YorvClientError;
using yorv_sdk::YorvError;
using yorv_sdk::YorvServerError;

// Both makers have to give an error equal to the SDK's own `client_error`: the message unchanged,
// no source behind it and no request URL.
TEST(NewYorvError, IsThePlainClientErrorOfTheSdk) {
  const std::string message = "allocate buffer is aborted";
  for (const YorvError& error : {new_yorv_error(message), new_yorv_error_with_string(message)}) {
    EXPECT_EQ(error, YorvError::client_error(message));
    ASSERT_TRUE(error.is_client_error());
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.source(), nullptr);
    EXPECT_TRUE(error.request_url().empty());
  }
}

using DrellServerError = drell_sdk::error::DrellError;
using DrellError = drell_sdk::error::Error;

// The input and the expected record list their fields in different orders, so the mapping goes by
// meaning: `status` becomes `status_code` and `headers` becomes `header`.
TEST(TransDrellError, ServerErrorKeepsItsFieldsAndDefaultsTheMissingOnes) {
  struct Case {
    DrellServerError input;
    YorvServerError expected;
  };
  // The second case gives no request id, headers or status. The translated error then has status 0
  // and leaves the other fields at their defaults, instead of being refused or turned into a
  // client error.
  const Case cases[] = {
      {{.code = "NotFound",
        .message = "Gone",
        .request_id = "r1",
        .headers = {{"x-a", "1"}},
        .status = 404},
       {.message = "Gone",
        .code = "NotFound",
        .status_code = 404,
        .request_id = "r1",
        .header = {{"x-a", "1"}}}},
      {{.code = "Internal", .message = "boom"},
       {.message = "boom", .code = "Internal", .status_code = 0}},
  };
  for (const Case& c : cases) {
    const YorvError error = trans_drell_error(DrellError(c.input));
    // This has to be an ASSERT: the next line dereferences `server()`, which makes sense only for
    // a server error.
    ASSERT_TRUE(error.is_server_error()) << c.input.code;
    EXPECT_EQ(*error.server(), c.expected) << c.input.code;
  }
}

// The message is the error's display text, a prefix for its kind followed by its own text. A retry
// wrapper puts its text in front of the last error's, so 3 attempts ending in an invalid response
// read "max retries exceeded (3 attempts): invalid response: empty response body".
TEST(TransDrellError, OtherKindsBecomeClientErrorsWithTheirDisplayText) {
  auto last =
      std::make_shared<const DrellError>(DrellError::InvalidResponse{"empty response body"});
  struct Case {
    DrellError input;
    std::string message;
  };
  // In the last case a server error sits inside the retry wrapper. It does not come out as a
  // server error: its code, request id and status 503 survive only as text in the message.
  const Case cases[] = {
      {DrellError::Json{"expected value at line 1 column 1"},
       "json error: expected value at line 1 column 1"},
      {DrellError::Client{"empty namespace"}, "client error: empty namespace"},
      {DrellError::InvalidResponse{"empty response body"}, "invalid response: empty response body"},
      {DrellError::MaxRetriesExceeded{3, last},
       "max retries exceeded (3 attempts): invalid response: empty response body"},
      {DrellError::MaxRetriesExceeded{
           2, std::make_shared<const DrellError>(DrellServerError{"Slow", "wait", "r9", {}, 503})},
       "max retries exceeded (2 attempts): drell server error: [Slow] wait (request_id=r9) "
       "(status=503)"},
  };
  for (const Case& c : cases) {
    const YorvError error = trans_drell_error(c.input);
    // Whole errors are compared, not just messages, so a result of another kind with the same text
    // would fail.
    EXPECT_EQ(error, YorvError::client_error(c.message));
  }
}

// A transport failure, alone or as the last of the SDK's attempts, keeps
// its kind: callers look into a request whose answer was lost.
TEST(TransDrellError, TransportFailuresStayTransportFailures) {
  const auto lost = [] {
    return DrellError::http_send(platform::Error{platform::Errc::http, "empty reply", 52});
  };
  struct Case {
    DrellError input;
    std::string message;
  };
  // The wrapped case shows which text goes where: the message carries the retry prefix and the
  // "http error: " prefix, while the source keeps the bare "empty reply" of the inner failure.
  const Case cases[] = {
      {lost(), "http error: empty reply"},
      {DrellError::MaxRetriesExceeded{2, std::make_shared<const DrellError>(lost())},
       "max retries exceeded (2 attempts): http error: empty reply"},
  };
  for (const Case& c : cases) {
    const YorvError error = trans_drell_error(c.input);
    ASSERT_TRUE(error.is_client_error()) << c.message;
    EXPECT_EQ(error.message(), c.message);
    // The source is dereferenced below, so a missing one has to end the test here.
    ASSERT_NE(error.source(), nullptr) << c.message;
    EXPECT_EQ(error.source()->kind, GenericErrorKind::HttpRequestError) << c.message;
    EXPECT_EQ(error.source()->text, "empty reply") << c.message;
    // The message tells that text already; the error's text form does not repeat it.
    EXPECT_EQ(error.to_string(), "message: " + c.message);
  }
}

// A refused connect is no lost answer only when the SDK's attempt loop says
// that no attempt of the call sent anything; a failure wrapped as the last
// of several attempts says nothing of the others.
TEST(TransDrellError, OnlyTheLoopsOwnFailureTellsThatNothingWasSent) {
  const auto refused = [](bool nothing_sent) {
    DrellError error =
        DrellError::http_send(platform::Error{platform::Errc::http, "refused", 7});
    // `std::get` throws if the error holds another alternative than `Http`, so this line also
    // depends on `http_send` building that one. The flag is set for both values, leaving nothing
    // to its default.
    std::get<DrellError::Http>(error.kind()).nothing_sent = nothing_sent;
    return error;
  };
  struct Case {
    const char* label;
    DrellError input;
    bool nothing_sent;
  };
  // The third case wraps an error whose own flag is true and still expects false. Copying the
  // inner flag through the retry wrapper would claim that nothing was sent when only the last
  // attempt is known.
  const Case cases[] = {
      {"every attempt refused", refused(true), true},
      {"an earlier attempt went out", refused(false), false},
      {"the last of several attempts",
       DrellError::MaxRetriesExceeded{2, std::make_shared<const DrellError>(refused(true))}, false},
  };
  for (const Case& c : cases) {
    const YorvError error = trans_drell_error(c.input);
    ASSERT_NE(error.source(), nullptr) << c.label;
    EXPECT_EQ(error.source()->nothing_sent, c.nothing_sent) << c.label;
  }
}

using QorvelYorvCauseKind = qorvel_yorv_sdk::GenericErrorKind;
using QorvelYorvClientError = qorvel_yorv_sdk::YorvClientError;
using QorvelYorvServerError = qorvel_yorv_sdk::YorvServerError;
using QorvelYorvCause = qorvel_yorv_sdk::GenericError;

// The two SDKs have separate enums for the cause, so each kind is mapped by name. A new kind needs
// a row here as well as a mapping.
TEST(TransQorvelYorvError, ClientErrorKeepsMessageCauseKindAndPayload) {
  struct Case {
    QorvelYorvCauseKind kind;
    GenericErrorKind expected;
  };
  const Case cases[] = {
      {QorvelYorvCauseKind::UrlParseError, GenericErrorKind::UrlParseError},
      {QorvelYorvCauseKind::DateTimeParseError, GenericErrorKind::DateTimeParseError},
      {QorvelYorvCauseKind::HttpRequestError, GenericErrorKind::HttpRequestError},
      {QorvelYorvCauseKind::IoError, GenericErrorKind::IoError},
      {QorvelYorvCauseKind::JsonError, GenericErrorKind::JsonError},
      {QorvelYorvCauseKind::DefaultError, GenericErrorKind::DefaultError},
  };
  for (const Case& c : cases) {
    // Text and number are the same for each kind: the number 7 has to arrive as `parser_code` even
    // where the cause does not come from a parser.
    const YorvError error = trans_qorvel_yorv_error(
        QorvelYorvClientError{"do request error", QorvelYorvCause{c.kind, "broken pipe", 7}});
    ASSERT_TRUE(error.is_client_error());
    const YorvClientError expected{
        .message = "do request error",
        .cause =
            yorv_sdk::GenericError{.kind = c.expected, .text = "broken pipe", .parser_code = 7}};
    EXPECT_EQ(*error.client(), expected) << static_cast<int>(c.kind);
  }
  // With an empty cause the result equals a plain client error; no default cause is made up for
  // it.
  const YorvError without_cause = trans_qorvel_yorv_error(QorvelYorvClientError{"bad", {}});
  EXPECT_EQ(without_cause, YorvError::client_error("bad"));
}

TEST(TransQorvelYorvError, ACallThatSentNothingStaysOne) {
  // Both values are tried, so a translation that set the flag to a constant would fail one of the
  // rounds.
  for (const bool nothing_sent : {true, false}) {
    QorvelYorvCause cause = QorvelYorvCause::http_request("refused", false);
    cause.nothing_sent = nothing_sent;
    // The message "Request failed: refused" already contains the cause's text. This mark has to
    // survive the translation so that the text form below shows "refused" once and not a second
    // time.
    cause.in_message = true;
    const YorvError error =
        trans_qorvel_yorv_error(QorvelYorvClientError{"Request failed: refused", cause});
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->nothing_sent, nothing_sent);
    EXPECT_EQ(error.to_string(), "message: Request failed: refused");
  }
}

// `status_code` stands last in the input and in the middle of the expected record. The copy has to
// match fields by name, since their positions differ.
TEST(TransQorvelYorvError, ServerErrorMovesEveryFieldAndLeavesTheRestEmpty) {
  const YorvError error = trans_qorvel_yorv_error(QorvelYorvServerError{
      .message = "denied",
      .code = "AccessDenied",
      .host_id = "h",
      .resource = "/b/k",
      .request_id = "r",
      .ec = "0003-00000001",
      .header = {{"x-yorv-request-id", "r"}},
      .status_code = 403,
  });
  ASSERT_TRUE(error.is_server_error());
  // Fields not named here keep their defaults, so the comparison below also notices a value that
  // landed in a field with no counterpart in the input.
  const YorvServerError expected{.message = "denied",
                                 .code = "AccessDenied",
                                 .host_id = "h",
                                 .resource = "/b/k",
                                 .status_code = 403,
                                 .request_id = "r",
                                 .ec = "0003-00000001",
                                 .header = {{"x-yorv-request-id", "r"}}};
  EXPECT_EQ(*error.server(), expected);
}

// Builds inputs and expected results alike. Request id and `ec` are the same in both, so the
// comparison fails if naming the object loses either of them.
YorvError server_error(std::int64_t status, std::string message) {
  YorvServerError server;
  server.status_code = status;
  server.message = std::move(message);
  server.request_id = "rid-1";
  server.ec = "0017-00000003";
  return YorvError(std::move(server));
}

// A 404 answer to a head carries no body: the error the backends make of it
// names the object and says that it does not exist, after the text it had.
TEST(NameMissingObject, A404TellsWhichObjectDoesNotExist) {
  // The key holds a slash and a space and is expected between the quotes exactly as given, without
  // escaping.
  const std::string missing = R"(the specified key does not exist: key "dir/a b" in bucket "bkt")";
  struct Case {
    const char* name;
    YorvError input;
    YorvError expected;
  };
  // The separator ": " appears only when there was a text before it: an empty message becomes the
  // new text alone. A 403 and a client error come back unchanged, because neither says that the
  // object is missing.
  const Case cases[] = {
      {"the SDK's text for a bodiless 404", server_error(404, "unexpected status code: 404"),
       server_error(404, "unexpected status code: 404: " + missing)},
      {"a 404 without any text", server_error(404, ""), server_error(404, missing)},
      {"another status", server_error(403, "unexpected status code: 403"),
       server_error(403, "unexpected status code: 403")},
      {"a client error", YorvError::client_error("request timeout"),
       YorvError::client_error("request timeout")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_missing_object(c.input, "bkt", "dir/a b"), c.expected);
  }
}

// Matching is by exact spelling: lower case, a space on either side, the empty text and an unknown
// name give no value rather than a default class.
TEST(TransStorageClass, ExactNamesOnly) {
  struct Case {
    std::string text;
    std::optional<StorageClassType> expected;
  };
  const Case cases[] = {
      {"STANDARD", StorageClassType::Standard},
      {"IA", StorageClassType::Ia},
      {"ARCHIVE_FR", StorageClassType::ArchiveFr},
      {"INTELLIGENT_TIERING", StorageClassType::IntelligentTiering},
      {"COLD_ARCHIVE", StorageClassType::ColdArchive},
      {"ARCHIVE", StorageClassType::Archive},
      {"DEEP_COLD_ARCHIVE", StorageClassType::DeepColdArchive},
      {"standard", std::nullopt},
      {" STANDARD", std::nullopt},
      {"STANDARD ", std::nullopt},
      {"", std::nullopt},
      {"GLACIER", std::nullopt},
  };
  for (const Case& c : cases) {
    // The function is called with a view and with an owned string; both forms have to give the
    // same answer.
    EXPECT_EQ(trans_storage_class(std::string_view(c.text)), c.expected) << c.text;
    EXPECT_EQ(trans_storage_class(std::string(c.text)), c.expected) << c.text;
  }
}

// The lookup returns an empty text both for an absent header and for one that is present but
// empty, as "missing" and "expires" show, so a caller cannot tell the two apart. Names are
// case-sensitive: "Content-Range" does not find "content-range".
TEST(HeaderLookup, ExactNameOrEmpty) {
  const std::unordered_map<std::string, std::string> headers{
      {"x-yorv-hash-crc64ecma", "123"}, {"content-range", "bytes 0-9/10"}, {"expires", ""}};
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"x-yorv-hash-crc64ecma", "123"},
      {"content-range", "bytes 0-9/10"},
      {"Content-Range", ""},
      {" content-range", ""},
      {"expires", ""},
      {"missing", ""},
  };
  for (const Case& c : cases) {
    // Both lookup functions run over the same table, so their results cannot drift apart.
    EXPECT_EQ(get_header_value_str(headers, c.name), c.expected) << c.name;
    EXPECT_EQ(get_header_value_string(headers, c.name), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::common

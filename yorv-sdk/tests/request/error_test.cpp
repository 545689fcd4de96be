/*
 * Fixes what callers can observe of YorvError and of the two body readers that report through it.
 * The first tests build client and server errors with the factory functions and check accessors,
 * display text, debug text and copying. The later ones decode JSON into ErrorResponse, turn such a
 * body into a server error, and decode plain text, expecting a failure to arrive as a client error
 * whose source holds the cause. sample_info supplies the response data that most of the server
 * errors take over, so its values recur in the expected texts.
 */
#include "yorv_sdk/request/error.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "yorv_sdk/request/json_decode.h"

namespace yorv_sdk {
namespace {

// The status 403 and the id "rid-1" are repeated literally in expected strings further down, so a
// value changed here has to be changed there too.
RequestInfo sample_info() {
  RequestInfo info;
  info.request_id = "rid-1";
  info.id2 = "id2-1";
  info.header = {{"x-yorv-request-id", "rid-1"}, {"content-type", "application/json"}};
  info.status_code = 403;
  return info;
}

TEST(YorvErrorTest, ClientErrorDisplaysMessageAndReportsNoSource) {
  YorvError error = YorvError::client_error("invalid object name");
  // A wrong variant has to stop the test here, because client() is dereferenced on the next line.
  ASSERT_TRUE(error.is_client_error());
  EXPECT_FALSE(error.client()->cause.has_value());
  EXPECT_EQ(error.request_url(), "");
  // Without a cause the text ends after the message; no empty "cause:" part is appended.
  EXPECT_EQ(error.to_string(), "message: invalid object name");
  EXPECT_EQ(error.source(), nullptr);
}

TEST(YorvErrorTest, CauseDisplaysItsTextAloneAndIsTheSource) {
  // Every kind displays its carried text only, never its kind name.
  const std::vector<GenericError> causes = {
      GenericError::io("connection reset"),
      GenericError::http_request("connection reset"),
      GenericError::json("connection reset"),
      GenericError::default_error("connection reset"),
      GenericError::url_parse("connection reset", 3),
      GenericError::date_time_parse("connection reset", 1),
  };
  for (const GenericError& cause : causes) {
    SCOPED_TRACE(generic_error_kind_name(cause.kind));
    YorvError error = YorvError::client_error_with_cause("stream read error", cause);
    EXPECT_EQ(error.to_string(), "message: stream read error, cause: connection reset");
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(*error.source(), cause);
  }
}

TEST(YorvErrorTest, OnlyHttpRequestAndIoCausesAreTransportFailures) {
  // The text is "x" in all six calls, so the answer can depend on nothing but the kind.
  EXPECT_TRUE(GenericError::http_request("x").is_transport());
  EXPECT_TRUE(GenericError::io("x").is_transport());
  EXPECT_FALSE(GenericError::json("x").is_transport());
  EXPECT_FALSE(GenericError::default_error("x").is_transport());
  EXPECT_FALSE(GenericError::url_parse("x").is_transport());
  EXPECT_FALSE(GenericError::date_time_parse("x").is_transport());
}

TEST(YorvErrorTest, ServerErrorWithCodeTakesArgumentsInTheirOrder) {
  // Six string arguments stand in a row, and the compiler would accept any two of them swapped.
  // Each has its own value here, so that a swap shows up in the field checks below.
  YorvError error =
      YorvError::server_error_with_code("AccessDenied", "0003-00000001", "obj/key", "denied",
                                        "host-9", "/bkt/obj/key", sample_info());
  ASSERT_TRUE(error.is_server_error());
  const YorvServerError& server = *error.server();
  EXPECT_EQ(server.code, "AccessDenied");
  EXPECT_EQ(server.ec, "0003-00000001");
  EXPECT_EQ(server.key, "obj/key");
  EXPECT_EQ(server.message, "denied");
  EXPECT_EQ(server.host_id, "host-9");
  EXPECT_EQ(server.resource, "/bkt/obj/key");
  EXPECT_EQ(server.status_code, 403);
  EXPECT_EQ(server.request_id, "rid-1");
  EXPECT_EQ(server.id2, "id2-1");
  EXPECT_EQ(server.header, sample_info().header);
  // The factory takes no URL and RequestInfo does not bring one in, so the field stays empty until
  // set_request_url is called.
  EXPECT_EQ(server.request_url, "");
  EXPECT_EQ(error.source(), nullptr);
}

TEST(YorvErrorTest, ServerErrorDisplayShowsEcOnlyWhenPresent) {
  YorvError with_ec = YorvError::server_error_with_code("NoSuchKey", "0017-00000003", "", "gone",
                                                        "", "", sample_info());
  EXPECT_EQ(
      with_ec.to_string(),
      "status_code: 403, code: NoSuchKey, request_id: rid-1, ec: 0017-00000003, message: gone");
  // Key, host id and resource are filled in here and still do not appear in the text, so the
  // display leaves them out even when they are known.
  YorvError without_ec =
      YorvError::server_error_with_code("NoSuchKey", "", "k", "gone", "h", "r", sample_info());
  EXPECT_EQ(without_ec.to_string(),
            "status_code: 403, code: NoSuchKey, request_id: rid-1, message: gone");
}

TEST(YorvErrorTest, SetRequestUrlReplacesOnlyTheUrl) {
  YorvError error =
      YorvError::server_error_with_code("Code", "ec", "k", "m", "h", "r", sample_info());
  const YorvError before = error;
  error.set_request_url("http://b.localhost/first");
  // The second call shows that a URL already set is overwritten, not kept or extended.
  error.set_request_url("http://b.localhost/second");
  EXPECT_EQ(error.request_url(), "http://b.localhost/second");
  // Clearing the URL on a copy and comparing it with the error saved earlier proves that no other
  // compared field moved, without listing the fields one by one.
  YorvError restored = error;
  restored.set_request_url("");
  EXPECT_EQ(restored, before);

  YorvError client =
      YorvError::client_error_with_cause("do request error", GenericError::http_request("refused"));
  client.set_request_url("http://b.localhost/k");
  EXPECT_EQ(client.request_url(), "http://b.localhost/k");
  EXPECT_EQ(client.message(), "do request error");
  // The URL can be read through request_url() but is no part of the display text, so a log line
  // made from to_string() alone lacks it.
  EXPECT_EQ(client.to_string(), "message: do request error, cause: refused");
}

TEST(YorvErrorTest, DebugFormNamesVariantAndFields) {
  YorvError client =
      YorvError::client_error_with_cause("stream read error", GenericError::io("eof"));
  // The debug text writes the cause as Some(kind(text)) or None and prints empty fields too,
  // whereas to_string drops what is absent and never names the kind.
  EXPECT_EQ(client.debug_string(),
            "YorvClientError { message: \"stream read error\", cause: Some(IoError(\"eof\")), "
            "request_url: \"\" }");
  EXPECT_EQ(YorvError::client_error("x").debug_string(),
            "YorvClientError { message: \"x\", cause: None, request_url: \"\" }");

  RequestInfo info;
  info.status_code = 500;
  info.request_id = "r";
  YorvError server = YorvError::server_error_with_code("C", "E", "K", "M", "H", "R", info);
  // One letter per field makes the mapping readable. The printed order is not the argument order:
  // C, E, K, M, H, R go in and M, C, H, R, E, K come out.
  EXPECT_EQ(server.debug_string(),
            "YorvServerError { message: \"M\", code: \"C\", host_id: \"H\", resource: \"R\", "
            "status_code: 500, request_id: \"r\", ec: \"E\", key: \"K\", id2: \"\", header: {}, "
            "request_url: \"\" }");
}

TEST(YorvErrorTest, DebugFormEscapesBytesFromTheNetwork) {
  // A response header whose name ends inside a character, and fields with
  // quotes, line breaks and bytes that are not UTF-8.
  RequestInfo info;
  info.status_code = 403;
  // E2 82 opens a three-byte character whose last byte is missing, so both bytes are escaped. In
  // the value, C3 A9 is a complete character and is printed as it is, while the lone ED is
  // escaped.
  info.header["x-name\xE2\x82"] = "caf\xC3\xA9\xED";
  YorvError server =
      YorvError::server_error_with_code("C\"", "E", "k\nx", "M\xFF", "H", "R", std::move(info));
  EXPECT_EQ(server.debug_string(),
            "YorvServerError { message: \"M\\xff\", code: \"C\\\"\", host_id: \"H\", "
            "resource: \"R\", status_code: 403, request_id: \"\", ec: \"E\", key: \"k\\nx\", "
            "id2: \"\", header: {\"x-name\\xe2\\x82\": \"caf\xC3\xA9\\xed\"}, request_url: \"\" }");

  YorvError client = YorvError::client_error_with_cause(
      "bad \xE2\x82", GenericError::default_error("\t\x01"));
  client.set_request_url("http://b.localhost/\xF0\x9F");
  EXPECT_EQ(client.debug_string(),
            "YorvClientError { message: \"bad \\xe2\\x82\", cause: Some(DefaultError(\"\\t\\u{1}\")), "
            "request_url: \"http://b.localhost/\\xf0\\x9f\" }");
}

TEST(YorvErrorTest, CopiesAreDeep) {
  YorvError original =
      YorvError::server_error_with_code("C", "E", "K", "M", "H", "R", sample_info());
  YorvError copy = original;
  // The copy is changed through its mutable server() pointer. If copies shared their state, the
  // extra header and the URL would turn up in the original below.
  copy.server()->header["extra"] = "1";
  copy.set_request_url("u");
  EXPECT_EQ(original.server()->header.count("extra"), 0u);
  EXPECT_EQ(original.request_url(), "");
}

TEST(ErrorResponseTest, DecodesMembersByExactName) {
  // Names are matched exactly, including the one lower-case name, canonical_request. Unknown
  // members are skipped: "code" neither overwrites "Code" nor counts as a duplicate of it.
  auto decoded = parse_json_by_buf<ErrorResponse>(std::string_view(
      R"({"Code":"SignatureDoesNotMatch","Message":"bad sig","HostId":"h","Resource":"/b/k",)"
      R"("EC":"0002-00000001","Key":"k","canonical_request":"GET\n/","StringToSign":"s",)"
      R"("SignatureProvided":"p","RequestId":"ignored","code":"lower-case is another name"})"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(decoded->code, "SignatureDoesNotMatch");
  EXPECT_EQ(decoded->message, "bad sig");
  EXPECT_EQ(decoded->host_id, "h");
  EXPECT_EQ(decoded->resource, "/b/k");
  EXPECT_EQ(decoded->ec, "0002-00000001");
  EXPECT_EQ(decoded->key, "k");
  EXPECT_EQ(decoded->canonical_request, "GET\n/");
  EXPECT_EQ(decoded->string_to_sign, "s");
  EXPECT_EQ(decoded->signature_provided, "p");
}

TEST(ErrorResponseTest, AbsentMembersStayEmpty) {
  // The bodies cover an empty object, white space around and inside the braces, and an unknown
  // member whose nested value has to be skipped as a whole.
  for (std::string_view body : {"{}", " \n\t{ }\r\n", R"({"Other":{"nested":[1,2,null]}})"}) {
    SCOPED_TRACE(body);
    auto decoded = parse_json_by_buf<ErrorResponse>(body);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    EXPECT_EQ(*decoded, ErrorResponse{});
  }
}

TEST(ErrorResponseTest, ArrayOfStringsIsNotReadByPosition) {
  // A decoder that fills a struct by position would take "NoSuchKey" for the code. Here an array
  // is refused before any element is used.
  auto decoded =
      parse_json_by_buf<ErrorResponse>(std::string_view(R"(["NoSuchKey", "gone", "h"])"));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(), "parse json error");
  ASSERT_NE(decoded.error().source(), nullptr);
  // Just the start is compared, which leaves whatever follows it in the text free to change.
  EXPECT_TRUE(decoded.error().source()->text.starts_with("invalid type: array, expected struct"))
      << decoded.error().source()->text;
}

TEST(ErrorResponseTest, RefusesWrongShapes) {
  struct Case {
    std::string_view body;
    // Must occur somewhere in the cause text. An empty value is found in any text, so those rows
    // check that decoding fails in the usual form and leave the wording open.
    std::string_view cause_contains;
  };
  // Nothing is converted to a string: a number, a boolean and null are refused, so null is not the
  // same as an absent member. The last row joins two literals into {"Code":"a"}{}, which shows
  // that content after a complete object is an error too.
  const Case cases[] = {
      {R"({"Code":404})", "Code"},
      {R"({"Message":"a","Message":"b"})", "duplicate field `Message`"},
      {R"({"EC":null})", "EC"},
      {R"({"Key":true})", "Key"},
      {R"({"HostId":{}})", "HostId"},
      {R"({"Resource":[]})", "Resource"},
      {"null", "struct ErrorResponse"},
      {R"("text")", "struct ErrorResponse"},
      {"", ""},
      {"{} x", ""},
      {R"({"Code":"a"})"
       "{}",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto decoded = parse_json_by_buf<ErrorResponse>(c.body);
    ASSERT_FALSE(decoded.has_value());
    const YorvError& error = decoded.error();
    ASSERT_TRUE(error.is_client_error());
    EXPECT_EQ(error.message(), "parse json error");
    ASSERT_NE(error.source(), nullptr);
    EXPECT_EQ(error.source()->kind, GenericErrorKind::JsonError);
    EXPECT_NE(error.source()->text.find(c.cause_contains), std::string::npos)
        << error.source()->text;
    // The decoder knows no URL; set_request_url can add it to the error afterwards.
    EXPECT_EQ(error.request_url(), "");
  }
}

TEST(ErrorResponseTest, ServerErrorFromBodyKeepsRequestInfoFromTheResponse) {
  ErrorResponse body;
  body.code = "AccessDenied";
  body.message = "no";
  body.host_id = "h";
  body.resource = "r";
  body.ec = "ec-body";
  body.key = "k";
  body.canonical_request = "not kept";
  // Code, message, host id, resource, ec and key come from the body, while request id, id2 and
  // status come from the response info. The decoder skips a RequestId in the body, so the info is
  // the one source of that id.
  YorvError error = YorvError::server_error_from_response(body, sample_info());
  const YorvServerError& server = *error.server();
  EXPECT_EQ(server.code, "AccessDenied");
  EXPECT_EQ(server.message, "no");
  EXPECT_EQ(server.host_id, "h");
  EXPECT_EQ(server.resource, "r");
  EXPECT_EQ(server.ec, "ec-body");
  EXPECT_EQ(server.key, "k");
  EXPECT_EQ(server.request_id, "rid-1");
  EXPECT_EQ(server.id2, "id2-1");
  EXPECT_EQ(server.status_code, 403);
  EXPECT_EQ(server.request_url, "");
}

TEST(ResponseStringTest, ValidTextPassesAndInvalidBytesAreNamed) {
  // The é takes two bytes, so the success path is tried with more than ASCII.
  auto text = parse_response_string_by_buf(platform::Bytes::copy_from(std::string_view("héllo")));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "héllo");

  struct Case {
    std::string_view bytes;
    std::string_view cause;
  };
  // The index is the byte offset where the bad sequence starts, and the length counts the bytes
  // that could still have begun a character. In E4 B8 'x', E4 B8 is a good start and 'x' does not
  // continue it: 2 bytes from index 0. In ED A0 the second byte is already not allowed, which
  // gives 1. Input that ends inside a character is "incomplete" instead. F4 90 80 80 would be
  // 0x110000, just above the last code point.
  const Case cases[] = {
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"a\xc3", "incomplete utf-8 byte sequence from index 1"},
      {"\xe4\xb8x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    auto result = parse_response_string_by_buf(platform::Bytes::copy_from(c.bytes));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "trans string error");
    ASSERT_NE(result.error().source(), nullptr);
    EXPECT_EQ(result.error().source()->kind, GenericErrorKind::DefaultError);
    EXPECT_EQ(result.error().source()->text, c.cause);
  }
}

}  // namespace
}  // namespace yorv_sdk

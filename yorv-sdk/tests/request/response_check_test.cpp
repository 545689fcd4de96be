/*
 * Checks the path of an answer from its headers to a typed output or an error.
 * collect_response_headers splits the headers into request info, user metadata and the ec value;
 * check_and_parse then hands a 2xx answer to the output type's parse and turns any other status
 * into a server error. The output types defined here record what they were given, or fail on
 * purpose, to show which way was taken. The body sources do the same for read_body, whose size
 * limit and read failures are checked apart from parse_json and server_error_from_body.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "stop_test.h"
#include "support/records_test_support.h"
#include "yorv_sdk/body/reader.h"
#include "yorv_sdk/request/json_decode.h"
#include "yorv_sdk/request/output.h"

namespace yorv_sdk {
namespace {

using records_testing::response_with;
using records_testing::run_on_two_workers;
using records_testing::two_worker_runtime;

using platform::Bytes;
using platform::http::Header;

// Any method but HEAD is labelled GetObject, PUT and DELETE included, so the operation name says
// nothing about the method in those tests.
HttpRequest request_with(HttpMethodType method) {
  HttpRequest request;
  request.operation = method == HttpMethodType::HEAD ? "HeadObject" : "GetObject";
  request.bucket = "bkt";
  request.key = "k";
  request.method = method;
  return request;
}

// An output that keeps what the check handed to it.
struct RecordingOutput {
  RequestInfo request_info;
  HeaderMap meta;
  std::string operation;
  int status = 0;

  // Shared by the coroutine and the immediate parse, so both record the same things. The status
  // comes from the response itself, which lets a test compare it with the one in request_info.
  static RecordingOutput record(const HttpRequest& request,
                                const platform::http::Response& response,
                                RequestInfo request_info, HeaderMap meta) {
    RecordingOutput output;
    output.request_info = std::move(request_info);
    output.meta = std::move(meta);
    output.operation = std::string(request.operation);
    output.status = response.status();
    return output;
  }
  // The parameters are taken by value, so they live in the coroutine's frame and stay valid
  // however late it is resumed.
  static asio::awaitable<Result<RecordingOutput>> parse(HttpRequest request,
                                                        platform::http::Response response,
                                                        RequestInfo request_info, HeaderMap meta) {
    co_return record(request, response, std::move(request_info), std::move(meta));
  }
};

// An output that parses without waiting: the check must take parse_now,
// whose record says so, and never the coroutine.
struct ImmediateOutput : RecordingOutput {
  // Only parse_now sets this, so true proves which parse ran.
  bool parsed_now = false;

  static asio::awaitable<Result<ImmediateOutput>> parse(HttpRequest, platform::http::Response,
                                                        RequestInfo, HeaderMap) {
    // Taking this way turns into an error result, which fails the test that expects a value.
    co_return client_error("the coroutine parse was taken");
  }
  static Result<ImmediateOutput> parse_now(const HttpRequest& request,
                                           platform::http::Response& response,
                                           RequestInfo request_info, HeaderMap meta) {
    ImmediateOutput output;
    // record() returns the base type, so only the base part is assigned; parsed_now is set
    // separately afterwards.
    static_cast<RecordingOutput&>(output) =
        record(request, response, std::move(request_info), std::move(meta));
    output.parsed_now = true;
    return output;
  }
};

// An output whose parse always fails, as a CRC mismatch would.
struct FailingOutput {
  RequestInfo request_info;
  static asio::awaitable<Result<FailingOutput>> parse(HttpRequest, platform::http::Response,
                                                      RequestInfo, HeaderMap) {
    co_return client_error("expect crc64 1, actual crc64 2");
  }
};

// Checked here so that a type that stops fitting the concept is reported at this line and not from
// inside check_and_parse.
static_assert(OutputParser<RecordingOutput>);
static_assert(OutputParser<FailingOutput>);

// Names are stored in lower case, so the two spellings of the request id fall on one entry and the
// later value wins: eight headers go in and seven entries come out.
TEST(CollectResponseHeadersTest, HeaderMapRequestIdsAndEc) {
  CollectedHeaders collected =
      collect_response_headers(response_with(200, {{"X-Yorv-Request-Id", "first"},
                                                   {"x-yorv-request-id", "second"},
                                                   {"X-Yorv-Id-2", "id-two"},
                                                   {"x-yorv-ec", "0003-1"},
                                                   {"Content-Length", "12"},
                                                   {"x-binary", "caf\xc3\xa9"},
                                                   {"x-tab", "a\tb"},
                                                   {"x-empty", ""}}));
  const RequestInfo& info = collected.request_info;
  EXPECT_EQ(info.status_code, 200);
  EXPECT_EQ(info.request_id, "second");
  EXPECT_EQ(info.id2, "id-two");
  EXPECT_EQ(collected.ec, "0003-1");
  EXPECT_EQ(info.header.at("x-yorv-request-id"), "second");
  EXPECT_EQ(info.header.at("x-yorv-ec"), "0003-1");
  // The map's lookup is case-sensitive, so the name as sent finds nothing and callers have to ask
  // in lower case.
  EXPECT_EQ(info.header.count("Content-Length"), 0u);
  EXPECT_EQ(info.header.at("content-length"), "12");
  // A value with bytes outside printable ASCII keeps its entry but reads as empty, so it looks the
  // same as the header that was sent empty. A tab is accepted.
  EXPECT_EQ(info.header.at("x-binary"), "");
  EXPECT_EQ(info.header.at("x-tab"), "a\tb");
  EXPECT_EQ(info.header.at("x-empty"), "");
  EXPECT_EQ(info.header.size(), 7u);
}

TEST(CollectResponseHeadersTest, UnprintableRequestIdReadsEmpty) {
  CollectedHeaders collected =
      collect_response_headers(response_with(404, {{"x-yorv-request-id", "id\x80"}}));
  EXPECT_EQ(collected.request_info.request_id, "");
  EXPECT_EQ(collected.request_info.header.at("x-yorv-request-id"), "");
}

TEST(CollectResponseHeadersTest, AbsentIdsAreEmpty) {
  // Missing headers give empty strings, not an error, so a caller cannot tell an absent id from an
  // unreadable one.
  CollectedHeaders collected = collect_response_headers(response_with(204, {}));
  EXPECT_EQ(collected.request_info.request_id, "");
  EXPECT_EQ(collected.request_info.id2, "");
  EXPECT_EQ(collected.ec, "");
  EXPECT_TRUE(collected.request_info.header.empty());
  EXPECT_TRUE(collected.meta.empty());
}

TEST(CollectResponseHeadersTest, UserMetadataIsPercentDecoded) {
  struct Case {
    std::string_view name;
    std::string header_name;
    std::string value;
    // The expected name without its x-yorv-meta- prefix, and the value, both decoded.
    std::optional<std::pair<std::string, std::string>> entry;  // nullopt: left out
  };
  // Decoding turns "x%2By+z" into "x+y+z": %2B becomes a plus, and a literal plus is not read as a
  // blank. A percent sign without two hex digits is kept as text. An entry is dropped when its
  // name or value decodes to bytes that are not UTF-8, as %FF or a lone %C3 do, whereas an
  // unprintable raw value keeps its entry and reads as empty.
  const Case cases[] = {
      {"plain", "x-yorv-meta-color", "blue", std::pair{"color", "blue"}},
      {"name is lower-cased first", "X-Yorv-Meta-Color", "Blue", std::pair{"color", "Blue"}},
      {"escapes decode, plus stays", "x-yorv-meta-a%20b+c", "x%2By+z", std::pair{"a b+c", "x+y+z"}},
      {"lower-case hex", "x-yorv-meta-k", "%e4%b8%ad", std::pair{"k", "\xe4\xb8\xad"}},
      {"lone percent stays", "x-yorv-meta-k", "100%", std::pair{"k", "100%"}},
      {"percent without two hex digits stays", "x-yorv-meta-k", "%4g%", std::pair{"k", "%4g%"}},
      {"empty key", "x-yorv-meta-", "v", std::pair{"", "v"}},
      {"value not UTF-8", "x-yorv-meta-k", "%FF", std::nullopt},
      {"name not UTF-8", "x-yorv-meta-%C3", "v", std::nullopt},
      {"unprintable value reads empty", "x-yorv-meta-k", "\x01", std::pair{"k", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectedHeaders collected =
        collect_response_headers(response_with(200, {{c.header_name, c.value}}));
    if (c.entry) {
      // Stops here on an empty map, where begin() must not be dereferenced.
      ASSERT_EQ(collected.meta.size(), 1u);
      EXPECT_EQ(collected.meta.begin()->first, c.entry->first);
      EXPECT_EQ(collected.meta.begin()->second, c.entry->second);
    } else {
      EXPECT_TRUE(collected.meta.empty());
    }
    // The header map keeps every header as received (lower-case name).
    EXPECT_EQ(collected.request_info.header.size(), 1u);
  }
}

TEST(CheckAndParseTest, SuccessStatusesReachParse) {
  // 200 and 299 are the two ends of the success range; 300 is covered as a failure further down.
  for (int status : {200, 204, 206, 299}) {
    SCOPED_TRACE(status);
    auto result = run_on_two_workers(check_and_parse<RecordingOutput>(
        request_with(HttpMethodType::GET),
        response_with(status, {{"x-yorv-request-id", "rid"}, {"x-yorv-meta-a", "1"}})));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, status);
    EXPECT_EQ(result->operation, "GetObject");
    EXPECT_EQ(result->request_info.request_id, "rid");
    EXPECT_EQ(result->request_info.status_code, status);
    // Comparing the whole map also shows that the request id did not slip in among the metadata.
    EXPECT_EQ(result->meta, (HeaderMap{{"a", "1"}}));
  }
}

TEST(CheckAndParseTest, AnImmediateParseGetsWhatTheCoroutineWould) {
  // Both directions matter: check_and_parse can choose between the two ways only if the concept
  // accepts a type with parse_now and rejects one without it.
  static_assert(ImmediateOutputParser<ImmediateOutput>);
  static_assert(!ImmediateOutputParser<RecordingOutput>);
  auto result = run_on_two_workers(check_and_parse<ImmediateOutput>(
      request_with(HttpMethodType::GET),
      response_with(206, {{"x-yorv-request-id", "rid"}, {"x-yorv-meta-a", "1"}})));
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_TRUE(result->parsed_now);
  EXPECT_EQ(result->status, 206);
  EXPECT_EQ(result->operation, "GetObject");
  EXPECT_EQ(result->request_info.request_id, "rid");
  EXPECT_EQ(result->meta, (HeaderMap{{"a", "1"}}));
  // A failure status never reaches a parse.
  auto refused = run_on_two_workers(check_and_parse<ImmediateOutput>(
      request_with(HttpMethodType::HEAD), response_with(404, {{"x-yorv-request-id", "rid"}})));
  // An ImmediateOutput result here would mean that a 404 was parsed as a success.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().server()->message, "unexpected status code: 404");
}

TEST(CheckAndParseTest, ParseErrorsPassThrough) {
  auto result = run_on_two_workers(
      check_and_parse<FailingOutput>(request_with(HttpMethodType::PUT), response_with(200, {})));
  ASSERT_FALSE(result.has_value());
  // The parse's own text arrives unchanged; "message: " is added by to_string().
  EXPECT_EQ(result.error().to_string(), "message: expect crc64 1, actual crc64 2");
}

// When the body gives nothing to decode, the error is built from the status and the headers alone.
// A failed or refused body read does not replace it: the caller still learns the status and not,
// say, that the body ended early.
TEST(CheckAndParseTest, FailureStatusesWithoutUsableBodyFallBack) {
  struct Case {
    std::string_view name;
    HttpMethodType method;
    int status;
    // The length the response declares. The rows give no body text, so a declared 100 stands for a
    // body that ends too early.
    std::optional<std::uint64_t> content_length;
  };
  // The limit is 52428800 bytes, so the DELETE row declares 52428801. The rows for 300 and 304
  // show that redirects and "not modified" answers count as failures too.
  const Case cases[] = {
      {"head 404", HttpMethodType::HEAD, 404, std::nullopt},
      {"head never reads its declared body", HttpMethodType::HEAD, 404, 120},
      {"empty body", HttpMethodType::GET, 500, std::nullopt},
      {"body shorter than declared", HttpMethodType::GET, 503, 100},
      {"body over the limit", HttpMethodType::DELETE, 409, kMaxResponseBodySize + 1},
      {"300 is a failure", HttpMethodType::GET, 300, std::nullopt},
      {"304 is a failure", HttpMethodType::GET, 304, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run_on_two_workers(check_and_parse<RecordingOutput>(
        request_with(c.method),
        response_with(c.status,
                      {{"x-yorv-request-id", "rid"}, {"x-yorv-id-2", "i2"}, {"x-yorv-ec", "ec-h"}},
                      c.content_length)));
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().is_server_error());
    const YorvServerError& server = *result.error().server();
    EXPECT_EQ(server.message, "unexpected status code: " + std::to_string(c.status));
    EXPECT_EQ(server.status_code, c.status);
    // These four come only from a decoded body, so they stay empty here, while ec, request_id and
    // id2 are taken from the headers.
    EXPECT_EQ(server.code, "");
    EXPECT_EQ(server.host_id, "");
    EXPECT_EQ(server.resource, "");
    EXPECT_EQ(server.key, "");
    EXPECT_EQ(server.ec, "ec-h");
    EXPECT_EQ(server.request_id, "rid");
    EXPECT_EQ(server.id2, "i2");
    EXPECT_EQ(server.header.size(), 3u);
    // The check leaves the URL blank; it does not fill it in from the request.
    EXPECT_EQ(server.request_url, "");
  }
}

// The header- prefix tells these ids apart from the body-rid that one of the bodies carries.
RequestInfo info_with_ec_header(std::int64_t status) {
  RequestInfo info;
  info.status_code = status;
  info.request_id = "header-rid";
  info.id2 = "header-id2";
  info.header = {{"x-yorv-ec", "ec-header"}, {"x-yorv-request-id", "header-rid"}};
  return info;
}

// Any JSON object counts as decoded, even "{}", and then message, code and EC come from it alone:
// a missing EC yields an empty one, not the header's. Anything else, including valid JSON that is
// not an object, gives the fallback message and keeps the header's ec. The ids come from the
// headers either way.
TEST(ServerErrorFromBodyTest, DecodedBodyOrFallback) {
  struct Case {
    std::string_view name;
    std::optional<std::string> body;
    std::string message;
    std::string code;
    std::string ec;
  };
  const Case cases[] = {
      {"decoded body; its RequestId is ignored",
       R"({"Code":"AccessDenied","Message":"denied","EC":"0003-2","RequestId":"body-rid"})",
       "denied", "AccessDenied", "0003-2"},
      {"body without EC drops the header's ec", R"({"Code":"NoSuchKey","Message":"gone"})", "gone",
       "NoSuchKey", ""},
      {"empty object: everything empty", "{}", "", "", ""},
      {"JSON string falls back", R"("oops")", "unexpected status code: 404", "", "ec-header"},
      {"JSON number falls back", "7", "unexpected status code: 404", "", "ec-header"},
      {"JSON null falls back", "null", "unexpected status code: 404", "", "ec-header"},
      {"HTML falls back", "<html></html>", "unexpected status code: 404", "", "ec-header"},
      {"empty body falls back", "", "unexpected status code: 404", "", "ec-header"},
      {"no body", std::nullopt, "unexpected status code: 404", "", "ec-header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Bytes> body;
    if (c.body) body = Bytes::copy_from(*c.body);
    // The null pointer stands for "no body" and differs from a pointer to empty bytes, though both
    // end in the fallback. The pointer refers to the local `body`, which outlives the call.
    YorvError error =
        server_error_from_body(body ? &*body : nullptr, info_with_ec_header(404), "ec-header");
    ASSERT_TRUE(error.is_server_error());
    const YorvServerError& server = *error.server();
    EXPECT_EQ(server.message, c.message);
    EXPECT_EQ(server.code, c.code);
    EXPECT_EQ(server.ec, c.ec);
    EXPECT_EQ(server.status_code, 404);
    EXPECT_EQ(server.request_id, "header-rid");
    EXPECT_EQ(server.id2, "header-id2");
    EXPECT_EQ(server.header, info_with_ec_header(404).header);
  }
}

// Hands out `total` bytes in shared 1 MiB pieces.
class RepeatingSource final : public platform::http::BodySource {
 public:
  explicit RepeatingSource(std::uint64_t total)
      : left_(total), piece_(Bytes::copy_from(std::string(1 << 20, 'x'))) {}
  asio::awaitable<ChunkResult> next() override {
    // Counted before the end check, so the poll that reports the end is included, and zero means
    // that nobody asked for data.
    ++polls_;
    // An empty optional marks the end of the stream; it is not an error.
    if (left_ == 0) co_return std::optional<Bytes>{};
    // The last piece is cut to what is left: a total of 60 gives one piece of 60 bytes, and
    // 52428801 gives fifty full pieces and one of a single byte.
    const std::uint64_t n = std::min<std::uint64_t>(left_, piece_.size());
    left_ -= n;
    co_return std::optional<Bytes>(piece_.slice(0, n));
  }
  int polls() const { return polls_; }

 private:
  std::uint64_t left_;
  Bytes piece_;
  int polls_ = 0;
};

// A body of exactly the limit, 50 times 1048576 or 52428800 bytes, is accepted, and one byte more
// is refused. With a declared length the message names that length; without one, reading stops
// once the limit is passed, so the message can only say "more than".
TEST(ReadBodyTest, SizeLimit) {
  constexpr std::uint64_t kLimit = kMaxResponseBodySize;
  struct Case {
    std::string_view name;
    std::uint64_t actual;
    std::optional<std::uint64_t> declared;
    std::optional<std::string> error;  // nullopt: the whole body is read
  };
  const Case cases[] = {
      {"declared at the limit", kLimit, kLimit, std::nullopt},
      {"declared past the limit is refused unread", kLimit + 1, kLimit + 1,
       "response body too large: 52428801 bytes, max allowed: 52428800 bytes"},
      {"undeclared at the limit", kLimit, std::nullopt, std::nullopt},
      {"undeclared past the limit is an error, not a cut", 60ull << 20, std::nullopt,
       "response body too large: more than 52428800 bytes, max allowed: 52428800 bytes"},
      {"undeclared one byte past", kLimit + 1, std::nullopt,
       "response body too large: more than 52428800 bytes, max allowed: 52428800 bytes"},
      {"empty", 0, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because the poll count is read after read_body has finished.
    auto source = std::make_shared<RepeatingSource>(c.actual);
    Result<Bytes> body = run_on_two_workers(read_body(source, c.declared));
    if (!c.error) {
      ASSERT_TRUE(body.has_value()) << body.error().to_string();
      EXPECT_EQ(body->size(), c.actual);
      continue;
    }
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().message(), *c.error);
    // An oversized body carries no underlying cause, unlike the read failures tested below, which
    // wrap one.
    EXPECT_EQ(body.error().source(), nullptr);
    if (c.declared) {
      // The declared length is enough to refuse the body, so not one piece may be asked for.
      EXPECT_EQ(source->polls(), 0);
    }
  }
}

// Fails on the first poll, before any data was handed out.
class FailingSource final : public platform::http::BodySource {
 public:
  asio::awaitable<ChunkResult> next() override {
    co_return std::unexpected(platform::Error{platform::Errc::http, "connection reset", 56});
  }
};

TEST(ReadBodyTest, ReadFailuresAreStreamReadErrors) {
  struct Case {
    std::string_view name;
    // A source is used up by reading, so each row has its own and is run once.
    std::shared_ptr<platform::http::BodySource> source;
    std::optional<std::uint64_t> declared;
    std::string cause;
  };
  // A stream that ends without an error is still a failure when it falls short of the declared
  // length: 60 bytes of 100 give "expected 100, actual 60".
  const Case cases[] = {
      {"short of the declared length", std::make_shared<RepeatingSource>(60), 100,
       "premature end, expected 100, actual 60"},
      {"empty stream", std::make_shared<StreamAdapter>(platform::http::BodyStream()), 5,
       "premature end, expected 5, actual 0"},
      {"transport error", std::make_shared<FailingSource>(), std::nullopt, "connection reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bytes> body = run_on_two_workers(read_body(c.source, c.declared));
    ASSERT_FALSE(body.has_value());
    // The message is the same for every read failure; what went wrong is in the source's text.
    EXPECT_EQ(body.error().message(), "stream read error");
    ASSERT_NE(body.error().source(), nullptr);
    EXPECT_EQ(body.error().source()->kind, GenericErrorKind::IoError);
    EXPECT_EQ(body.error().source()->text, c.cause);
  }
}

// Two failures are kept apart: a body over the limit reports its size error unchanged, while an
// empty body is read without trouble and then fails to decode, since empty text is not a JSON
// document.
TEST(ParseJsonTest, TooLargeBodyIsNotAJsonError) {
  auto decoded = run_on_two_workers(
      parse_json<ErrorResponse>(response_with(500, {}, kMaxResponseBodySize + 1)));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().message(),
            "response body too large: 52428801 bytes, max allowed: 52428800 bytes");
  auto empty = run_on_two_workers(parse_json<ErrorResponse>(response_with(500, {})));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "parse json error");
}

}  // namespace
}  // namespace yorv_sdk

// The append and modify records: the request each input becomes, the body
// that every attempt sends again, and the parse of the answer with its
// CRC-64 check.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "platform/sync/channel.h"
#include "stop_test.h"
#include "support/records_test_support.h"
#include "yorv_sdk/object/append_records.h"

namespace yorv_sdk {
namespace {

using records_testing::one_worker_runtime;
using records_testing::translated;
using records_testing::utc;

platform::Bytes bytes_of(std::string_view text) {
  return platform::Bytes::copy_from(text);
}

// Everything a request body yields, or the first failure's message.
std::string drain_or_error_text(const RequestBody& body) {
  // The body is a by-value parameter and not a capture: a coroutine frame keeps its own copy of
  // parameters, while captures live in the lambda object and would be lost if that object went
  // away before the coroutine finished.
  auto task = [](RequestBody reader) -> asio::awaitable<std::string> {
    std::string out;
    for (;;) {
      // Each read has three outcomes: an error, an empty optional that marks the end, or a chunk.
      // A chunk of zero bytes is still a chunk, so it adds nothing and the loop goes on.
      ChunkResult chunk = co_await reader->next();
      if (!chunk) co_return "error: " + chunk.error().message;
      if (!*chunk) co_return out;
      out.append((*chunk)->view());
    }
  };
  // Two layers can fail. A failed read comes back as "error: ..." text, which then differs from
  // the expected content in the caller's comparison, while a failure of block_on itself is
  // recorded here and yields an empty string.
  auto result = one_worker_runtime()->block_on(task(body));
  EXPECT_TRUE(result.has_value());
  return result ? *result : std::string();
}

TEST(AppendObjectTranslation, DefaultInputSendsOnlyThePosition) {
  // The blanks around the bucket are trimmed, tab included, but those around the key are part of
  // the object's name and must survive.
  AppendObjectFromBufferInput input(" bkt\t", " key ");
  HttpRequest request = translated(input);
  EXPECT_EQ(request.operation, "AppendObjectFromBuffer");
  EXPECT_EQ(request.method, HttpMethodType::POST);
  EXPECT_EQ(request.bucket, "bkt");
  EXPECT_EQ(request.key, " key ");
  // The offset is sent even when the caller never set it, so a default input writes at position 0.
  // "append" is a bare switch with an empty value.
  EXPECT_EQ(request.query, (StringMap{{"append", ""}, {"offset", "0"}}));
  EXPECT_EQ(request.header, StringMap{});
  EXPECT_EQ(request.meta, std::nullopt);
  // Content that was never set gives a null body and no "Content-Length", which differs from an
  // empty buffer list: that one has a body and a length of "0".
  EXPECT_EQ(request.body, nullptr);
  EXPECT_FALSE(request.request_context.has_value());
}

TEST(AppendObjectTranslation, EachFieldReachesItsWireName) {
  AppendObjectFromBufferInput input("bkt", "dir/k.txt");
  input.offset = 1048576;
  input.content_length = 11;
  input.cache_control = "no-cache";
  // The three escaped bytes are one UTF-8 character. They alone become percent codes, "%E4%B8%AD",
  // while the quotes, the blank and the semicolon of the header's syntax stay readable.
  input.content_disposition = "attachment; filename=\"\xe4\xb8\xad.txt\"";
  input.content_encoding = "gzip";
  input.content_language = "en";
  input.content_type = "text/plain";
  input.expires = utc(2024, 1, 2, 3, 4, 5);
  input.acl = ACLType::PublicRead;
  input.grant_full_control = "id=1";
  input.grant_read = "id=2";
  input.grant_read_acp = "id=3";
  input.grant_write = "id=4";
  input.grant_write_acp = "id=5";
  input.storage_class = StorageClassType::Ia;
  input.website_redirect_location = "/other";
  input.meta = {{"color", "blue sky"}};
  input.if_match = "\"e1\"";
  input.if_none_match = "*";
  input.notification_custom_parameters = "n=1";
  input.traffic_limit = 819200;
  input.object_expires = 7;
  HttpRequest request = translated(input);
  EXPECT_EQ(request.query, (StringMap{{"append", ""}, {"offset", "1048576"}}));
  // Comparing the whole map also catches a header that should not be there. The two conditions go
  // out under different styles of name: if_match takes the "x-yorv-" prefix, if_none_match keeps
  // the standard HTTP name.
  EXPECT_EQ(request.header, (StringMap{
                                {"Content-Length", "11"},
                                {"Cache-Control", "no-cache"},
                                {"Content-Disposition", "attachment; filename=\"%E4%B8%AD.txt\""},
                                {"Content-Encoding", "gzip"},
                                {"Content-Language", "en"},
                                {"Content-Type", "text/plain"},
                                {"Expires", "Tue, 02 Jan 2024 03:04:05 GMT"},
                                {"x-yorv-acl", "public-read"},
                                {"x-yorv-grant-full-control", "id=1"},
                                {"x-yorv-grant-read", "id=2"},
                                {"x-yorv-grant-read-acp", "id=3"},
                                {"x-yorv-grant-write", "id=4"},
                                {"x-yorv-grant-write-acp", "id=5"},
                                {"x-yorv-storage-class", "IA"},
                                {"x-yorv-website-redirect-location", "/other"},
                                {"x-yorv-if-match", "\"e1\""},
                                {"If-None-Match", "*"},
                                {"x-yorv-notification-custom-parameters", "n=1"},
                                {"x-yorv-traffic-limit", "819200"},
                                {"x-yorv-object-expires", "7"},
                            }));
  // User metadata travels in its own map and not among the headers, with the name prefixed and the
  // blank in the value sent as "%20".
  EXPECT_EQ(request.meta, (StringMap{{"x-yorv-meta-color", "blue%20sky"}}));

  // The switch for unencoded metadata leaves names and the disposition alone.
  ConfigHolder raw;
  raw.skip_metadata_encoding = true;
  input.meta = {{"n m", "v w"}};
  // Metadata values are still percent-encoded with the switch on: "v w" becomes "v%20w", while the
  // blank in the name "n m" stays as it is.
  HttpRequest unencoded = translated(input, raw);
  EXPECT_EQ(unencoded.header.at("Content-Disposition"), input.content_disposition);
  EXPECT_EQ(unencoded.meta, (StringMap{{"x-yorv-meta-n m", "v%20w"}}));
}

TEST(AppendObjectTranslation, NumericFieldsGoOutOnlyFromTheirThresholds) {
  struct Case {
    std::int64_t traffic_limit;
    std::int64_t object_expires;
    std::int64_t content_length;
    StringMap expected;
  };
  // The thresholds differ. A traffic limit goes out from 1, since 0 means none was asked for, but
  // an expiry or a length of 0 is a real value and goes out as "0". Below its threshold a field is
  // left out without an error, as -5, -2 and -3 show in the second row.
  const Case cases[] = {
      {0, -1, -1, {}},
      {-5, -2, -3, {}},
      {0, 0, 0, {{"x-yorv-object-expires", "0"}, {"Content-Length", "0"}}},
      {1,
       1,
       1,
       {{"x-yorv-traffic-limit", "1"}, {"x-yorv-object-expires", "1"}, {"Content-Length", "1"}}},
  };
  for (const Case& c : cases) {
    AppendObjectFromBufferInput input("bkt", "k");
    input.traffic_limit = c.traffic_limit;
    input.object_expires = c.object_expires;
    input.content_length = c.content_length;
    EXPECT_EQ(translated(input).header, c.expected) << c.traffic_limit;
  }
}

TEST(AppendObjectTranslation, NegativeOffsetIsRefusedFirst) {
  AppendObjectFromBufferInput append("bkt", "k");
  append.offset = -1;
  // The other fields are valid, so the offset alone can cause the refusal.
  append.content_type = "text/plain";
  Result<HttpRequest> refused = append.trans(ConfigHolder{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), YorvError::client_error("invalid offset for append object"));
  // The file input shares the step.
  AppendObjectFromFileInput file_input("bkt", "k");
  // No file path is given. The check sits in trans_basic, which can be called without one, so a
  // bad offset is reported before a file matters.
  file_input.offset = -1;
  EXPECT_EQ(file_input.trans_basic(ConfigHolder{}).error().message(),
            "invalid offset for append object");

  ModifyObjectFromBufferInput modify("bkt", "k");
  modify.offset = -1;
  EXPECT_EQ(modify.trans(ConfigHolder{}).error(),
            YorvError::client_error("invalid offset for modify object"));
  ModifyObjectFromFileInput modify_file("bkt", "k");
  modify_file.offset = -1;
  // For the modify inputs the common step is inner_trans, and its message names the modify
  // operation so that the two refusals can be told apart.
  EXPECT_EQ(modify_file.inner_trans().error().message(), "invalid offset for modify object");

  // Zero is the smallest accepted offset. The same two inputs are used again, which shows that a
  // refusal leaves nothing behind that would spoil a corrected retry.
  append.offset = 0;
  modify.offset = 0;
  EXPECT_TRUE(append.trans(ConfigHolder{}).has_value());
  EXPECT_TRUE(modify.trans(ConfigHolder{}).has_value());
}

TEST(AppendObjectTranslation, ContextCarriesLimiterOneListenerAndStartingCrc) {
  auto [sync_sender, sync_receiver] = platform::make_channel<DataTransferStatus>(8);
  auto [async_sender, async_receiver] = platform::make_channel<DataTransferStatus>(8);
  auto limiter = std::make_shared<RateLimiter>(1024, 1024);

  AppendObjectFromBufferInput input("bkt", "k");
  input.async_data_transfer_listener = async_sender;
  input.rate_limiter = limiter;
  HttpRequest request = translated(input);
  ASSERT_TRUE(request.request_context.has_value());
  EXPECT_EQ(request.request_context->rate_limiter, limiter);
  EXPECT_TRUE(request.request_context->async_data_transfer_listener.has_value());
  // Without a starting value the field stays empty and does not become 0, so "none given" remains
  // distinct from a start at 0.
  EXPECT_FALSE(request.request_context->start_crc64.has_value());

  // With both channels the blocking one wins: nothing reports to the other.
  input.data_transfer_listener = SyncDataTransferSender{sync_sender};
  input.pre_hash_crc64ecma = 42;
  // The asynchronous sender is still set on the input, so the choice between the two is made
  // during translation and not when the fields are assigned.
  request = translated(input);
  ASSERT_TRUE(request.request_context.has_value());
  EXPECT_FALSE(request.request_context->async_data_transfer_listener.has_value());
  EXPECT_EQ(request.request_context->start_crc64, 42u);

  // A starting CRC-64 alone is enough for a context.
  AppendObjectFromBufferInput plain("bkt", "k");
  plain.pre_hash_crc64ecma = 7;
  EXPECT_EQ(translated(plain).request_context->start_crc64, 7u);
}

TEST(AppendObjectTranslation, BuffersAreSentWholeOnEveryAttempt) {
  struct Case {
    std::vector<std::string> buffers;
    std::int64_t content_length;
    std::string expected_length;
  };
  // Without a stated length the sizes are summed: 1 + 2 + 3 gives "6". An empty list still counts
  // as content and sends "0", and an empty first buffer must not end the body early, so {"", "x"}
  // yields "x".
  const Case cases[] = {
      {{"a", "bc", "def"}, -1, "6"},
      // A stated length goes out as stated.
      {{"a", "bc", "def"}, 4, "4"},
      {{}, -1, "0"},
      {{"", "x"}, -1, "1"},
  };
  for (const Case& c : cases) {
    std::vector<platform::Bytes> buffers;
    std::string all;
    for (const std::string& text : c.buffers) {
      buffers.push_back(bytes_of(text));
      all += text;
    }
    AppendObjectFromBufferInput input("bkt", "k");
    input.content_length = c.content_length;
    input.set_content_with_bytes_list(std::move(buffers));
    // Both rounds translate the same input. If the first translation or the first read used up the
    // buffers, the second request would have a shorter body, and a retry would send less than the
    // first attempt.
    for (int attempt = 0; attempt < 2; ++attempt) {
      HttpRequest request = translated(input);
      EXPECT_EQ(request.header.at("Content-Length"), c.expected_length) << all;
      ASSERT_NE(request.body, nullptr);
      // The row with a stated length of 4 holds six bytes, so only its header is compared and the
      // body is not drained.
      if (c.content_length < 0) {
        EXPECT_EQ(drain_or_error_text(request.body), all);
      }
    }
  }
}

TEST(AppendObjectTranslation, ReplacedContentIsTheOneSent) {
  AppendObjectFromBufferInput input("bkt", "k");
  input.set_content_with_bytes_list({bytes_of("old")});
  // The second call replaces the list. Had it added to the first, the length would be "6" and the
  // body "oldnew".
  input.set_content_with_bytes_list({bytes_of("ne"), bytes_of("w")});
  HttpRequest request = translated(input);
  EXPECT_EQ(request.header.at("Content-Length"), "3");
  EXPECT_EQ(drain_or_error_text(request.body), "new");
}

TEST(ModifyObjectTranslation, OnlyItsFourHeadersAndThePosition) {
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(8);
  ModifyObjectFromBufferInput input(" bkt ", "a/b");
  HttpRequest request = translated(input);
  EXPECT_EQ(request.operation, "ModifyObjectFromBuffer");
  EXPECT_EQ(request.method, HttpMethodType::POST);
  EXPECT_EQ(request.bucket, "bkt");
  EXPECT_EQ(request.query, (StringMap{{"modify", ""}, {"offset", "0"}}));
  EXPECT_EQ(request.header, StringMap{});
  EXPECT_EQ(request.body, nullptr);
  EXPECT_FALSE(request.request_context.has_value());

  input.offset = 12;
  input.content_length = 5;
  input.traffic_limit = 100;
  input.notification_custom_parameters = "n";
  input.if_match = "\"e\"";
  input.pre_hash_crc64ecma = 99;
  input.set_async_data_transfer_listener(sender);
  request = translated(input);
  EXPECT_EQ(request.query, (StringMap{{"modify", ""}, {"offset", "12"}}));
  // The exact map shows that modify sends just these headers, where append accepts many more. The
  // starting CRC-64 and the listener are not headers: they reach the sender through the request
  // context.
  EXPECT_EQ(request.header, (StringMap{{"Content-Length", "5"},
                                       {"x-yorv-traffic-limit", "100"},
                                       {"x-yorv-notification-custom-parameters", "n"},
                                       {"x-yorv-if-match", "\"e\""}}));
  ASSERT_TRUE(request.request_context.has_value());
  EXPECT_EQ(request.request_context->start_crc64, 99u);
  EXPECT_TRUE(request.request_context->async_data_transfer_listener.has_value());
  // The context exists because of the other two settings, so a limiter that was not given shows up
  // as a null pointer within it, which a user of the context must expect.
  EXPECT_EQ(request.request_context->rate_limiter, nullptr);
}

TEST(ModifyObjectTranslation, AppendedBuffersAreSharedNotCopied) {
  ModifyObjectFromBufferInput input("bkt", "k");
  std::vector<std::uint8_t> first{'a', 'b', 'c'};
  // The address is taken before the move. Moving a vector hands over its heap block unchanged, so
  // finding the same address in the stored buffer proves that the bytes were not copied on the
  // way.
  const std::uint8_t* storage = first.data();
  input.append_content_nocopy(std::move(first));
  input.append_content_nocopy(bytes_of("defg"));
  ASSERT_TRUE(input.content.has_value());
  EXPECT_EQ(input.content->size(), 7u);
  // This must stop the test on failure, because front() on an empty list would be undefined
  // behaviour. The two pieces stay separate buffers and are joined only as they are read.
  ASSERT_EQ(input.content->buffers().size(), 2u);
  EXPECT_EQ(input.content->buffers().front().data(), storage);

  HttpRequest request = translated(input);
  EXPECT_EQ(request.header.at("Content-Length"), "7");
  EXPECT_EQ(drain_or_error_text(request.body), "abcdefg");
  // A second translation starts again at the first byte, although the body before it was read to
  // its end.
  EXPECT_EQ(drain_or_error_text(translated(input).body), "abcdefg");
}

// A response head with the given headers; the parsers do not read bodies.
platform::http::Response ok_answer(std::vector<platform::http::Header> headers) {
  platform::http::ResponseHead head;
  head.status = 200;
  head.http_version = 11;
  head.headers = std::move(headers);
  return platform::http::Response(std::move(head), platform::http::BodyStream());
}

// The parsers take the computed CRC-64 from the request that was sent. With no value there is no
// context at all, so they must cope with a missing context and not just with an empty field in it.
HttpRequest sent_with_crc(std::optional<std::uint64_t> computed) {
  HttpRequest request;
  request.operation = "AppendObjectFromBuffer";
  if (computed) request.request_context.emplace().computed_crc64 = computed;
  return request;
}

TEST(AppendObjectParsing, HeadersAndCrcCheck) {
  struct Case {
    std::string_view name;
    std::vector<platform::http::Header> headers;
    std::optional<std::uint64_t> computed;
    std::int64_t next_offset;
    std::uint64_t crc64;
    std::string error;  // empty: success
  };
  // The rows fix the order of work: the CRC-64 is parsed, then compared if one was computed, and
  // only then is the offset parsed. A missing header counts as 0, so a computed 77 is a mismatch.
  // The offset is signed and accepts "-5", while the CRC-64 is unsigned, takes values up to 2^64 -
  // 1 and refuses "-1". Header names match in any case, and " +42 " reads as 42.
  const Case cases[] = {
      {"matching crc",
       {{"x-yorv-next-append-offset", "1048576"}, {"x-yorv-hash-crc64ecma", "123"}},
       123,
       1048576,
       123,
       ""},
      {"no next offset", {{"x-yorv-hash-crc64ecma", "123"}}, 123, 0, 123, ""},
      {"negative next offset", {{"x-yorv-next-append-offset", "-5"}}, std::nullopt, -5, 0, ""},
      {"blanks and plus", {{"X-Yorv-Hash-Crc64ecma", " +42 "}}, std::nullopt, 0, 42, ""},
      {"nothing computed: no comparison", {{"x-yorv-hash-crc64ecma", "9"}}, std::nullopt, 0, 9, ""},
      {"largest crc",
       {{"x-yorv-hash-crc64ecma", "18446744073709551615"}},
       18446744073709551615ull,
       0,
       18446744073709551615ull,
       ""},
      {"mismatch", {{"x-yorv-hash-crc64ecma", "1"}}, 2, 0, 0, "expect crc64 1, actual crc64 2"},
      {"missing crc header", {}, 77, 0, 0, "expect crc64 0, actual crc64 77"},
      {"mismatch before a bad offset",
       {{"x-yorv-hash-crc64ecma", "1"}, {"x-yorv-next-append-offset", "x"}},
       2,
       0,
       0,
       "expect crc64 1, actual crc64 2"},
      {"lone plus",
       {{"x-yorv-next-append-offset", "+"}},
       std::nullopt,
       0,
       0,
       "parse value error with input +"},
      {"bad crc",
       {{"x-yorv-hash-crc64ecma", "abc"}},
       std::nullopt,
       0,
       0,
       "parse value error with input abc"},
      {"negative crc",
       {{"x-yorv-hash-crc64ecma", "-1"}},
       std::nullopt,
       0,
       0,
       "parse value error with input -1"},
  };
  for (const Case& c : cases) {
    // Names the row in any failure below, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    RequestInfo info;
    info.status_code = 200;
    info.request_id = "rid";
    Result<AppendObjectOutput> output =
        AppendObjectOutput::parse_by_header(sent_with_crc(c.computed), ok_answer(c.headers), info);
    if (!c.error.empty()) {
      // Reading error() needs a failed result, so a wrong success stops the whole test here, later
      // rows included. The offset and CRC-64 columns of failing rows are never compared.
      ASSERT_FALSE(output.has_value());
      EXPECT_EQ(output.error(), YorvError::client_error(c.error));
      continue;
    }
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
    EXPECT_EQ(output->next_append_offset, c.next_offset);
    EXPECT_EQ(output->hash_crc64ecma, c.crc64);
    EXPECT_EQ(output->request_info, info);
  }
}

TEST(ModifyObjectParsing, ReadsItsOwnNextOffset) {
  RequestInfo info;
  info.status_code = 200;
  // Both offset headers are present with different values, so reading the append one by mistake
  // would give 99 and not 12. The request carries the append operation's name, which does not
  // matter to this parser.
  Result<ModifyObjectOutput> output =
      ModifyObjectOutput::parse_by_header(sent_with_crc(5),
                                          ok_answer({{"x-yorv-next-modify-offset", "12"},
                                                     {"x-yorv-next-append-offset", "99"},
                                                     {"x-yorv-hash-crc64ecma", "5"}}),
                                          info);
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->next_modify_offset, 12);
  EXPECT_EQ(output->hash_crc64ecma, 5u);

  Result<ModifyObjectOutput> negative = ModifyObjectOutput::parse_by_header(
      sent_with_crc(std::nullopt), ok_answer({{"x-yorv-next-modify-offset", "-5"}}), info);
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->next_modify_offset, -5);

  Result<ModifyObjectOutput> mismatch = ModifyObjectOutput::parse_by_header(
      sent_with_crc(6), ok_answer({{"x-yorv-hash-crc64ecma", "5"}}), info);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().message(), "expect crc64 5, actual crc64 6");
}

}  // namespace
}  // namespace yorv_sdk

// Put records: the headers each upload field produces, the order in which
// encryption fields are refused, how each input kind lends its body to an
// attempt, and the reading of the upload answer (CRC-64 check, callback).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.h"
#include "stop_test.h"
#include "support/records_test_support.h"
#include "yorv_sdk/object/put_records.h"

namespace yorv_sdk {
namespace {

using records_testing::run_on_two_workers;
using records_testing::TextStream;
using records_testing::two_worker_runtime;
using records_testing::utc;

using platform::http::Header;

// Checks how upload inputs turn into an HttpRequest and how the headers and body of an answer turn
// into a PutObjectOutput; no request is sent. The translation tests fill an input, translate it
// with a config from config_with and compare headers, metadata, context and body, reading bodies
// to their end through drain_put_body. The parse tests go the other way: sent_request and
// info_with supply the request and status that parse_headers and apply_callback_body work from.
// Order matters for streams, because a successful trans empties the cell that copies of the input
// share, whereas buffer content can be translated again for another attempt.
ConfigHolder config_with(bool skip_metadata_encoding = false) {
  ConfigHolder config = ConfigHolder::default_config();
  config.skip_metadata_encoding = skip_metadata_encoding;
  return config;
}

// The whole body of a translated request.
std::string drain_put_body(const RequestBody& body) {
  // A missing body also reads as an empty string, so tests that must tell a null body from an
  // empty one compare the pointer as well.
  if (!body) return {};
  // The reader is a parameter and not a capture, so the coroutine frame owns its RequestBody and
  // does not depend on the lambda object across suspensions.
  return run_on_two_workers([](RequestBody reader) -> asio::awaitable<std::string> {
    std::string all;
    for (;;) {
      ChunkResult chunk = co_await reader->next();
      // EXPECT and not ASSERT, because ASSERT expands to a plain return, which a coroutine may not
      // contain.
      EXPECT_TRUE(chunk.has_value());
      // Two layers are tested: the outer one is empty when the read failed, the inner one when the
      // body has ended. Either way the text gathered so far is returned; a failed read has already
      // been recorded by the line above.
      if (!chunk || !*chunk) co_return all;
      all.append((*chunk)->view());
    }
  }(body));
}

TEST(PutObjectTranslation, EachFieldReachesItsHeader) {
  // The header map is the complete expected set, not a subset, so a field that produces an extra
  // header fails its case just as a missing one does.
  struct Case {
    std::string_view name;
    std::function<void(PutObjectBasicInput&)> set;
    StringMap header;
  };
  const platform::SystemTime when = utc(2024, 1, 2, 3, 4, 5);
  const Case cases[] = {
      {"defaults send nothing", [](PutObjectBasicInput&) {}, {}},
      {"content length 0 is sent",
       [](PutObjectBasicInput& in) { in.content_length = 0; },
       {{"Content-Length", "0"}}},
      {"object expiry 0 is sent",
       [](PutObjectBasicInput& in) { in.object_expires = 0; },
       {{"x-yorv-object-expires", "0"}}},
      {"forbid overwrite false sends nothing",
       [](PutObjectBasicInput& in) { in.forbid_overwrite = false; },
       {}},
      {"forbid overwrite",
       [](PutObjectBasicInput& in) { in.forbid_overwrite = true; },
       {{"x-yorv-forbid-overwrite", "true"}}},
      {"traffic limit 0 sends nothing", [](PutObjectBasicInput& in) { in.traffic_limit = 0; }, {}},
      {"traffic limit",
       [](PutObjectBasicInput& in) { in.traffic_limit = 1024; },
       {{"x-yorv-traffic-limit", "1024"}}},
      {"http headers",
       [&](PutObjectBasicInput& in) {
         in.content_length = 12;
         in.cache_control = "no-cache";
         in.content_type = "text/plain";
         in.content_language = "en";
         in.content_encoding = "gzip";
         // The three bytes outside ASCII come out percent-encoded as %E4%B8%AD, while the blank,
         // the semicolon and the equals sign stay as they are.
         in.content_disposition = "attachment; filename=\xE4\xB8\xAD.txt";
         // The time is given in UTC and must come out in the HTTP date form with its weekday:
         // 2024-01-02 03:04:05 becomes "Tue, 02 Jan 2024 03:04:05 GMT".
         in.expires = when;
       },
       {{"Content-Length", "12"},
        {"Cache-Control", "no-cache"},
        {"Content-Type", "text/plain"},
        {"Content-Language", "en"},
        {"Content-Encoding", "gzip"},
        {"Content-Disposition", "attachment; filename=%E4%B8%AD.txt"},
        {"Expires", "Tue, 02 Jan 2024 03:04:05 GMT"}}},
      {"access control",
       [](PutObjectBasicInput& in) {
         in.acl = ACLType::BucketOwnerFullControl;
         in.grant_full_control = "id=1";
         in.grant_read = "id=2";
         in.grant_read_acp = "id=3";
         in.grant_write = "id=4";
         in.grant_write_acp = "id=5";
       },
       {{"x-yorv-acl", "bucket-owner-full-control"},
        {"x-yorv-grant-full-control", "id=1"},
        {"x-yorv-grant-read", "id=2"},
        {"x-yorv-grant-read-acp", "id=3"},
        {"x-yorv-grant-write", "id=4"},
        {"x-yorv-grant-write-acp", "id=5"}}},
      {"server-side encryption",
       [](PutObjectBasicInput& in) {
         in.server_side_encryption = "kms";
         in.server_side_encryption_key_id = "kid";
       },
       {{"x-yorv-server-side-encryption", "kms"},
        {"x-yorv-server-side-encryption-kms-key-id", "kid"}}},
      {"customer key",
       [](PutObjectBasicInput& in) {
         in.ssec_algorithm = "AES256";
         in.ssec_key = "key";
         in.ssec_key_md5 = "md5";
       },
       {{"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
        {"x-yorv-server-side-encryption-customer-key", "key"},
        {"x-yorv-server-side-encryption-customer-key-md5", "md5"}}},
      {"storage class and redirect",
       [](PutObjectBasicInput& in) {
         in.storage_class = StorageClassType::ColdArchive;
         in.website_redirect_location = "/r";
       },
       {{"x-yorv-storage-class", "COLD_ARCHIVE"}, {"x-yorv-website-redirect-location", "/r"}}},
      {"callback and digests",
       [](PutObjectBasicInput& in) {
         in.callback = "cb";
         in.callback_var = "cv";
         in.content_md5 = "md5==";
         in.content_sha256 = "abc";
       },
       {{"x-yorv-callback", "cb"},
        {"x-yorv-callback-var", "cv"},
        {"Content-MD5", "md5=="},
        {"x-yorv-content-sha256", "abc"}}},
      {"conditions, tags, expiry and notification",
       [](PutObjectBasicInput& in) {
         // The two conditions differ in their header names: if_match goes out with the x-yorv-
         // prefix, if_none_match as the standard If-None-Match.
         in.if_match = "m";
         in.if_none_match = "*";
         in.tagging = "a=1&b=2";
         in.object_expires = 30;
         in.notification_custom_parameters = "p";
       },
       {{"x-yorv-if-match", "m"},
        {"If-None-Match", "*"},
        {"x-yorv-tagging", "a=1&b=2"},
        {"x-yorv-object-expires", "30"},
        {"x-yorv-notification-custom-parameters", "p"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutObjectBasicInput input;
    // Blanks around the bucket name are trimmed, so "\tbkt " must arrive as "bkt". The key is kept
    // byte for byte, because a leading blank is a legal part of an object name: " k" stays " k".
    input.bucket = "\tbkt ";
    input.key = " k";
    c.set(input);
    Result<HttpRequest> request = trans_put_object_basic(input, config_with());
    // The streamed error text is evaluated only when the assertion fails, so error() is not called
    // on a successful result.
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    EXPECT_EQ(request->operation, "PutObject");
    EXPECT_EQ(request->method, HttpMethodType::PUT);
    EXPECT_EQ(request->bucket, "bkt");
    EXPECT_EQ(request->key, " k");
    EXPECT_EQ(request->header, c.header);
    // Without metadata the optional stays unset, which is different from holding an empty map.
    EXPECT_FALSE(request->meta.has_value());
    // Both an absent query and an empty one pass; only a query with entries fails.
    EXPECT_FALSE(request->query.has_value() && !request->query->empty());
    // The basic fields never lend a body here, not even in the cases that state a Content-Length.
    EXPECT_EQ(request->body, nullptr);
  }
}

// The server-side algorithm is checked before the clash between the two kinds of encryption. SM4
// together with a customer algorithm is therefore refused for its algorithm, while AES256 on both
// sides passes that check and is refused as "both". Comparison is case-sensitive: KMS and aes256
// are not accepted.
TEST(PutObjectTranslation, EncryptionFieldsRefusedInOrder) {
  struct Case {
    std::string_view name;
    std::string sse;
    std::string ssec_algorithm;
    std::string ssec_key_md5;
    std::optional<std::string> message;  // nullopt: accepted
  };
  const Case cases[] = {
      {"kms", "kms", "", "", std::nullopt},
      {"AES256", "AES256", "", "", std::nullopt},
      {"KMS in capitals", "KMS", "", "", "invalid encryption-decryption algorithm"},
      {"SM4", "SM4", "", "", "invalid encryption-decryption algorithm"},
      {"customer algorithm other than AES256", "", "aes256", "md5",
       "invalid encryption-decryption algorithm"},
      {"both kinds", "AES256", "AES256", "md5", "both ssec and server side encryption are set"},
      {"server-side checked first", "SM4", "AES256", "md5",
       "invalid encryption-decryption algorithm"},
      {"customer key without digest", "", "AES256", "", "empty ssec key or ssec key md5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutObjectBasicInput input;
    input.bucket = "bkt";
    input.key = "k";
    input.server_side_encryption = c.sse;
    input.ssec_algorithm = c.ssec_algorithm;
    // The key is set in every case, including the accepted ones. A customer key with neither
    // algorithm nor digest is thus not refused; the missing digest is reported only once the
    // customer algorithm is set.
    input.ssec_key = "key";
    input.ssec_key_md5 = c.ssec_key_md5;
    Result<HttpRequest> request = trans_put_object_basic(input, config_with());
    if (!c.message) {
      EXPECT_TRUE(request.has_value()) << request.error().to_string();
      continue;
    }
    ASSERT_FALSE(request.has_value());
    ASSERT_TRUE(request.error().is_client_error());
    EXPECT_EQ(request.error().message(), *c.message);
    // These refusals are made from a message alone, with no underlying error attached.
    EXPECT_EQ(request.error().source(), nullptr);
  }
}

// A name gets the x-yorv-meta- prefix unless it already has it. Names and values are
// percent-encoded, so "name x" becomes "name%20x"; skip_metadata_encoding leaves the name raw but
// the value is still encoded. An entry with an empty name is dropped, one with an empty value is
// kept.
TEST(PutObjectTranslation, MetadataNamesAndValues) {
  struct Case {
    bool skip_encoding;
    StringMap meta;
    StringMap headers;
  };
  const Case cases[] = {
      {false, {{"a", "1"}}, {{"x-yorv-meta-a", "1"}}},
      {false, {{"x-yorv-meta-kept", "v"}}, {{"x-yorv-meta-kept", "v"}}},
      {false, {{"name x", "v y"}}, {{"x-yorv-meta-name%20x", "v%20y"}}},
      {true, {{"name x", "v y"}}, {{"x-yorv-meta-name x", "v%20y"}}},
      {false, {{"", "dropped"}, {"b", ""}}, {{"x-yorv-meta-b", ""}}},
  };
  for (const Case& c : cases) {
    PutObjectBasicInput input;
    input.bucket = "bkt";
    input.key = "k";
    input.meta = c.meta;
    Result<HttpRequest> request = trans_put_object_basic(input, config_with(c.skip_encoding));
    ASSERT_TRUE(request.has_value());
    // Metadata travels in its own map, apart from request->header, so the expected names here are
    // the full header names.
    ASSERT_TRUE(request->meta.has_value());
    EXPECT_EQ(*request->meta, c.headers);
  }
}

TEST(PutObjectTranslation, BlockingProgressChannelWins) {
  // Nothing is sent through the channel; the test looks only at which sender the request context
  // receives.
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(4);
  PutObjectFromBufferInput input("bkt", "k");
  // With neither a listener nor a rate limiter no context is created at all, so code that reads it
  // has to test for its presence first.
  EXPECT_FALSE(input.trans(config_with())->request_context.has_value());

  input.set_async_data_transfer_listener(sender);
  Result<HttpRequest> with_async = input.trans(config_with());
  ASSERT_TRUE(with_async->request_context.has_value());
  EXPECT_TRUE(with_async->request_context->async_data_transfer_listener.has_value());
  EXPECT_EQ(with_async->request_context->rate_limiter, nullptr);

  // The async listener set above is still in the input. Once the blocking sender is present too,
  // the async one must be left out of the context, so that one channel at most reports progress.
  input.data_transfer_listener = SyncDataTransferSender{sender};
  input.rate_limiter = std::make_shared<RateLimiter>(100, 100);
  Result<HttpRequest> with_both = input.trans(config_with());
  ASSERT_TRUE(with_both->request_context.has_value());
  EXPECT_FALSE(with_both->request_context->async_data_transfer_listener.has_value());
  // The same limiter object is handed over, not an equal one, so requests made from this input
  // draw on one shared budget.
  EXPECT_EQ(with_both->request_context->rate_limiter, input.rate_limiter);
}

TEST(PutObjectStream, StreamIsTakenOnceAndOnlyBySuccessfulTranslation) {
  PutObjectInput input("bkt", "k");
  input.set_content(std::make_shared<TextStream>(std::vector<std::string>{"ab", "cd"}));

  // A refused header step leaves the stream in its cell.
  input.server_side_encryption = "SM4";
  // The algorithm is refused before the stream is taken. If the order were reversed, a caller who
  // corrected the field and tried again would have lost the content.
  ASSERT_FALSE(input.trans(config_with()).has_value());
  EXPECT_FALSE(input.content->empty());

  input.server_side_encryption.clear();
  Result<HttpRequest> first = input.trans(config_with());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->operation, "PutObject");
  EXPECT_TRUE(input.content->empty());
  EXPECT_EQ(drain_put_body(first->body), "abcd");
  // The length of a stream is not known beforehand, so no Content-Length is made up for it.
  EXPECT_EQ(first->header.count("Content-Length"), 0u);

  // Copies of the input share the cell: the stream is gone for them too.
  PutObjectInput copy = input;
  Result<HttpRequest> second = copy.trans(config_with());
  // An emptied cell is not an error: translation succeeds and yields a request without a body. A
  // caller that wants to send the content again has to set a new stream first.
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, nullptr);

  // A new stream goes into a new cell; the copy keeps the old one.
  input.set_content(std::make_shared<TextStream>(std::vector<std::string>{"x"}));
  EXPECT_TRUE(copy.content->empty());
  EXPECT_EQ(drain_put_body(input.trans(config_with())->body), "x");
}

// Each translation makes a new reader over the same stored pieces, so a second attempt starts at
// the first byte again.
TEST(PutObjectBuffers, EveryAttemptSendsTheWholeContent) {
  struct Case {
    std::string_view name;
    // -1 stands for "not stated"; the length is then summed from the pieces, here 1 + 2 + 3 = 6.
    std::int64_t content_length;
    std::string length_header;
  };
  const Case cases[] = {
      {"length from the content", -1, "6"},
      {"stated length", 6, "6"},
      // A stated length goes out unchanged, whatever the content holds.
      {"stated length differs", 4, "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutObjectFromBufferInput input("bkt", "k");
    input.content_length = c.content_length;
    input.append_content_nocopy(std::vector<std::uint8_t>{'a'});
    input.append_content_nocopy(std::vector<std::uint8_t>{'b', 'c'});
    input.append_content_nocopy(std::vector<std::uint8_t>{'d', 'e', 'f'});
    for (int attempt = 0; attempt < 2; ++attempt) {
      Result<HttpRequest> request = input.trans(config_with());
      ASSERT_TRUE(request.has_value());
      // The buffer input reports an operation name of its own, unlike the stream input, which
      // reports "PutObject".
      EXPECT_EQ(request->operation, "PutObjectFromBuffer");
      EXPECT_EQ(request->header.at("Content-Length"), c.length_header);
      EXPECT_EQ(drain_put_body(request->body), "abcdef");
    }
    // Reading the bodies twice has taken nothing from the input: all 6 bytes are still there.
    EXPECT_EQ(input.content->size(), 6u);
  }
}

// Content that was never set gives no body and no Content-Length. An empty list counts as content
// that is set: the body exists, yields nothing, and a length of 0 is sent.
TEST(PutObjectBuffers, NoContentAndEmptyContentDiffer) {
  PutObjectFromBufferInput none("bkt", "k");
  Result<HttpRequest> without = none.trans(config_with());
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->body, nullptr);
  EXPECT_EQ(without->header.count("Content-Length"), 0u);

  PutObjectFromBufferInput empty("bkt", "k");
  empty.set_content_with_bytes_list({});
  Result<HttpRequest> with_empty = empty.trans(config_with());
  ASSERT_TRUE(with_empty.has_value());
  EXPECT_NE(with_empty->body, nullptr);
  EXPECT_EQ(with_empty->header.at("Content-Length"), "0");
  EXPECT_EQ(drain_put_body(with_empty->body), "");
}

TEST(PutObjectBuffers, ContentIsSharedNotCopied) {
  platform::Bytes first = platform::Bytes::copy_from("hello ");
  platform::Bytes second = platform::Bytes::copy_from("world");
  PutObjectFromBufferInput input("bkt", "k");
  // This piece must vanish, because set_content_with_bytes_list replaces what was appended before.
  // The size below is then 6 + 5 = 11, without the 7 bytes of "dropped".
  input.append_content_nocopy(platform::Bytes::copy_from("dropped"));
  input.set_content_with_bytes_list({first, second});
  EXPECT_EQ(input.content->size(), 11u);
  Result<HttpRequest> request = input.trans(config_with());
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->header.at("Content-Length"), "11");
  auto chunk = run_on_two_workers(request->body->next());
  ASSERT_TRUE(chunk.has_value() && chunk->has_value());
  // Equal addresses, and not just equal text, prove that the chunk points into the caller's
  // storage. It also shows that pieces are handed out one at a time and not joined.
  EXPECT_EQ((*chunk)->data(), first.data());
  // The first piece was consumed by next() above, so draining the same reader continues with the
  // second.
  EXPECT_EQ(drain_put_body(request->body), "world");
}

TEST(PutObjectInputs, BuiltFromTheBasicFields) {
  PutObjectBasicInput basic;
  basic.bucket = "bkt";
  basic.key = "k";
  basic.content_type = "text/plain";
  PutObjectFromBufferInput buffer(basic);
  PutObjectInput stream(basic);
  EXPECT_EQ(buffer.bucket, "bkt");
  EXPECT_EQ(stream.key, "k");
  EXPECT_EQ(buffer.trans(config_with())->header.at("Content-Type"), "text/plain");
  EXPECT_EQ(stream.operation(), "PutObject");
  // On the input itself the name bucket means the field, so the accessor has to be reached through
  // the InputDescriptor base.
  EXPECT_EQ(*static_cast<const InputDescriptor&>(buffer).bucket(), "bkt");
  EXPECT_EQ(*static_cast<const InputDescriptor&>(stream).key(), "k");
}

// Starts from a truly translated request and then plants the CRC-64 that an attempt would have
// computed over the bytes it sent, so parsing can be tested without a transfer.
HttpRequest sent_request(std::optional<std::uint64_t> computed_crc64, bool callback = false) {
  PutObjectFromBufferInput input("bkt", "k");
  if (callback) input.callback = "eyJ1cmwiOiJ4In0=";
  HttpRequest request = *input.trans(config_with());
  // The context is created only when there is a checksum; with nullopt the request keeps no
  // context, which stands for checking switched off.
  if (computed_crc64) request.request_context.emplace().computed_crc64 = computed_crc64;
  return request;
}

// The request id is fixed, so that tests can compare the whole RequestInfo and can recognise "rid"
// in an error built from it.
RequestInfo info_with(int status) {
  RequestInfo info;
  info.status_code = status;
  info.request_id = "rid";
  return info;
}

// The header is parsed first, so a malformed value is refused even when there is no client
// checksum to compare. A missing header counts as 0, hence client 99 against no header fails with
// "expect crc64 0, actual crc64 99". The comparison itself happens only when the client has a
// value.
TEST(PutObjectParse, Crc64OfTheBytesSentMustMatch) {
  struct Case {
    std::string_view name;
    std::optional<std::string> server;  // nullopt: no header
    std::optional<std::uint64_t> client;
    std::optional<std::string> error;  // nullopt: accepted
    // Rows that expect an error leave this at 0, and it is not looked at for them.
    std::uint64_t hash = 0;
  };
  const Case cases[] = {
      {"equal", "42", 42, std::nullopt, 42},
      {"blanks around the digits", " 42 ", 42, std::nullopt, 42},
      {"different", "41", 42, "expect crc64 41, actual crc64 42"},
      {"answer without crc64", std::nullopt, 99, "expect crc64 0, actual crc64 99"},
      {"no client crc64 (checking off)", std::nullopt, std::nullopt, std::nullopt, 0},
      {"no client crc64, server value kept", "7", std::nullopt, std::nullopt, 7},
      {"malformed", "abc", 42, "parse value error with input abc"},
      {"malformed without client crc64", "-5", std::nullopt, "parse value error with input -5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Header> headers{{"ETag", "\"e\""}};
    if (c.server) headers.push_back({"x-yorv-hash-crc64ecma", *c.server});
    Result<PutObjectOutput> output =
        PutObjectOutput::parse_headers(sent_request(c.client), headers, info_with(200));
    if (c.error) {
      ASSERT_FALSE(output.has_value());
      EXPECT_EQ(output.error().message(), *c.error);
      EXPECT_EQ(output.error().source(), nullptr);
    } else {
      ASSERT_TRUE(output.has_value()) << output.error().to_string();
      EXPECT_EQ(output->hash_crc64ecma, c.hash);
      // The quotes around the ETag are part of its value and are not stripped.
      EXPECT_EQ(output->etag, "\"e\"");
    }
  }
}

TEST(PutObjectParse, ReadsTheAnswersHeaders) {
  Result<PutObjectOutput> output = PutObjectOutput::parse_headers(
      sent_request(std::nullopt),
      {{"ETag", "\"e\""},
       {"x-yorv-version-id", "v3"},
       {"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
       {"x-yorv-server-side-encryption-customer-key-md5", "md5"},
       {"x-yorv-server-side-encryption", "kms"},
       {"x-yorv-server-side-encryption-kms-key-id", "kid\x80"}},
      info_with(200));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->version_id, "v3");
  EXPECT_EQ(output->ssec_algorithm, "AES256");
  EXPECT_EQ(output->ssec_key_md5, "md5");
  EXPECT_EQ(output->server_side_encryption, "kms");
  // The value sent ends in a byte outside ASCII. Such a header reads as empty and does not make
  // the whole answer fail.
  EXPECT_EQ(output->server_side_encryption_key_id, "");
  EXPECT_EQ(output->request_info, info_with(200));
  // Parsing the headers leaves the callback text empty; apply_callback_body fills it in a separate
  // step.
  EXPECT_EQ(output->callback_result, "");
}

// Only status 203 together with a body that parses as an error gives a server error. A 203 with
// unreadable JSON and a 200 with the very same error body are both taken as the callback's own
// text.
TEST(PutObjectParse, CallbackAnswers) {
  const std::string error_body =
      R"({"Code":"CallbackFailed","Message":"callback failed","HostId":"h","Resource":"/k","EC":"0007-1","Key":"k"})";
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    std::optional<std::string> result;  // nullopt: an error
  };
  const Case cases[] = {
      {"callback text", 200, "ok", "ok"},
      {"203 with an error body", 203, error_body, std::nullopt},
      {"203 with another body is the callback text", 203, "{not json", "{not json"},
      {"200 with an error body is the callback text", 200, error_body, error_body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PutObjectOutput output;
    // The status reaches apply_callback_body only through request_info, so this has to be set
    // before the call.
    output.request_info = info_with(c.status);
    Result<void> applied =
        PutObjectOutput::apply_callback_body(output, platform::Bytes::copy_from(c.body));
    if (c.result) {
      ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
      EXPECT_EQ(output.callback_result, *c.result);
      continue;
    }
    ASSERT_FALSE(applied.has_value());
    // server() gives null for other kinds of error, so the pointer is asserted before its fields
    // are read.
    const YorvServerError* server = applied.error().server();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->status_code, 203);
    EXPECT_EQ(server->code, "CallbackFailed");
    EXPECT_EQ(server->message, "callback failed");
    EXPECT_EQ(server->ec, "0007-1");
    // The error body carries no request id; this one is taken from the output's request_info.
    EXPECT_EQ(server->request_id, "rid");
  }
  PutObjectOutput output;
  output.request_info = info_with(200);
  Result<void> binary =
      PutObjectOutput::apply_callback_body(output, platform::Bytes::copy_from("o\xFFk"));
  // The byte 0xFF cannot occur in UTF-8, so this body cannot become text and is refused as a
  // client error, even with status 200.
  ASSERT_FALSE(binary.has_value());
  EXPECT_TRUE(binary.error().is_client_error());
}

}  // namespace
}  // namespace yorv_sdk

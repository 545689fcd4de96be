// Get and head records: what each input field puts on the wire, the range
// header's precedence, the reading of the answer's headers, and the checks
// a GetObject body runs while it is read.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/codec/crc.h"
#include "platform/runtime/runtime.h"
#include "stop_test.h"
#include "support/records_test_support.h"
#include "yorv_sdk/object/get_records.h"
#include "yorv_sdk/request/output.h"

namespace yorv_sdk {
namespace {

using records_testing::response_with;
using records_testing::run_on_two_workers;
using records_testing::two_worker_runtime;
using records_testing::utc;

using platform::http::Header;
using Headers = std::vector<Header>;

// The configuration is built once, on the first call, and shared by const reference afterwards.
// Translation reads it without changing it, so the tests can use the same instance in whatever
// order they run.
const ConfigHolder& default_config() {
  static const ConfigHolder config = ConfigHolder::default_config();
  return config;
}

// The full header and query maps of a translated request.
struct Wire {
  StringMap header;
  StringMap query;
};

// An absent query map and an empty one both come out as an empty map here. A case that expects no
// query parameters therefore passes for either, and a test that must tell them apart has to look
// at the request's query itself.
Wire wire_of(const HttpRequest& request) {
  return Wire{request.header, request.query.value_or(StringMap{})};
}

// Each case sets a few fields and compares the complete header and query maps, not single entries.
// A field that also leaks a second header, or lands in the query instead of the header, fails its
// case just as a missing one does.
TEST(GetObjectTranslation, EachFieldReachesItsWireName) {
  struct Case {
    std::string_view name;
    // Cases change a freshly built input through a callback, so fields a case does not touch keep
    // their defaults and must send nothing.
    std::function<void(GetObjectInput&)> set;
    StringMap header;
    StringMap query;
  };
  // One instant serves the two conditional headers and the expiry rewrite, which all expect the
  // same HTTP date text. The lambdas that use it capture by reference, which holds because they
  // run before this test returns.
  const platform::SystemTime when = utc(2024, 1, 2, 3, 4, 5);
  const std::string when_text = "Tue, 02 Jan 2024 03:04:05 GMT";
  const Case cases[] = {
      {"defaults send nothing", [](GetObjectInput&) {}, {}, {}},
      {"version", [](GetObjectInput& in) { in.version_id = "v1"; }, {}, {{"versionId", "v1"}}},
      {"if-match", [](GetObjectInput& in) { in.if_match = "\"e\""; }, {{"If-Match", "\"e\""}}, {}},
      {"if-none-match",
       [](GetObjectInput& in) { in.if_none_match = "e"; },
       {{"If-None-Match", "e"}},
       {}},
      {"if-modified-since",
       [&](GetObjectInput& in) { in.if_modified_since = when; },
       {{"If-Modified-Since", when_text}},
       {}},
      {"if-unmodified-since",
       [&](GetObjectInput& in) { in.if_unmodified_since = when; },
       {{"If-Unmodified-Since", when_text}},
       {}},
      {"customer key",
       [](GetObjectInput& in) {
         // The three customer key fields are sent together. Setting the algorithm and key without
         // the digest is refused, as RefusedFieldsInCheckOrder shows.
         in.ssec_algorithm = "AES256";
         in.ssec_key = "key";
         in.ssec_key_md5 = "md5";
       },
       {{"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
        {"x-yorv-server-side-encryption-customer-key", "key"},
        {"x-yorv-server-side-encryption-customer-key-md5", "md5"}},
       {}},
      {"traffic limit",
       [](GetObjectInput& in) { in.traffic_limit = 819200; },
       {{"x-yorv-traffic-limit", "819200"}},
       {}},
      {"traffic limit 0 is unset", [](GetObjectInput& in) { in.traffic_limit = 0; }, {}, {}},
      {"part number 0 is unset", [](GetObjectInput& in) { in.part_number = 0; }, {}, {}},
      {"uploaded part",
       [](GetObjectInput& in) {
         // A non-zero part number goes to the query as decimal text, while 0 in the case above
         // sends nothing at all.
         in.upload_id = "up";
         in.part_number = 3;
       },
       {},
       {{"uploadId", "up"}, {"partNumber", "3"}}},
      {"response rewrites",
       [&](GetObjectInput& in) {
         in.response_cache_control = "no-cache";
         // The three UTF-8 bytes of the character become %E4%B8%AD, while the space, the semicolon
         // and the quotes stay as they are. Percent-encoding the whole value would fail this case.
         in.response_content_disposition = "attachment; filename=\"\xE4\xB8\xAD.txt\"";
         in.response_content_encoding = "gzip";
         in.response_content_language = "en";
         in.response_content_type = "text/plain";
         in.response_expires = when;
       },
       {},
       {{"response-cache-control", "no-cache"},
        {"response-content-disposition", "attachment; filename=\"%E4%B8%AD.txt\""},
        {"response-content-encoding", "gzip"},
        {"response-content-language", "en"},
        {"response-content-type", "text/plain"},
        {"response-expires", when_text}}},
      {"processing",
       [](GetObjectInput& in) {
         // Processing options travel in the query although their names look like headers.
         // Enumerators are sent as lower-case text, so Docx becomes docx, and the page number as
         // decimal text.
         in.process = "doc/convert";
         in.save_bucket = "out";
         in.save_object = "o.pdf";
         in.doc_page = 2;
         in.doc_src_type = DocSrcType::Docx;
         in.doc_dst_type = DocDstType::Pdf;
       },
       {},
       {{"x-yorv-process", "doc/convert"},
        {"x-yorv-save-bucket", "out"},
        {"x-yorv-save-object", "o.pdf"},
        {"x-yorv-doc-page", "2"},
        {"x-yorv-doc-src-type", "docx"},
        {"x-yorv-doc-dst-type", "pdf"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The blanks are deliberate. The bucket name is trimmed, so " bkt\t" is sent as "bkt", but the
    // key keeps its trailing space, because a space can be part of an object's key and trimming it
    // would address another object.
    GetObjectInput input(" bkt\t", "dir/k ");
    c.set(input);
    Result<HttpRequest> request = input.trans(default_config());
    // This must be an ASSERT: the lines below dereference the result, which is undefined when it
    // holds an error. It also ends the test at the first refused case, and the trace above names
    // that case.
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    EXPECT_EQ(request->operation, "GetObject");
    EXPECT_EQ(request->method, HttpMethodType::GET);
    EXPECT_EQ(request->bucket, "bkt");
    EXPECT_EQ(request->key, "dir/k ");
    EXPECT_EQ(request->body, nullptr);
    Wire wire = wire_of(*request);
    EXPECT_EQ(wire.header, c.header);
    EXPECT_EQ(wire.query, c.query);
  }
}

// A non-empty range text is sent as given and the two numbers are then ignored. Without it the
// numbers form a header when start is at least 0 and end is not below start; other pairs send no
// header and raise no error.
TEST(GetObjectTranslation, RangeTextWinsOverNumbers) {
  struct Case {
    std::string_view name;
    std::string range;
    std::int64_t start;
    std::int64_t end;
    std::optional<std::string> sent;  // nullopt: no Range header
  };
  // Both numeric ends are inclusive: 10 and 19 ask for ten bytes, and 0 and 0 ask for the first
  // byte, so 0 is a real position here and not a mark for unset. A start of 10 with end -1 is
  // dropped, not turned into an open range.
  const Case cases[] = {
      {"text wins over numbers", "bytes=0-99", 5, 10, "bytes=0-99"},
      {"suffix text as given", "bytes=-100", -1, -1, "bytes=-100"},
      {"numbers", "", 10, 19, "bytes=10-19"},
      {"first byte only", "", 0, 0, "bytes=0-0"},
      {"open end sends nothing", "", 10, -1, std::nullopt},
      {"end before start sends nothing", "", 10, 9, std::nullopt},
      {"negative start sends nothing", "", -1, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GetObjectInput input("bkt", "k");
    // All three fields are assigned in every case, so the outcome does not rest on the defaults of
    // the input.
    input.range = c.range;
    input.range_start = c.start;
    input.range_end = c.end;
    Result<HttpRequest> request = input.trans(default_config());
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    auto found = request->header.find("Range");
    // The expected value decides which way the lookup is checked. The iterator is asserted before
    // it is dereferenced, since a missing header would give the end iterator.
    if (c.sent) {
      ASSERT_NE(found, request->header.end());
      EXPECT_EQ(found->second, *c.sent);
    } else {
      EXPECT_EQ(found, request->header.end());
    }
  }
}

// Translation itself refuses these inputs with a client error, so no request comes into being. The
// exact messages are part of what is pinned here.
TEST(GetObjectTranslation, RefusedFieldsInCheckOrder) {
  struct Case {
    std::string_view name;
    std::function<void(GetObjectInput&)> set;
    std::string message;
  };
  const Case cases[] = {
      {"range without its unit", [](GetObjectInput& in) { in.range = "0-99"; },
       "invalid range format"},
      {"unit is case-sensitive", [](GetObjectInput& in) { in.range = "Bytes=0-99"; },
       "invalid range format"},
      {"algorithm other than AES256", [](GetObjectInput& in) { in.ssec_algorithm = "aes256"; },
       "invalid encryption-decryption algorithm"},
      {"customer key without its digest",
       [](GetObjectInput& in) {
         // The digest is left empty on purpose: an algorithm and a key without it are an error,
         // not a request with one header fewer.
         in.ssec_algorithm = "AES256";
         in.ssec_key = "key";
       },
       "empty ssec key or ssec key md5"},
      {"key checked before range",
       [](GetObjectInput& in) {
         // Both fields are wrong here, and only the first failing check is reported. The
         // encryption message shows that the customer key is examined before the range; swapping
         // the two checks would change the message callers see.
         in.ssec_algorithm = "SM4";
         in.range = "0-1";
       },
       "invalid encryption-decryption algorithm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GetObjectInput input("bkt", "k");
    c.set(input);
    Result<HttpRequest> request = input.trans(default_config());
    ASSERT_FALSE(request.has_value());
    ASSERT_TRUE(request.error().is_client_error());
    EXPECT_EQ(request.error().message(), c.message);
    // These errors start in the check itself, so there is no underlying cause to report, unlike
    // the date errors in the parse tests.
    EXPECT_EQ(request.error().source(), nullptr);
  }
}

// The rate limiter and the progress listeners are not part of the wire form, so they ride along in
// an optional request context. The context is absent as long as none of them is set.
TEST(GetObjectTranslation, ProgressCompanionsTravelInTheContext) {
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(4);
  GetObjectInput input("bkt", "k");
  EXPECT_FALSE(input.trans(default_config())->request_context.has_value());

  input.rate_limiter = std::make_shared<RateLimiter>(10, 10);
  input.async_data_transfer_listener = sender;
  Result<HttpRequest> request = input.trans(default_config());
  ASSERT_TRUE(request->request_context.has_value());
  // This compares pointers: the request must share the caller's limiter, not hold a second one
  // with equal settings, or the limit would no longer be common to the requests that use it.
  EXPECT_EQ(request->request_context->rate_limiter, input.rate_limiter);
  EXPECT_TRUE(request->request_context->async_data_transfer_listener.has_value());

  // With the blocking channel set too, only that one counts.
  input.data_transfer_listener = SyncDataTransferSender{sender};
  request = input.trans(default_config());
  // The limiter is still set, so a context exists whichever listener wins. What tells the
  // precedence is that the asynchronous listener is now missing from it.
  ASSERT_TRUE(request->request_context.has_value());
  EXPECT_FALSE(request->request_context->async_data_transfer_listener.has_value());
}

// One input is translated three times with changes in between, which also shows that translation
// leaves the input intact and reads its current fields each time. Whole maps are compared, so a
// stray header or parameter fails the test.
TEST(HeadObjectTranslation, OnlyVersionConditionsAndCustomerKey) {
  HeadObjectInput input("  bkt ", "k");
  Result<HttpRequest> plain = input.trans(default_config());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->operation, "HeadObject");
  EXPECT_EQ(plain->method, HttpMethodType::HEAD);
  EXPECT_EQ(plain->bucket, "bkt");
  EXPECT_TRUE(wire_of(*plain).header.empty());
  EXPECT_TRUE(wire_of(*plain).query.empty());
  EXPECT_FALSE(plain->request_context.has_value());

  input.version_id = "v2";
  input.if_match = "m";
  // The last second of 2023 must stay on 31 December in the header; a shift into another time zone
  // or a rounding up would move the date into another day or year.
  input.if_unmodified_since = utc(2023, 12, 31, 23, 59, 59);
  input.ssec_algorithm = "AES256";
  input.ssec_key = "key";
  input.ssec_key_md5 = "md5";
  Result<HttpRequest> full = input.trans(default_config());
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(wire_of(*full).query, (StringMap{{"versionId", "v2"}}));
  EXPECT_EQ(wire_of(*full).header,
            (StringMap{{"If-Match", "m"},
                       {"If-Unmodified-Since", "Sun, 31 Dec 2023 23:59:59 GMT"},
                       {"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
                       {"x-yorv-server-side-encryption-customer-key", "key"},
                       {"x-yorv-server-side-encryption-customer-key-md5", "md5"}}));

  // The algorithm and key remain set, so removing the digest alone turns the accepted input into a
  // refused one, with the same message as for a GET.
  input.ssec_key_md5.clear();
  Result<HttpRequest> refused = input.trans(default_config());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "empty ssec key or ssec key md5");
}

// Shortcut for tests that look at headers alone: the request information and the user metadata go
// in empty, so nothing in the output can come from them.
Result<HeadObjectOutput> parse_headers(Headers headers) {
  return HeadObjectOutput::parse_by_header(headers, RequestInfo{}, HeaderMap{});
}

// Every header gets a value that differs from the field's default, so a header that is not read
// shows up as a wrong field. Request information and user metadata are passed as separate
// arguments and must arrive unchanged.
TEST(HeadObjectParse, ReadsEveryHeader) {
  RequestInfo info;
  info.request_id = "rid";
  info.status_code = 200;
  Result<HeadObjectOutput> output = HeadObjectOutput::parse_by_header(
      {{"ETag", "\"abc\""},
       {"Last-Modified", "Tue, 02 Jan 2024 03:04:05 GMT"},
       {"x-yorv-delete-marker", "true"},
       {"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
       {"x-yorv-server-side-encryption-customer-key-md5", "md5"},
       {"x-yorv-version-id", "v1"},
       {"x-yorv-website-redirect-location", "/elsewhere"},
       {"x-yorv-object-type", "Appendable"},
       {"x-yorv-hash-crc64ecma", "12345678901234567890"},
       {"Content-Length", "1024"},
       {"Cache-Control", "no-cache"},
       {"Content-Disposition", "attachment; filename=%E4%B8%AD.txt"},
       {"Content-Encoding", "gzip"},
       {"Content-Language", "en"},
       {"Content-Type", "text/plain"},
       {"Expires", "Wed, 03 Jan 2024 00:00:00 GMT"},
       {"x-yorv-server-side-encryption", "kms"},
       {"x-yorv-server-side-encryption-kms-key-id", "kid"},
       {"x-yorv-storage-class", "IA"},
       {"x-yorv-replication-status", "COMPLETE"},
       {"x-yorv-tagging-count", "3"},
       {"x-yorv-symlink-target-size", "77"},
       {"x-yorv-expiration", "expiry-date=\"x\""},
       {"x-yorv-directory", "true"}},
      info, HeaderMap{{"color", "blue"}});
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->request_info, info);
  EXPECT_EQ(output->etag, "\"abc\"");
  EXPECT_EQ(output->last_modified, utc(2024, 1, 2, 3, 4, 5));
  // The nanosecond header is missing from the list, so the precise time stays unset although
  // Last-Modified was read.
  EXPECT_FALSE(output->last_modified_precise.has_value());
  EXPECT_TRUE(output->delete_marker);
  EXPECT_EQ(output->ssec_algorithm, "AES256");
  EXPECT_EQ(output->ssec_key_md5, "md5");
  EXPECT_EQ(output->version_id, "v1");
  EXPECT_EQ(output->website_redirect_location, "/elsewhere");
  EXPECT_EQ(output->object_type, "Appendable");
  // The value is larger than the greatest signed 64-bit integer, 9223372036854775807, so it
  // survives only if the text is parsed and stored as unsigned.
  EXPECT_EQ(output->hash_crc64ecma, 12345678901234567890ull);
  EXPECT_EQ(output->content_length, 1024);
  EXPECT_EQ(output->cache_control, "no-cache");
  // The disposition is percent-decoded on the way in, the counterpart of the encoding that the GET
  // translation applies to its disposition rewrite.
  EXPECT_EQ(output->content_disposition, "attachment; filename=\xE4\xB8\xAD.txt");
  EXPECT_EQ(output->content_encoding, "gzip");
  EXPECT_EQ(output->content_language, "en");
  EXPECT_EQ(output->content_type, "text/plain");
  EXPECT_EQ(output->expires, utc(2024, 1, 3, 0, 0, 0));
  EXPECT_FALSE(output->restore_info.has_value());
  EXPECT_EQ(output->server_side_encryption, "kms");
  EXPECT_EQ(output->server_side_encryption_key_id, "kid");
  EXPECT_EQ(output->storage_class, StorageClassType::Ia);
  EXPECT_EQ(output->replication_status, ReplicationStatusType::Complete);
  EXPECT_EQ(output->tagging_count, 3);
  EXPECT_EQ(output->symlink_target_size, 77);
  EXPECT_EQ(output->expiration, "expiry-date=\"x\"");
  EXPECT_TRUE(output->is_directory);
  EXPECT_EQ(output->meta, (HeaderMap{{"color", "blue"}}));
}

// Sizes default to -1 so that an absent length differs from a length of 0. The checksum and the
// tagging count default to 0, so for them an absent header and a header of 0 look the same in the
// output.
TEST(HeadObjectParse, AbsentHeadersGiveDefaults) {
  Result<HeadObjectOutput> output = parse_headers({});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->hash_crc64ecma, 0u);
  EXPECT_EQ(output->content_length, -1);
  EXPECT_EQ(output->tagging_count, 0);
  EXPECT_EQ(output->symlink_target_size, -1);
  EXPECT_FALSE(output->last_modified.has_value());
  EXPECT_FALSE(output->storage_class.has_value());
  EXPECT_FALSE(output->replication_status.has_value());
  EXPECT_FALSE(output->delete_marker);
  EXPECT_FALSE(output->is_directory);
}

// Surrounding blanks are trimmed, a leading plus is accepted, and an empty text reads as 0.
// Anything else that is not a decimal number within 64 unsigned bits is an error that quotes the
// text after trimming, so " abc " is reported as "abc".
TEST(HeadObjectParse, Crc64Text) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> value;  // nullopt: parse error naming the trimmed text
    std::string error_input;
  };
  // The two long numbers sit on either side of the limit: 18446744073709551615 is the largest
  // value that fits, and one more must be an error and not wrap round to 0.
  const Case cases[] = {
      {"42", 42, ""},
      {"  42\t", 42, ""},
      {"+7", 7, ""},
      {"", 0, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"18446744073709551616", std::nullopt, "18446744073709551616"},
      {"-1", std::nullopt, "-1"},
      {" abc ", std::nullopt, "abc"},
      {"0x10", std::nullopt, "0x10"},
      {"1 2", std::nullopt, "1 2"},
      // Unreadable bytes read as an absent header.
      {"4\xC3\xA9", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<HeadObjectOutput> output = parse_headers({{"x-yorv-hash-crc64ecma", c.text}});
    if (c.value) {
      ASSERT_TRUE(output.has_value()) << output.error().to_string();
      EXPECT_EQ(output->hash_crc64ecma, *c.value);
    } else {
      // A checksum that cannot be parsed fails the whole output. Reading it as 0 would hide it,
      // since 0 is also the value for an absent header.
      ASSERT_FALSE(output.has_value());
      EXPECT_EQ(output.error().message(), "parse value error with input " + c.error_input);
    }
  }
}

// One bad number or date makes the whole parse fail, even if the other headers are fine. Each case
// sends a single header, so the message can only come from that one.
TEST(HeadObjectParse, NumbersAndDatesThatDoNotParseFailTheOutput) {
  struct Case {
    Header header;
    std::string message;
    // Date errors wrap the date parser's own error as their source, while number errors carry the
    // message alone. This flag says which of the two shapes a case expects.
    bool date_cause;
  };
  const Case cases[] = {
      {{"Content-Length", "12a"}, "parse value error with input 12a", false},
      {{"x-yorv-tagging-count", "many"}, "parse value error with input many", false},
      {{"x-yorv-symlink-target-size", "1.5"}, "parse value error with input 1.5", false},
      {{"x-yorv-last-modified-ns", "-3"}, "parse value error with input -3", false},
      {{"Last-Modified", "yesterday"}, "parse date time error with input yesterday", true},
      {{"Expires", "2024-01-02"}, "parse date time error with input 2024-01-02", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.name);
    Result<HeadObjectOutput> output = parse_headers({c.header});
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error().message(), c.message);
    if (c.date_cause) {
      // The source is asserted before the next line dereferences it.
      ASSERT_NE(output.error().source(), nullptr);
      EXPECT_EQ(output.error().source()->kind, GenericErrorKind::DateTimeParseError);
    } else {
      EXPECT_EQ(output.error().source(), nullptr);
    }
  }
}

// The nanosecond header is an offset added to Last-Modified and may exceed one second: 1123456789
// ns on top of 03:04:05 gives 03:04:06 and 123456789 ns.
TEST(HeadObjectParse, PreciseLastModifiedNeedsBothHeaders) {
  const std::string date = "Tue, 02 Jan 2024 03:04:05 GMT";
  Result<HeadObjectOutput> precise =
      parse_headers({{"Last-Modified", date}, {"x-yorv-last-modified-ns", "1123456789"}});
  ASSERT_TRUE(precise.has_value());
  // The plain time keeps its whole-second value from the header; the offset affects the precise
  // field alone.
  EXPECT_EQ(precise->last_modified, utc(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(precise->last_modified_precise,
            utc(2024, 1, 2, 3, 4, 6) + std::chrono::nanoseconds(123456789));

  // Three ways to get no precise time: an offset of 0, which counts as not given, a date without
  // an offset, and an offset with no date to add it to. None of them is an error.
  for (Headers headers :
       {Headers{{"Last-Modified", date}, {"x-yorv-last-modified-ns", "0"}},
        Headers{{"Last-Modified", date}}, Headers{{"x-yorv-last-modified-ns", "5"}}}) {
    Result<HeadObjectOutput> output = parse_headers(headers);
    ASSERT_TRUE(output.has_value());
    EXPECT_FALSE(output->last_modified_precise.has_value());
  }
}

// The flags are true for the exact text "true" and false for the others tried, including "1" and
// other casings. Both flags get the same text in each round, so they are held to the same rule.
TEST(HeadObjectParse, FlagsAndEnumerationsMatchExactly) {
  struct Case {
    std::string text;
    bool flag;
  };
  for (const Case& c : {Case{"true", true}, Case{"TRUE", false}, Case{"True", false},
                        Case{"1", false}, Case{"", false}}) {
    SCOPED_TRACE(c.text);
    Result<HeadObjectOutput> output =
        parse_headers({{"x-yorv-delete-marker", c.text}, {"x-yorv-directory", c.text}});
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->delete_marker, c.flag);
    EXPECT_EQ(output->is_directory, c.flag);
  }
  // A storage class or replication status that is not recognised, here because of its casing,
  // leaves the field unset and the parse succeeds. Numbers and dates are stricter and fail the
  // output.
  Result<HeadObjectOutput> other = parse_headers(
      {{"x-yorv-storage-class", "standard"}, {"x-yorv-replication-status", "Pending"}});
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->storage_class.has_value());
  EXPECT_FALSE(other->replication_status.has_value());
  // Text and parser must agree: each enumerator listed is written as text and read back to itself,
  // so changing the spelling on one side alone breaks this loop.
  for (auto status : {ReplicationStatusType::Pending, ReplicationStatusType::Complete,
                      ReplicationStatusType::Failed, ReplicationStatusType::Replica}) {
    EXPECT_EQ(replication_status_from(as_text(status)), status);
  }
}

// The restore header decides which parts are filled. A running restore carries the request
// parameters from the companion headers, a finished one carries the expiry date found in the
// header itself, and an unknown or empty form gives no restore information.
TEST(HeadObjectParse, RestoreStates) {
  struct Case {
    std::string_view name;
    Headers headers;
    std::optional<RestoreInfo> info;
  };
  // Surrounding blanks in the header are tolerated, but the quotes round true are required.
  // Missing companions leave the date unset and the days at 0, and a tier that is not recognised,
  // such as "fast", is left unset and not refused.
  const Case cases[] = {
      {"running",
       {{"x-yorv-restore", "ongoing-request=\"true\""},
        {"x-yorv-restore-request-date", "Mon, 01 Jan 2024 00:00:00 GMT"},
        {"x-yorv-restore-expiry-days", "7"},
        {"x-yorv-restore-tier", "Expedited"}},
       RestoreInfo{true, std::nullopt,
                   RestoreParam{utc(2024, 1, 1, 0, 0, 0), 7, TierType::Expedited}}},
      {"running without companions",
       {{"x-yorv-restore", " ongoing-request=\"true\" "}, {"x-yorv-restore-tier", "fast"}},
       RestoreInfo{true, std::nullopt, RestoreParam{std::nullopt, 0, std::nullopt}}},
      {"finished",
       {{"x-yorv-restore",
         "ongoing-request=\"false\", expiry-date=\"Fri, 05 Jan 2024 00:00:00 GMT\""}},
       RestoreInfo{false, utc(2024, 1, 5, 0, 0, 0), std::nullopt}},
      {"unknown form", {{"x-yorv-restore", "ongoing-request=true"}}, std::nullopt},
      {"empty", {{"x-yorv-restore", ""}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<HeadObjectOutput> output = parse_headers(c.headers);
    ASSERT_TRUE(output.has_value()) << output.error().to_string();
    EXPECT_EQ(output->restore_info, c.info);
  }
  // Once the finished form is recognised, its date has to parse. "soon" fails the whole output,
  // whereas an unrecognised form merely leaves the field empty.
  Result<HeadObjectOutput> bad =
      parse_headers({{"x-yorv-restore", "ongoing-request=\"false\", expiry-date=\"soon\""}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "parse date time error with input soon");
}

// Three kinds of unreadable text: raw bytes outside ASCII, a percent escape that decodes to 0xFF,
// which is not valid UTF-8, and a control character. Each reads as an empty string without failing
// the output, so an empty field does not prove that the header was absent.
TEST(HeadObjectParse, UnreadableTextsReadEmpty) {
  Result<HeadObjectOutput> output = parse_headers(
      {{"ETag", "\"caf\xC3\xA9\""}, {"Content-Disposition", "a%FFb"}, {"Content-Type", "x\x01y"}});
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->etag, "");
  EXPECT_EQ(output->content_disposition, "");
  EXPECT_EQ(output->content_type, "");
}

// This goes through check_and_parse with a full response, because the metadata is collected from
// the response headers before the output's own parser gets it. The prefix is matched without
// regard to case and stripped, names come out in lower case, and values keep their case.
TEST(HeadObjectParse, UserMetadataArrivesDecoded) {
  HttpRequest request = *HeadObjectInput("bkt", "k").trans(default_config());
  Result<HeadObjectOutput> output = run_on_two_workers(check_and_parse<HeadObjectOutput>(
      std::move(request), response_with(200, {{"X-Yorv-Meta-Color", "Blue"},
                                              {"x-yorv-meta-%E5%90%8D", "%E5%80%BC%20x"},
                                              {"x-yorv-meta-broken", "%FF"},
                                              {"x-yorv-request-id", "rid"}})));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  // Names and values are both percent-decoded, so %E5%80%BC%20x becomes three UTF-8 bytes, a space
  // and an x. The entry whose value decodes to 0xFF is left out of the map, not kept with an empty
  // value.
  EXPECT_EQ(output->meta, (HeaderMap{{"color", "Blue"}, {"\xE5\x90\x8D", "\xE5\x80\xBC x"}}));
  EXPECT_EQ(output->request_info.request_id, "rid");
  EXPECT_EQ(output->request_info.status_code, 200);
}

// The answer to a whole-object GET of `body`, whose head names `crc64`
// (no header when nullopt) and `length`.
struct GetAnswer {
  std::string body;
  std::optional<std::string> crc64;
  // Kept apart from the size of the body so that a case can announce 25 bytes and deliver fewer.
  std::int64_t length;
  std::string transfer_encoding;
};

// A checksum that is set but empty still produces a header with an empty value, which is how a
// case tells a blank header from a missing one. An empty transfer encoding, by contrast, means
// that no such header is sent.
Headers headers_of(const GetAnswer& answer) {
  Headers headers{{"Content-Length", std::to_string(answer.length)}};
  if (answer.crc64) headers.push_back({"x-yorv-hash-crc64ecma", *answer.crc64});
  if (!answer.transfer_encoding.empty()) {
    headers.push_back({"Transfer-Encoding", answer.transfer_encoding});
  }
  return headers;
}

// Keys become lower case, as the header map in the request information is filled by hand here. If
// two names differ in case only, the later value replaces the earlier one.
HeaderMap lower_case_map(const Headers& headers) {
  HeaderMap map;
  for (const auto& [name, value] : headers) {
    std::string lower;
    for (char c : name) lower.push_back(static_cast<char>(std::tolower(c)));
    map[lower] = value;
  }
  return map;
}

// Builds the output over an in-memory body in chunks of up to 3 bytes and
// reads it to the end: the bytes read, or the stream's error.
platform::Result<std::string> read_get_output(const HttpRequest& request, const GetAnswer& answer) {
  // The headers reach the output twice, as the list that is parsed and as the map inside the
  // request information, so both views describe the same answer.
  Headers headers = headers_of(answer);
  RequestInfo info;
  info.status_code = 200;
  info.header = lower_case_map(headers);
  auto source = std::make_shared<MultiBytes>();
  // A body of 25 bytes becomes nine chunks, eight of 3 bytes and one of 1, so checks have to add
  // up over several chunks. An empty body pushes no chunk at all.
  for (std::size_t i = 0; i < answer.body.size(); i += 3) {
    source->push(platform::Bytes::copy_from(std::string_view(answer.body).substr(i, 3)));
  }
  Result<GetObjectOutput> output =
      GetObjectOutput::from_body(request, headers, std::move(info), HeaderMap{}, source);
  // An ASSERT cannot be used in a function that returns a value, so the failure is recorded here
  // and the next line returns an error in place of reading an output that does not exist.
  EXPECT_TRUE(output.has_value());
  if (!output) return std::unexpected(platform::Error{platform::Errc::io, "no output", 0});
  // The coroutine captures nothing and takes the output as a parameter, so the output lives in the
  // coroutine's own frame across each suspension and does not depend on the lambda object.
  return run_on_two_workers(
      [](GetObjectOutput out) -> asio::awaitable<platform::Result<std::string>> {
        std::string all;
        for (;;) {
          // A chunk result has three states, and the order of the tests matters: an error first,
          // then an empty optional for the end of the body, then data. On an error the bytes
          // gathered so far are dropped and the error alone is returned.
          ChunkResult chunk = co_await out.next();
          if (!chunk) co_return std::unexpected(std::move(chunk.error()));
          if (!*chunk) co_return all;
          all.append((*chunk)->view());
        }
      }(std::move(*output)));
}

// Checksum checking is set after translation, so the argument overrides whatever translation put
// there. An empty callback leaves the input with its bucket and key only.
HttpRequest get_request(std::function<void(GetObjectInput&)> set = {}, bool enable_crc = true) {
  GetObjectInput input("bkt", "k");
  if (set) set(input);
  HttpRequest request = *input.trans(default_config());
  request.enable_crc = enable_crc;
  return request;
}

// The checksum is compared when the whole object was asked for, the answer names a checksum, and
// checking is on. A range, a processing option or a chunked answer turns the comparison off. The
// length is a separate check that works without a checksum.
TEST(GetObjectBody, WholeObjectIsCheckedAgainstTheAnswersCrc64) {
  const std::string data = "the quick brown fox jumps";
  const std::uint64_t good = platform::crc64(0, data);
  const std::string good_text = std::to_string(good);
  // The altered text has the same 25 bytes in length and differs in its last letter alone, so the
  // length check cannot notice it and the checksum has to.
  const std::string altered = "the quick brown fox jumpz";
  const std::uint64_t altered_crc = platform::crc64(0, altered);

  struct Case {
    std::string_view name;
    HttpRequest request;
    GetAnswer answer;
    std::optional<std::string> error;  // nullopt: the whole body is read
  };
  // Cases that expect no check use the altered body with the good checksum, so they would fail if
  // the comparison ran after all. In the short-body cases the length error is the one reported: 20
  // of 25 bytes gives a premature end and not a checksum mismatch.
  const Case cases[] = {
      {"intact body", get_request(), {data, good_text, 25, ""}, std::nullopt},
      {"altered body",
       get_request(),
       {altered, good_text, 25, ""},
       "expect crc64 " + good_text + ", actual crc64 " + std::to_string(altered_crc)},
      {"answer without crc64 is not checked",
       get_request(),
       {altered, std::nullopt, 25, ""},
       std::nullopt},
      {"blank crc64 counts as absent", get_request(), {altered, "", 25, ""}, std::nullopt},
      {"client crc checking off",
       get_request({}, false),
       {altered, good_text, 25, ""},
       std::nullopt},
      {"ranged request",
       get_request([](GetObjectInput& in) { in.range = "bytes=0-24"; }),
       {altered, good_text, 25, ""},
       std::nullopt},
      {"numeric range",
       get_request([](GetObjectInput& in) {
         // Bytes 0 to 24 cover all 25 bytes, yet the check stays off: asking for a range is what
         // counts, not how much of the object the range spans.
         in.range_start = 0;
         in.range_end = 24;
       }),
       {altered, good_text, 25, ""},
       std::nullopt},
      {"processed result",
       get_request([](GetObjectInput& in) { in.process = "image/resize"; }),
       {altered, good_text, 25, ""},
       std::nullopt},
      {"chunked answer", get_request(), {altered, good_text, 25, "chunked"}, std::nullopt},
      {"short body",
       get_request(),
       {data.substr(0, 20), good_text, 25, ""},
       "premature end, expected 25, actual 20"},
      {"short body without crc64",
       get_request(),
       {data.substr(0, 7), std::nullopt, 25, ""},
       "premature end, expected 25, actual 7"},
      {"empty object", get_request(), {"", "0", 0, ""}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<std::string> read = read_get_output(c.request, c.answer);
    if (c.error) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().code, platform::Errc::io);
      EXPECT_EQ(read.error().message, *c.error);
    } else {
      ASSERT_TRUE(read.has_value()) << read.error().message;
      // The bytes are compared with what the source delivered, altered or not, so an unchecked
      // body must arrive complete and unchanged.
      EXPECT_EQ(*read, c.answer.body);
    }
  }
}

// The body is never read here. The empty source would fall short of the announced 3 bytes, but
// building the output only parses the head, so nothing is checked yet.
TEST(GetObjectBody, OutputCarriesHeadAndRange) {
  HttpRequest request = get_request([](GetObjectInput& in) { in.range = "bytes=2-4"; });
  Headers headers{{"Content-Length", "3"}, {"Content-Range", "bytes 2-4/10"}, {"ETag", "e"}};
  RequestInfo info;
  info.request_id = "rid";
  info.status_code = 206;
  Result<GetObjectOutput> output = GetObjectOutput::from_body(
      request, headers, info, HeaderMap{{"a", "1"}}, std::make_shared<MultiBytes>());
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->content_range, "bytes 2-4/10");
  EXPECT_EQ(output->head.etag, "e");
  EXPECT_EQ(output->head.content_length, 3);
  EXPECT_EQ(output->head.meta, (HeaderMap{{"a", "1"}}));
  // The answer's request information is the head's, held once.
  EXPECT_EQ(output->head.request_info, info);
  // Addresses are compared, not values: the accessor must return the head's own member, because an
  // equal copy held elsewhere could drift from it.
  EXPECT_EQ(&request_info_of(*output), &output->head.request_info);

  // A head that does not parse is refused while the output is being built, before the caller can
  // read a single byte.
  Result<GetObjectOutput> refused = GetObjectOutput::from_body(
      request, {{"Content-Length", "three"}}, info, HeaderMap{}, std::make_shared<MultiBytes>());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "parse value error with input three");
}

// The receiver is drained after the read has finished, so the channel must hold every report at
// once; four are expected and there is room for 16.
TEST(GetObjectBody, ProgressIsReportedWhileTheCallerReads) {
  auto [sender, receiver] = platform::make_channel<DataTransferStatus>(16);
  HttpRequest request =
      get_request([&](GetObjectInput& in) { in.async_data_transfer_listener = sender; });
  platform::Result<std::string> read = read_get_output(request, {"abcdef", std::nullopt, 6, ""});
  ASSERT_TRUE(read.has_value());
  std::vector<DataTransferKind> kinds;
  // Starts at a value no report should carry, so the final check fails if nothing was received.
  std::int64_t last_consumed = -1;
  // This takes what is already queued and stops when nothing is left, so it relies on the read
  // above having completed.
  while (auto status = receiver.try_receive()) {
    kinds.push_back(status->kind);
    last_consumed = status->consumed_bytes;
    EXPECT_EQ(status->operation, "GetObject");
    EXPECT_EQ(status->total_bytes, 6);
  }
  // Six bytes in chunks of 3 give two transfer reports between the start and the success. A change
  // to the chunk size in read_get_output changes this list.
  EXPECT_EQ(kinds, (std::vector<DataTransferKind>{
                       DataTransferKind::Started, DataTransferKind::Transferred,
                       DataTransferKind::Transferred, DataTransferKind::Succeeded}));
  EXPECT_EQ(last_consumed, 6);
}

// An output built by default has no body to read from. Its first read must report the normal end,
// a result that holds an empty optional, and not an error.
TEST(GetObjectBody, NoBodyEndsAtOnce) {
  GetObjectOutput output;
  ChunkResult chunk = run_on_two_workers(output.next());
  ASSERT_TRUE(chunk.has_value());
  EXPECT_FALSE(chunk->has_value());
}

}  // namespace
}  // namespace yorv_sdk

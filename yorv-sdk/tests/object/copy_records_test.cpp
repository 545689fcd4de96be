// The copy, rename and delete records: the request each input becomes (the
// copy source's encoding above all) and the parse of a copy answer, which
// can report a failure under a success status.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"
#include "stop_test.h"
#include "support/records_test_support.h"
#include "yorv_sdk/multipart/copy_records.h"
#include "yorv_sdk/object/copy_records.h"

namespace yorv_sdk {
namespace {

using records_testing::run_on_one_worker;
using records_testing::translated;
using records_testing::utc;

// Checks the copy, rename and delete records without a server. The translation tests fill an
// input, turn it into an HttpRequest and mostly compare whole header and query maps, so a stray
// entry fails as surely as a missing one. The parsing tests go the other way: they hand a made-up
// answer to the output record, along with the request it belongs to where the error text needs its
// names. A copy answer is judged by its etag, so a 200 can still become a server error, while a
// body that cannot be read becomes a client error.
TEST(CopyObjectTranslation, CopySourceEncoding) {
  struct Case {
    std::string_view name;
    std::string src_bucket;
    std::string src_key;
    std::string src_version_id;
    std::string expected;
  };
  // The key is encoded byte by byte with its slashes kept, while the version id is appended raw: +
  // turns into %2B in a key but stays + in a version. The joining slash is added even before a key
  // that starts with one, so "b" and "/x//y/" give "b//x//y/". In the last case the literal is
  // split because the letter b is a hex digit and would be read as part of the escape before it.
  const Case cases[] = {
      {"trimmed bucket, slash kept", " b ", "a/b", "", "b/a/b"},
      {"version appended unencoded", "b", "a/b", "a1", "b/a/b?versionId=a1"},
      {"version kept as it is", "b", "k", "v+1/=", "b/k?versionId=v+1/="},
      {"reserved bytes encoded", "b", "a b+c?d=e&f#g%h", "", "b/a%20b%2Bc%3Fd%3De%26f%23g%25h"},
      {"unreserved bytes kept", "b", "A-z_0.9~", "", "b/A-z_0.9~"},
      {"leading slash and empty segments", "b", "/x//y/", "", "b//x//y/"},
      {"utf-8 bytes encoded one by one", "b", "\xe4\xb8\xad/\xc3\xa9", "", "b/%E4%B8%AD/%C3%A9"},
      {"unicode blanks trimmed from the bucket",
       "\xe3\x80\x80"
       "b\xc2\xa0",
       "k", "", "b/k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyObjectInput input("target", "t", c.src_bucket, c.src_key);
    // An empty version id adds no versionId part at all.
    input.src_version_id = c.src_version_id;
    EXPECT_EQ(translated(input).header.at("x-yorv-copy-source"), c.expected);
  }
}

// Fields left alone must send nothing, so the copy source is the single header. The target bucket
// is trimmed like the source bucket.
TEST(CopyObjectTranslation, DefaultsSendOnlyTheSource) {
  CopyObjectInput input(" target ", "dir/t.bin", "src", "s.bin");
  HttpRequest request = translated(input);
  EXPECT_EQ(request.operation, "CopyObject");
  EXPECT_EQ(request.method, HttpMethodType::PUT);
  EXPECT_EQ(request.bucket, "target");
  EXPECT_EQ(request.key, "dir/t.bin");
  EXPECT_EQ(request.header, (StringMap{{"x-yorv-copy-source", "src/s.bin"}}));
  EXPECT_EQ(request.meta, std::nullopt);
  // An absent query and an empty one both pass.
  EXPECT_FALSE(request.query.has_value() && !request.query->empty());
  EXPECT_EQ(request.body, nullptr);

  // Zero means different things for the two fields: an object_expires of 0 is a value and is sent
  // as "0", while a traffic_limit of 0 counts as not set and sends no header.
  input.object_expires = 0;
  input.traffic_limit = 0;
  EXPECT_EQ(translated(input).header,
            (StringMap{{"x-yorv-copy-source", "src/s.bin"}, {"x-yorv-object-expires", "0"}}));
}

TEST(CopyObjectTranslation, EachFieldReachesItsWireName) {
  CopyObjectInput input("target", "t", "src", "s");
  input.cache_control = "no-cache";
  // Only the non-ASCII bytes are percent-encoded in this header; the semicolon, the blank and the
  // equals sign stay as they are.
  input.content_disposition = "inline; filename=\xe4\xb8\xad";
  input.content_encoding = "gzip";
  input.content_language = "en";
  input.content_type = "text/plain";
  input.expires = utc(2024, 1, 2, 3, 4, 5);
  input.copy_source_if_match = "\"s1\"";
  input.copy_source_if_none_match = "\"s2\"";
  input.copy_source_if_modified_since = utc(2023, 12, 31, 23, 59, 59);
  input.copy_source_if_unmodified_since = utc(2024, 2, 29, 0, 0, 0);
  input.copy_source_ssec_algorithm = "AES256";
  input.copy_source_ssec_key = "c2tleQ==";
  input.copy_source_ssec_key_md5 = "c2ttZDU=";
  // The new object's own customer key fields are left out of this test, because the translation
  // refuses them together with server_side_encryption.
  input.server_side_encryption = "kms";
  input.server_side_encryption_key_id = "kid";
  input.acl = ACLType::Private;
  input.grant_full_control = "g1";
  input.grant_read = "g2";
  input.grant_read_acp = "g3";
  input.grant_write = "g4";
  input.grant_write_acp = "g5";
  input.storage_class = StorageClassType::Archive;
  input.website_redirect_location = "/r";
  // The first name gets the x-yorv-meta- prefix, and the second already has it and must not get it
  // twice.
  input.meta = {{"a", "1"}, {"x-yorv-meta-b", "2"}};
  input.metadata_directive = MetadataDirectiveType::ReplaceNew;
  input.forbid_overwrite = true;
  input.traffic_limit = 1024;
  input.if_match = "\"t1\"";
  // This condition goes out under the standard name If-None-Match, whereas if_match goes out as
  // x-yorv-if-match.
  input.if_none_match = "*";
  input.tagging = "a=b";
  input.tagging_directive = TaggingDirectiveType::Replace;
  input.object_expires = 3;
  HttpRequest request = translated(input);
  EXPECT_EQ(request.header,
            (StringMap{
                {"x-yorv-copy-source", "src/s"},
                {"x-yorv-copy-source-if-match", "\"s1\""},
                {"x-yorv-copy-source-if-none-match", "\"s2\""},
                {"x-yorv-copy-source-if-modified-since", "Sun, 31 Dec 2023 23:59:59 GMT"},
                {"x-yorv-copy-source-if-unmodified-since", "Thu, 29 Feb 2024 00:00:00 GMT"},
                {"x-yorv-copy-source-server-side-encryption-customer-algorithm", "AES256"},
                {"x-yorv-copy-source-server-side-encryption-customer-key", "c2tleQ=="},
                {"x-yorv-copy-source-server-side-encryption-customer-key-md5", "c2ttZDU="},
                {"Cache-Control", "no-cache"},
                {"Content-Disposition", "inline; filename=%E4%B8%AD"},
                {"Content-Encoding", "gzip"},
                {"Content-Language", "en"},
                {"Content-Type", "text/plain"},
                {"Expires", "Tue, 02 Jan 2024 03:04:05 GMT"},
                {"x-yorv-server-side-encryption", "kms"},
                {"x-yorv-server-side-encryption-kms-key-id", "kid"},
                {"x-yorv-acl", "private"},
                {"x-yorv-grant-full-control", "g1"},
                {"x-yorv-grant-read", "g2"},
                {"x-yorv-grant-read-acp", "g3"},
                {"x-yorv-grant-write", "g4"},
                {"x-yorv-grant-write-acp", "g5"},
                {"x-yorv-storage-class", "ARCHIVE"},
                {"x-yorv-website-redirect-location", "/r"},
                {"x-yorv-metadata-directive", "REPLACE_NEW"},
                {"x-yorv-forbid-overwrite", "true"},
                {"x-yorv-traffic-limit", "1024"},
                {"x-yorv-if-match", "\"t1\""},
                {"If-None-Match", "*"},
                {"x-yorv-tagging-directive", "REPLACE"},
                {"x-yorv-tagging", "a=b"},
                {"x-yorv-object-expires", "3"},
            }));
  // User metadata stays in its own map and does not appear among the headers compared above.
  EXPECT_EQ(request.meta, (StringMap{{"x-yorv-meta-a", "1"}, {"x-yorv-meta-b", "2"}}));
}

// The metadata directive is sent whenever it is set, but the tagging directive depends on the
// tags: Replace with no tags sends nothing, and tags without a directive send just the tags.
TEST(CopyObjectTranslation, DirectiveTexts) {
  struct Case {
    std::optional<MetadataDirectiveType> metadata;
    std::optional<TaggingDirectiveType> tagging;
    std::string tags;
    StringMap expected;
  };
  const Case cases[] = {
      {MetadataDirectiveType::Copy, std::nullopt, "", {{"x-yorv-metadata-directive", "COPY"}}},
      {MetadataDirectiveType::Replace,
       std::nullopt,
       "",
       {{"x-yorv-metadata-directive", "REPLACE"}}},
      // A tagging directive goes only with tags.
      {std::nullopt, TaggingDirectiveType::Replace, "", {}},
      {std::nullopt,
       TaggingDirectiveType::Copy,
       "k=v",
       {{"x-yorv-tagging-directive", "COPY"}, {"x-yorv-tagging", "k=v"}}},
      {std::nullopt, std::nullopt, "k=v", {{"x-yorv-tagging", "k=v"}}},
  };
  for (const Case& c : cases) {
    CopyObjectInput input("target", "t", "src", "s");
    input.metadata_directive = c.metadata;
    input.tagging_directive = c.tagging;
    input.tagging = c.tags;
    StringMap header = translated(input).header;
    // The copy source is in every translated request; taking it out leaves the headers that the
    // case is about.
    header.erase("x-yorv-copy-source");
    EXPECT_EQ(header, c.expected) << c.tags;
  }
}

// The translation reports the first fault it meets, so inputs with two faults pin down the order:
// source key, source bucket, the new object's encryption, then the source's customer key. Moving a
// check changes which message a caller gets.
TEST(CopyObjectTranslation, RefusalsInCheckOrder) {
  struct Case {
    std::string_view name;
    // A plain function pointer is enough, since the lambdas capture nothing; each one spoils an
    // input that was valid before.
    void (*prepare)(CopyObjectInput&);
    std::string message;
  };
  const Case cases[] = {
      {"empty source key before empty bucket",
       [](CopyObjectInput& in) {
         // Both names are empty, and the message about the key shows that it is checked first.
         in.src_key.clear();
         in.src_bucket.clear();
       },
       "invalid source object name"},
      {"blank source bucket", [](CopyObjectInput& in) { in.src_bucket = " \t "; },
       "invalid source bucket name"},
      {"source before encryption",
       [](CopyObjectInput& in) {
         in.src_key.clear();
         in.server_side_encryption = "SM4";
       },
       "invalid source object name"},
      {"unknown server-side encryption",
       [](CopyObjectInput& in) { in.server_side_encryption = "KMS"; },
       "invalid encryption-decryption algorithm"},
      {"customer key algorithm", [](CopyObjectInput& in) { in.ssec_algorithm = "aes256"; },
       "invalid encryption-decryption algorithm"},
      {"both encryptions",
       [](CopyObjectInput& in) {
         // The customer key is complete here, so the clash with server_side_encryption is the only
         // fault left to report.
         in.ssec_algorithm = "AES256";
         in.ssec_key = "k";
         in.ssec_key_md5 = "m";
         in.server_side_encryption = "kms";
       },
       "both ssec and server side encryption are set"},
      {"customer key without md5",
       [](CopyObjectInput& in) {
         in.ssec_algorithm = "AES256";
         in.ssec_key = "k";
       },
       "empty ssec key or ssec key md5"},
      {"new object's encryption before the source's",
       [](CopyObjectInput& in) {
         // Both algorithms are unknown. The message without "copy source" in it shows that the new
         // object's is checked first.
         in.server_side_encryption = "x";
         in.copy_source_ssec_algorithm = "y";
       },
       "invalid encryption-decryption algorithm"},
      {"source customer key algorithm in lower case",
       [](CopyObjectInput& in) {
         // The algorithm name is matched by case: the key and its md5 are present, so "aes256" in
         // place of "AES256" is the single fault.
         in.copy_source_ssec_algorithm = "aes256";
         in.copy_source_ssec_key = "k";
         in.copy_source_ssec_key_md5 = "m";
       },
       "invalid copy source encryption-decryption algorithm"},
      {"source customer key without md5",
       [](CopyObjectInput& in) {
         in.copy_source_ssec_algorithm = "AES256";
         in.copy_source_ssec_key = "k";
       },
       "empty copy source ssec key or ssec key md5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyObjectInput input("target", "t", "src", "s");
    c.prepare(input);
    // Calls trans directly because translated returns a bare request and could not hand back the
    // error.
    Result<HttpRequest> request = input.trans(ConfigHolder{});
    ASSERT_FALSE(request.has_value());
    EXPECT_EQ(request.error(), YorvError::client_error(c.message));
  }
}

// The source's customer key says how to read the old object and server_side_encryption how to
// store the new one, so they may go together. The refusal of both encryptions concerns the new
// object's fields alone.
TEST(CopyObjectTranslation, SourceCustomerKeyGoesWithServerSideEncryption) {
  CopyObjectInput input("target", "t", "src", "s");
  input.copy_source_ssec_algorithm = "AES256";
  input.copy_source_ssec_key = "k";
  input.copy_source_ssec_key_md5 = "m";
  input.server_side_encryption = "kms";
  HttpRequest request = translated(input);
  EXPECT_EQ(request.header.at("x-yorv-server-side-encryption"), "kms");
  EXPECT_EQ(request.header.at("x-yorv-copy-source-server-side-encryption-customer-key"), "k");
}

// An input with no options gives an empty query map, which is present rather than absent. Once
// set, the version and the flags go to the query, but if_match goes to a header.
TEST(DeleteObjectTranslation, QueryHoldsOnlyWhatIsSet) {
  DeleteObjectInput input(" bkt ", "dir/");
  HttpRequest request = translated(input);
  EXPECT_EQ(request.operation, "DeleteObject");
  EXPECT_EQ(request.method, HttpMethodType::DELETE);
  EXPECT_EQ(request.bucket, "bkt");
  EXPECT_EQ(request.key, "dir/");
  EXPECT_EQ(request.query, StringMap{});
  EXPECT_EQ(request.header, StringMap{});

  input.version_id = "a1";
  input.recursive = true;
  input.skip_trash = true;
  input.if_match = "\"e\"";
  request = translated(input);
  EXPECT_EQ(request.query,
            (StringMap{{"versionId", "a1"}, {"recursive", "true"}, {"skipTrash", "true"}}));
  EXPECT_EQ(request.header, (StringMap{{"x-yorv-if-match", "\"e\""}}));
}

// The new key enters the query raw, with its slash and blank, unlike the copy source, which is
// already encoded by the translation. Encoding it here as well would risk a doubly encoded name.
TEST(RenameObjectTranslation, NewKeyGoesOutUnchanged) {
  RenameObjectInput input(" bkt ", "a", "a/b c");
  HttpRequest request = translated(input);
  EXPECT_EQ(request.operation, "RenameObject");
  EXPECT_EQ(request.method, HttpMethodType::PUT);
  EXPECT_EQ(request.bucket, "bkt");
  EXPECT_EQ(request.key, "a");
  EXPECT_EQ(request.query, (StringMap{{"rename", ""}, {"name", "a/b c"}}));
  EXPECT_EQ(request.header, StringMap{});

  input.recursive_mkdir = true;
  input.forbid_overwrite = true;
  input.notification_custom_parameters = "n";
  EXPECT_EQ(translated(input).header, (StringMap{{"x-yorv-recursive-mkdir", "true"},
                                                 {"x-yorv-forbid-overwrite", "true"},
                                                 {"x-yorv-notification-custom-parameters", "n"}}));

  // The new key is checked after a translation that worked, so clearing it is the one change that
  // can cause the error.
  input.new_key.clear();
  EXPECT_EQ(input.trans(ConfigHolder{}).error(), YorvError::client_error("empty new key"));
}

// Serves both as the input of a parse and as the expected request_info, so the tests can compare
// the whole record at once.
RequestInfo answer_info(std::int64_t status) {
  RequestInfo info;
  info.status_code = status;
  info.request_id = "rid-1";
  info.id2 = "id2-1";
  info.header = {{"x-yorv-request-id", "rid-1"}};
  return info;
}

// The parser gets the request that was sent because its error text takes the operation, bucket and
// key from there.
HttpRequest sent_copy() { return translated(CopyObjectInput("bkt", "dir/t.bin", "src", "s.bin")); }

// The status is fixed at 200, so any failure a test sees comes from the body and not from the
// status.
Result<CopyObjectOutput> parse_copy(std::string_view body,
                                    std::vector<platform::http::Header> headers = {}) {
  return CopyObjectOutput::parse_body(sent_copy(), headers, platform::Bytes::copy_from(body),
                                      answer_info(200));
}

// The part number 3 is what shows up as "(part 3)" in the expected error text.
HttpRequest sent_part_copy() {
  UploadPartCopyInput input("bkt", "dir/t.bin", "src", "s.bin", "u-1");
  input.part_number = 3;
  return translated(input);
}

// A non-empty etag decides for success even when the body also carries a Code and a Message, and
// unknown members are skipped. The versions and encryption details come from the headers, not from
// the body.
TEST(CopyObjectParsing, EntityTagMeansSuccess) {
  Result<CopyObjectOutput> output =
      parse_copy(R"({"ETag":"e1","LastModified":"2024-01-02T03:04:05.000Z","Code":"x",
                     "Message":"ignored","Other":[1,{}]})",
                 {{"x-yorv-copy-source-version-id", "sv"},
                  {"x-yorv-version-id", "nv"},
                  {"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
                  {"x-yorv-server-side-encryption-customer-key-md5", "md5"},
                  {"x-yorv-server-side-encryption", "kms"},
                  {"x-yorv-server-side-encryption-kms-key-id", "kid"}});
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  EXPECT_EQ(output->etag, "e1");
  EXPECT_EQ(output->last_modified, utc(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(output->copy_source_version_id, "sv");
  EXPECT_EQ(output->version_id, "nv");
  EXPECT_EQ(output->ssec_algorithm, "AES256");
  EXPECT_EQ(output->ssec_key_md5, "md5");
  EXPECT_EQ(output->server_side_encryption, "kms");
  EXPECT_EQ(output->server_side_encryption_key_id, "kid");
  EXPECT_EQ(output->request_info, answer_info(200));

  // An empty LastModified counts as a missing one: the copy still succeeds, just without a time.
  for (std::string_view body : {R"({"ETag":"e1","LastModified":""})", R"({"ETag":"e1"})"}) {
    Result<CopyObjectOutput> no_time = parse_copy(body);
    ASSERT_TRUE(no_time.has_value()) << body;
    EXPECT_EQ(no_time->last_modified, std::nullopt);
  }
  // The offset is applied: 11:04:05 at +08:00 is 03:04:05 in UTC.
  Result<CopyObjectOutput> offset_time =
      parse_copy(R"({"ETag":"e1","LastModified":"2024-01-02T11:04:05+08:00"})");
  ASSERT_TRUE(offset_time.has_value());
  EXPECT_EQ(offset_time->last_modified, utc(2024, 1, 2, 3, 4, 5));
}

// With no etag, the members of the body fill a server error that keeps the answer's status of 200.
// The request id, id2 and headers come from the request info instead.
TEST(CopyObjectParsing, BodyWithoutEntityTagIsAServerError) {
  Result<CopyObjectOutput> output = parse_copy(
      R"({"Code":"InternalError","Message":"copy failed","EC":"0005-00000001",
          "HostId":"h","Resource":"/t","Key":"t"})");
  ASSERT_FALSE(output.has_value());
  const YorvServerError* server = output.error().server();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->status_code, 200);
  EXPECT_EQ(server->code, "InternalError");
  EXPECT_EQ(server->message, "copy failed");
  EXPECT_EQ(server->ec, "0005-00000001");
  EXPECT_EQ(server->host_id, "h");
  EXPECT_EQ(server->resource, "/t");
  EXPECT_EQ(server->key, "t");
  EXPECT_EQ(server->request_id, "rid-1");
  EXPECT_EQ(server->id2, "id2-1");
  EXPECT_EQ(server->header, answer_info(200).header);
  // The parser leaves the URL empty, as it is not among the values the body or the request info
  // gives it.
  EXPECT_EQ(server->request_url, "");

  // An empty etag is treated like a missing one, even though the body describes no failure.
  Result<CopyObjectOutput> bare = parse_copy(R"({"ETag":""})");
  ASSERT_FALSE(bare.has_value());
  ASSERT_TRUE(bare.error().is_server_error());
  EXPECT_EQ(bare.error().server()->code, "");
  EXPECT_EQ(bare.error().server()->status_code, 200);
}

// A success status whose body names no etag and no failure of its own: the
// error says which call, on which object, got that answer; a failure the
// body describes keeps its own message.
TEST(CopyAnswerParsing, AnswerWithoutEntityTagNamesItsCallAndObject) {
  const std::string copy_text =
      "CopyObject of key \"dir/t.bin\" in bucket \"bkt\": the answer (status 200) named no etag";
  const std::string part_text =
      "UploadPartCopy of key \"dir/t.bin\" in bucket \"bkt\" (part 3): the answer (status 200) "
      "named no etag";
  struct Case {
    std::string_view name;
    bool part_copy;
    std::string_view body;
    std::string message;
    std::string code;
  };
  // The message and the code are handled apart: a Code without a Message gets the built text but
  // keeps its code, while a Message from the body replaces the built text.
  const Case cases[] = {
      {"copy, empty body object", false, "{}", copy_text, ""},
      {"copy, empty etag", false, R"({"ETag":""})", copy_text, ""},
      {"copy, code without message", false, R"({"Code":"InternalError"})", copy_text,
       "InternalError"},
      {"copy, described failure", false, R"({"Code":"X","Message":"copy failed"})", "copy failed",
       "X"},
      {"part copy, empty body object", true, "{}", part_text, ""},
      {"part copy, empty etag", true, R"({"ETag":"","LastModified":""})", part_text, ""},
      {"part copy, described failure", true, R"({"Code":"X","Message":"copy failed"})",
       "copy failed", "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two outputs have different result types, so the error is moved out here and both kinds
    // share the checks below.
    std::optional<YorvError> error;
    if (c.part_copy) {
      auto output =
          UploadPartCopyOutput::from_parts(sent_part_copy(), {}, c.body, answer_info(200));
      if (!output) error = std::move(output.error());
    } else if (auto output = parse_copy(c.body); !output) {
      error = std::move(output.error());
    }
    ASSERT_TRUE(error.has_value());
    const YorvServerError* server = error->server();
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->message, c.message);
    EXPECT_EQ(server->code, c.code);
    EXPECT_EQ(server->status_code, 200);
    EXPECT_EQ(server->request_id, "rid-1");
  }
}

// Unreadable bodies are client errors despite the 200, with the parser's own error kept as the
// source. Valid JSON can fail too: null, a repeated ETag and a numeric ETag are all refused.
TEST(CopyObjectParsing, MalformedBodies) {
  struct Case {
    std::string_view body;
    std::string message;
    std::optional<GenericErrorKind> cause;
  };
  // The last case is a well-formed date in the form that the Expires header uses, yet LastModified
  // does not accept it. The offending text is quoted in the message.
  const Case cases[] = {
      {"", "parse json error", GenericErrorKind::JsonError},
      {"null", "parse json error", GenericErrorKind::JsonError},
      {R"({"ETag":"e1","ETag":"e2"})", "parse json error", GenericErrorKind::JsonError},
      {R"({"ETag":1})", "parse json error", GenericErrorKind::JsonError},
      {R"({"ETag":"e1"} x)", "parse json error", GenericErrorKind::JsonError},
      {R"({"ETag":"e1","LastModified":"yesterday"})", "parse date time error with input yesterday",
       GenericErrorKind::DateTimeParseError},
      {R"({"ETag":"e1","LastModified":"Tue, 02 Jan 2024 03:04:05 GMT"})",
       "parse date time error with input Tue, 02 Jan 2024 03:04:05 GMT",
       GenericErrorKind::DateTimeParseError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<CopyObjectOutput> output = parse_copy(c.body);
    ASSERT_FALSE(output.has_value());
    ASSERT_TRUE(output.error().is_client_error());
    EXPECT_EQ(output.error().message(), c.message);
    // The source is a pointer that may be null, so it is checked before its kind is read.
    ASSERT_NE(output.error().source(), nullptr);
    EXPECT_EQ(output.error().source()->kind, c.cause);
  }
}

// Builds a 204 answer with no body, so a delete's outcome can come from nothing but the headers.
platform::http::Response answer(std::vector<platform::http::Header> headers) {
  platform::http::ResponseHead head;
  head.status = 204;
  head.http_version = 11;
  head.headers = std::move(headers);
  return platform::http::Response(std::move(head), platform::http::BodyStream());
}

// Header names match in any case, but the value must be exactly "true": "True" and " true" both
// read as false. A version id with a control character is dropped to an empty string, and the
// parse still succeeds.
TEST(DeleteObjectParsing, DeleteMarkerOnlyForExactTrue) {
  struct Case {
    std::vector<platform::http::Header> headers;
    std::string version_id;
    bool delete_marker;
  };
  const Case cases[] = {
      {{{"x-yorv-delete-marker", "true"}, {"x-yorv-version-id", "v1"}}, "v1", true},
      {{{"X-Yorv-Delete-Marker", "true"}}, "", true},
      {{{"x-yorv-delete-marker", "True"}}, "", false},
      {{{"x-yorv-delete-marker", " true"}}, "", false},
      {{{"x-yorv-version-id", "v\x01"}}, "", false},
      {{}, "", false},
  };
  for (const Case& c : cases) {
    // The parse has to be driven by a runtime, hence the worker. An empty HttpRequest will do,
    // since nothing checked here depends on the request.
    Result<DeleteObjectOutput> output = run_on_one_worker(
        DeleteObjectOutput::parse(HttpRequest{}, answer(c.headers), answer_info(204), {}));
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->version_id, c.version_id);
    EXPECT_EQ(output->delete_marker, c.delete_marker);
    EXPECT_EQ(output->request_info, answer_info(204));
  }
}

}  // namespace
}  // namespace yorv_sdk

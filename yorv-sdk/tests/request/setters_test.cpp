// Header and query setters and the percent-encoders.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unordered_map>

#include "support/records_test_support.h"
#include "yorv_sdk/request/setters.h"

namespace yorv_sdk::internal {
namespace {

using records_testing::utc;

// Letters, digits and "-._~" stay as they are, which is the unreserved set of RFC 3986. Other
// bytes become % and two upper-case hex digits unless the safe set lists them, and a blank becomes
// %20, not "+".
TEST(UrlEncode, WithSafeCharacters) {
  struct Case {
    std::string text;
    std::string safe;
    std::string expected;
  };
  // The same text with and without "/" in the safe set shows its effect: the slash is kept in one
  // and becomes %2F in the other. The last row gives the length 3 explicitly, because a string
  // built from the bare literal would end at the NUL and never test it.
  const Case cases[] = {
      {"a/b~c d", "/", "a/b~c%20d"},
      {"a/b~c d", "", "a%2Fb~c%20d"},
      {"\t", "", "%09"},
      {"\n", "", "%0A"},
      {"", "/", ""},
      {"AZaz09-._~", "", "AZaz09-._~"},
      {"!*'();:@&=+$,?#[]%", "", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%3F%23%5B%5D%25"},
      // Every byte of a non-ASCII character, whatever the safe set holds.
      {"\xE4\xB8\xAD", "\xE4", "%E4%B8%AD"},
      {std::string("a\0b", 3), "", "a%00b"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_encode_with_safe(c.text, c.safe), c.expected);
}

// Only characters from U+4E00 to U+9FA5 are encoded, each as its three UTF-8 bytes. Blanks, "%"
// and other scripts pass through, so this is not a general URL encoder and cannot stand in for
// url_encode_with_safe.
TEST(UrlEncode, ChineseCharactersOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The range is tested on both edges: U+9FA5 is encoded and the next code point, U+9FA6, is not.
  // The last row shows that an invalid byte does not disturb the character that follows it.
  const Case cases[] = {
      {"\xE4\xB8\xAD .txt", "%E4%B8%AD .txt"},
      {"\xE4\xB8\x80", "%E4%B8%80"},             // U+4E00, the first
      {"\xE9\xBE\xA5", "%E9%BE%A5"},             // U+9FA5, the last
      {"\xE9\xBE\xA6", "\xE9\xBE\xA6"},          // U+9FA6 stays
      {"\xE3\x81\x82", "\xE3\x81\x82"},          // U+3042 (hiragana) stays
      {"caf\xC3\xA9 100%", "caf\xC3\xA9 100%"},  // neither ASCII nor other text is touched
      {"\xFF\xE4\xB8\xAD", "\xFF%E4%B8%AD"},     // an invalid byte is copied
  };
  for (const Case& c : cases) EXPECT_EQ(url_encode_chinese(c.text), c.expected);
}

TEST(MapInsert, NeverWritesAnEmptyValueAndReplaces) {
  StringMap map;
  // An empty value creates no entry at all. The header setters depend on this meaning of empty as
  // "not set", which is why unset string fields leave no trace in the maps expected further down.
  map_insert(map, "a", "");
  map_insert_string(map, "b", "");
  EXPECT_TRUE(map.empty());
  map_insert(map, "a", "1");
  // The second insert under the same name must win, so a plain insert that keeps the existing
  // entry would fail here.
  map_insert(map, "a", "2");
  map_insert_string(map, "b", "3");
  EXPECT_EQ(map, (StringMap{{"a", "2"}, {"b", "3"}}));
}

TEST(HttpBasicHeader, WritesSetFieldsAndEncodesDisposition) {
  // A hex escape takes in as many hex digits as follow it. The dot ends "\xAD" here, whereas a
  // letter from a to f in that place would become part of the escape.
  const std::string disposition = "attachment; filename=\"\xE4\xB8\xAD.txt\"";
  StringMap header;
  // The flag tells whether the disposition is left as it is. With false its Chinese characters are
  // encoded while the quotes and the blank stay. A length of 0 is a real value and is written as
  // "0".
  set_http_basic_header(header, false,
                        HttpBasicHeaderFields{.content_length = 0,
                                              .cache_control = "no-cache",
                                              .content_type = "text/plain",
                                              .content_language = "zh",
                                              .content_encoding = "gzip",
                                              .content_disposition = disposition,
                                              .expires = utc(2024, 1, 2, 3, 4, 5)});
  EXPECT_EQ(header, (StringMap{{"Cache-Control", "no-cache"},
                               {"Content-Disposition", "attachment; filename=\"%E4%B8%AD.txt\""},
                               {"Content-Encoding", "gzip"},
                               {"Content-Language", "zh"},
                               {"Content-Length", "0"},
                               {"Content-Type", "text/plain"},
                               {"Expires", "Tue, 02 Jan 2024 03:04:05 GMT"}}));

  StringMap raw;
  // With true the disposition goes out byte for byte. A negative length stands for "unknown" and
  // writes no Content-Length.
  set_http_basic_header(
      raw, true, HttpBasicHeaderFields{.content_length = -1, .content_disposition = disposition});
  EXPECT_EQ(raw, (StringMap{{"Content-Disposition", disposition}}));

  StringMap none;
  // A record left at its defaults writes nothing, so the default length must count as unset and
  // cannot be 0.
  set_http_basic_header(none, false, HttpBasicHeaderFields{});
  EXPECT_TRUE(none.empty());
}

// A record shaped like the operation inputs, for the generic forms.
struct FakePutInput {
  // The generic setters find these members by name, so the names must match those of the real
  // inputs. Some members have a value and others are left empty, so a single call shows both what
  // is written and what is left out.
  std::int64_t content_length = 7;
  std::string cache_control, content_type = "a/b", content_language, content_encoding,
                             content_disposition;
  std::optional<platform::SystemTime> expires;
  std::optional<ACLType> acl = ACLType::BucketOwnerFullControl;
  std::string grant_full_control, grant_read = "id=1", grant_read_acp, grant_write, grant_write_acp;
  std::string server_side_encryption = "kms", server_side_encryption_key_id = "key-1";
  std::string ssec_algorithm, ssec_key, ssec_key_md5;
  std::optional<StorageClassType> storage_class = StorageClassType::IntelligentTiering;
  std::string website_redirect_location = "/elsewhere";
};

// There is deliberately no content_length here. The generic setter has to cope with the missing
// member at compile time, so a version that reads it unconditionally would not build with this
// record.
struct FakeCopyInput {
  std::string cache_control, content_type, content_language, content_encoding, content_disposition;
  std::optional<platform::SystemTime> expires;
};

TEST(GenericSetters, ReadSameNamedFields) {
  const FakePutInput input;
  // The setters all add to one map, and the full comparison below shows that none of them removes
  // or changes what another wrote.
  StringMap header;
  set_http_basic_header(header, false, input);
  set_acl_header(header, input);
  ASSERT_TRUE(set_sse_header(header, input));
  // The server-side algorithm is passed along so that the setter can detect a conflict. It is
  // "kms" here, but the record has no customer algorithm, so there is no conflict and nothing is
  // written.
  ASSERT_TRUE(set_ssec_header(header, input.server_side_encryption, input));
  set_misc_header(header, input);
  EXPECT_EQ(header, (StringMap{{"Content-Length", "7"},
                               {"Content-Type", "a/b"},
                               {"x-yorv-acl", "bucket-owner-full-control"},
                               {"x-yorv-grant-read", "id=1"},
                               {"x-yorv-server-side-encryption", "kms"},
                               {"x-yorv-server-side-encryption-kms-key-id", "key-1"},
                               {"x-yorv-storage-class", "INTELLIGENT_TIERING"},
                               {"x-yorv-website-redirect-location", "/elsewhere"}}));

  // An input without a length field never gets "Content-Length".
  StringMap copy_header;
  set_http_basic_header(copy_header, false, FakeCopyInput{.content_type = "c/d"});
  EXPECT_EQ(copy_header, (StringMap{{"Content-Type", "c/d"}}));
}

TEST(EnumerationTexts, AsWritten) {
  // The map is kept across the loops, so each pass must replace the text left by the previous one.
  // A value that wrote nothing would leave the old text behind and fail the comparison.
  StringMap header;
  const std::pair<ACLType, const char*> acls[] = {
      {ACLType::Private, "private"},
      {ACLType::PublicRead, "public-read"},
      {ACLType::PublicReadWrite, "public-read-write"},
      {ACLType::AuthenticatedRead, "authenticated-read"},
      {ACLType::BucketOwnerRead, "bucket-owner-read"},
      {ACLType::BucketOwnerFullControl, "bucket-owner-full-control"},
      {ACLType::BucketOwnerEntrusted, "bucket-owner-entrusted"}};
  for (auto [value, text] : acls) {
    set_acl_header(header, AclHeaderFields{.acl = value});
    // The subscript creates an empty entry if the header is missing, so a missing header shows up
    // as a failed comparison and not as an exception.
    EXPECT_EQ(header["x-yorv-acl"], text);
  }
  const std::pair<StorageClassType, const char*> classes[] = {
      {StorageClassType::Standard, "STANDARD"},
      {StorageClassType::Ia, "IA"},
      {StorageClassType::ArchiveFr, "ARCHIVE_FR"},
      {StorageClassType::IntelligentTiering, "INTELLIGENT_TIERING"},
      {StorageClassType::ColdArchive, "COLD_ARCHIVE"},
      {StorageClassType::Archive, "ARCHIVE"},
      {StorageClassType::DeepColdArchive, "DEEP_COLD_ARCHIVE"}};
  for (auto [value, text] : classes) {
    set_misc_header(header, MiscHeaderFields{.storage_class = value});
    EXPECT_EQ(header["x-yorv-storage-class"], text);
  }
  const std::pair<DocSrcType, const char*> sources[] = {
      {DocSrcType::Doc, "doc"},   {DocSrcType::Docx, "docx"}, {DocSrcType::Ppt, "ppt"},
      {DocSrcType::Pptx, "pptx"}, {DocSrcType::Xls, "xls"},   {DocSrcType::Xlsx, "xlsx"}};
  // The document types are checked through as_text directly. Their way into a query is covered by
  // the data process test.
  for (auto [value, text] : sources) EXPECT_EQ(as_text(value), text);
  const std::pair<DocDstType, const char*> targets[] = {{DocDstType::Pdf, "pdf"},
                                                        {DocDstType::Html, "html"},
                                                        {DocDstType::Png, "png"},
                                                        {DocDstType::Jpg, "jpg"}};
  for (auto [value, text] : targets) EXPECT_EQ(as_text(value), text);
}

// The two setters run in the order a request would use them, and the second only if the first
// succeeded. Each row gives the final error and what the header map holds at that point.
TEST(EncryptionHeaders, AlgorithmsKeysAndConflicts) {
  struct Case {
    const char* what;
    std::string sse;
    std::string sse_key_id;
    std::string ssec;
    std::string key;
    std::string md5;
    std::string error;  // empty: success
    // This is compared after a failure as well, so it also fixes what a failed call leaves behind.
    StringMap written;
  };
  // Algorithm names compare exactly: "kms" and "AES256" are accepted, "KMS" and "aes256" are not.
  // In the row with both kinds the first setter has already written its header when the second
  // fails, and that entry stays, so an error does not mean an untouched map.
  const Case cases[] = {
      {"nothing set", "", "", "", "", "", "", {}},
      {"kms without key id", "kms", "", "", "", "", "", {{"x-yorv-server-side-encryption", "kms"}}},
      {"AES256 with key id",
       "AES256",
       "k1",
       "",
       "",
       "",
       "",
       {{"x-yorv-server-side-encryption", "AES256"},
        {"x-yorv-server-side-encryption-kms-key-id", "k1"}}},
      {"KMS in capitals", "KMS", "", "", "", "", "invalid encryption-decryption algorithm", {}},
      {"aes256 in lower case",
       "aes256",
       "",
       "",
       "",
       "",
       "invalid encryption-decryption algorithm",
       {}},
      {"customer key",
       "",
       "",
       "AES256",
       "key",
       "md5",
       "",
       {{"x-yorv-server-side-encryption-customer-algorithm", "AES256"},
        {"x-yorv-server-side-encryption-customer-key", "key"},
        {"x-yorv-server-side-encryption-customer-key-md5", "md5"}}},
      {"customer algorithm other than AES256",
       "",
       "",
       "SM4",
       "key",
       "md5",
       "invalid encryption-decryption algorithm",
       {}},
      // The conflict is found before the key is looked at.
      {"both kinds",
       "kms",
       "",
       "AES256",
       "",
       "",
       "both ssec and server side encryption are set",
       {{"x-yorv-server-side-encryption", "kms"}}},
      {"empty key md5", "", "", "AES256", "key", "", "empty ssec key or ssec key md5", {}},
      {"empty key", "", "", "AES256", "", "md5", "empty ssec key or ssec key md5", {}},
  };
  for (const Case& c : cases) {
    StringMap header;
    // From here on result holds the outcome of the last setter that ran, so the checks below apply
    // to whichever of the two failed.
    auto result = set_sse_header(header, SseHeaderFields{c.sse, c.sse_key_id});
    if (result) {
      result = set_ssec_header(header, c.sse, SsecHeaderFields{c.ssec, c.key, c.md5});
    }
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.what;
    } else {
      // This must be a fatal check, because the lines after it read the error and there is none if
      // the call succeeded.
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().message(), c.error) << c.what;
      // The error comes from checking the input alone, so it has neither a cause nor a request
      // URL.
      EXPECT_EQ(result.error().source(), nullptr) << c.what;
      EXPECT_TRUE(result.error().request_url().empty()) << c.what;
    }
    EXPECT_EQ(header, c.written) << c.what;
  }
}

TEST(CopySourceHeaders, SourceKeyBucketAndCustomerKey) {
  struct Case {
    CopySourceHeaderFields fields;
    std::string result;  // header value, or the error message
  };
  // The bucket name is trimmed before it is checked: " src " becomes "src", and three blanks count
  // as empty. The key is checked first, since the row with everything empty reports the object
  // name. In the key the slash is kept and the blank becomes %20, and a version id is added as a
  // query.
  const Case cases[] = {
      {{"src", "a b/c", "abc"}, "src/a%20b/c?versionId=abc"},
      {{" src ", "k", ""}, "src/k"},
      {{"   ", "k", ""}, "invalid source bucket name"},
      {{"", "", ""}, "invalid source object name"},
      {{"src", "", "v"}, "invalid source object name"},
  };
  for (const Case& c : cases) {
    StringMap header;
    auto result = set_copy_source_header(header, c.fields);
    // The branch follows what the setter returned, not what the row expects. A wrong outcome is
    // still caught, because the header value is then compared with an error text or the other way
    // round.
    if (result) {
      EXPECT_EQ(header.at("x-yorv-copy-source"), c.result);
    } else {
      EXPECT_EQ(result.error().message(), c.result);
      EXPECT_TRUE(header.empty());
    }
  }

  StringMap header;
  // Without any customer key fields the call succeeds and writes nothing, so callers need not test
  // for them first.
  EXPECT_TRUE(set_copy_source_ssec_header(header, {}));
  EXPECT_TRUE(header.empty());
  // The messages name the copy source, which separates a bad source key from a bad key for the
  // object being written. "kms" is refused here because a customer key goes with AES256.
  EXPECT_EQ(set_copy_source_ssec_header(header, {"kms", "k", "m"}).error().message(),
            "invalid copy source encryption-decryption algorithm");
  EXPECT_EQ(set_copy_source_ssec_header(header, {"AES256", "k", ""}).error().message(),
            "empty copy source ssec key or ssec key md5");
  ASSERT_TRUE(set_copy_source_ssec_header(header, {"AES256", "k", "m"}));
  EXPECT_EQ(header,
            (StringMap{{"x-yorv-copy-source-server-side-encryption-customer-algorithm", "AES256"},
                       {"x-yorv-copy-source-server-side-encryption-customer-key", "k"},
                       {"x-yorv-copy-source-server-side-encryption-customer-key-md5", "m"}}));
}

TEST(ConditionHeaders, PlainAndCopySource) {
  const platform::SystemTime t = utc(2024, 1, 2, 3, 4, 5);
  StringMap header;
  // The members are given by position: match, modified since, none match, unmodified since. Two
  // are texts and two are times, so swapping members of the same type would still compile. The
  // plain call fills the first pair and the copy-source call the second, so a mix-up shows in the
  // header names.
  set_if_condition_header(header, IfConditionHeaderFields{"e1", t, "", std::nullopt});
  set_copy_source_if_condition_header(header,
                                      CopySourceIfConditionHeaderFields{"", std::nullopt, "e2", t});
  EXPECT_EQ(
      header,
      (StringMap{{"If-Match", "e1"},
                 {"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"},
                 {"x-yorv-copy-source-if-none-match", "e2"},
                 {"x-yorv-copy-source-if-unmodified-since", "Tue, 02 Jan 2024 03:04:05 GMT"}}));
}

TEST(MultipartQuery, UploadIdAndPartNumber) {
  StringMap query;
  // The failed call must leave the query empty, since the comparison after the next call allows
  // only that call's two entries.
  EXPECT_EQ(set_upload_id(query, "").error().message(), "empty upload id");
  // Part number 0 is accepted and written. Only negative numbers are refused at this level.
  ASSERT_TRUE(set_multipart_upload_query(query, MultipartUploadQueryFields{"u1", 0}));
  EXPECT_EQ(query, (StringMap{{"partNumber", "0"}, {"uploadId", "u1"}}));

  StringMap negative;
  // The upload id is written before the part number is checked, so the query keeps it although the
  // call fails.
  EXPECT_EQ(set_multipart_upload_query(negative, {"u2", -1}).error().message(),
            "invalid part number");
  EXPECT_EQ(negative, (StringMap{{"uploadId", "u2"}}));

  StringMap empty;
  // With an empty id the part number is never reached, and the query stays empty.
  EXPECT_EQ(set_multipart_upload_query(empty, {"", 3}).error().message(), "empty upload id");
  EXPECT_TRUE(empty.empty());
}

TEST(ResponseQueries, RewriteAndDataProcess) {
  StringMap query;
  // The disposition is encoded as in the basic header: only the Chinese characters change, while
  // the semicolon and the blank stay. The fields not named here are unset and add no entry.
  set_rewrite_response_query(
      query, RewriteResponseQueryFields{.response_cache_control = "no-store",
                                        .response_content_disposition = "inline; \xE4\xB8\xAD",
                                        .response_content_type = "text/csv",
                                        .response_expires = utc(2024, 1, 2, 3, 4, 5)});
  EXPECT_EQ(query, (StringMap{{"response-cache-control", "no-store"},
                              {"response-content-disposition", "inline; %E4%B8%AD"},
                              {"response-content-type", "text/csv"},
                              {"response-expires", "Tue, 02 Jan 2024 03:04:05 GMT"}}));

  struct Case {
    std::int64_t page;
    bool written;
  };
  // A page is written only when it is positive, so 0 and -2 both mean that no page was chosen. The
  // other fields are written in all three cases.
  for (auto [page, written] : {Case{1, true}, Case{0, false}, Case{-2, false}}) {
    StringMap process;
    set_data_process_query(process, DataProcessQueryFields{.process = "doc/preview",
                                                           .save_object = "out",
                                                           .doc_page = page,
                                                           .doc_src_type = DocSrcType::Pptx,
                                                           .doc_dst_type = DocDstType::Png});
    StringMap expected = {{"x-yorv-doc-dst-type", "png"},
                          {"x-yorv-doc-src-type", "pptx"},
                          {"x-yorv-process", "doc/preview"},
                          {"x-yorv-save-object", "out"}};
    // The expected map starts without the page, and only the row with page 1 adds it. A stray
    // entry for 0 or -2 therefore fails the comparison.
    if (written) expected["x-yorv-doc-page"] = std::to_string(page);
    EXPECT_EQ(process, expected) << page;
  }
}

TEST(TransMeta, NamesAndValues) {
  struct Case {
    std::string name;
    std::string value;
    // The flag turns off encoding for the name only. With true, "a b" keeps its blank in the name,
    // while a Chinese value is still encoded.
    bool skip;
    std::string header_name;
    std::string header_value;
  };
  // A name that already has the prefix does not get it twice, but the prefix is compared exactly:
  // "X-Yorv-Meta-c" is taken as a plain name and prefixed again. An empty value is kept, unlike in
  // map_insert, so "k" still gives a header.
  const Case cases[] = {
      {"Author", "two words", false, "x-yorv-meta-Author", "two%20words"},
      {"x-yorv-meta-a b", "v", false, "x-yorv-meta-a%20b", "v"},
      {"x-yorv-meta-a b", "v", true, "x-yorv-meta-a b", "v"},
      {"X-Yorv-Meta-c", "v", false, "x-yorv-meta-X-Yorv-Meta-c", "v"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD", true, "x-yorv-meta-\xE4\xB8\xAD", "%E4%B8%AD"},
      {"k", "", false, "x-yorv-meta-k", ""},
  };
  for (const Case& c : cases) {
    const auto meta = trans_meta(StringMap{{c.name, c.value}}, c.skip);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(*meta, (StringMap{{c.header_name, c.header_value}})) << c.name;
  }
  // No metadata at all gives no map, which lets a caller tell it apart from metadata whose entries
  // were all dropped.
  EXPECT_FALSE(trans_meta(StringMap{}, false).has_value());
  // The entry with the empty name is dropped without an error, and the rest of the map is still
  // converted.
  const auto skipped =
      trans_meta(std::unordered_map<std::string, std::string>{{"", "x"}, {"a", "1"}}, false);
  EXPECT_EQ(*skipped, (StringMap{{"x-yorv-meta-a", "1"}}));
  // A map holding only an empty name still gives a (now empty) map.
  EXPECT_EQ(trans_meta(StringMap{{"", "x"}}, false), StringMap{});
}

}  // namespace
}  // namespace yorv_sdk::internal

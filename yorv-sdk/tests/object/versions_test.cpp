// The version listing records: the request of a version listing input and
// the decoding of a page of versions, delete markers and common prefixes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "platform/text/time.h"
#include "support/records_test_support.h"
#include "yorv_sdk/object/versions_records.h"

namespace yorv_sdk {
namespace {

using records_testing::translated;
using records_testing::utc;

TEST(ListObjectVersionsTranslation, DefaultsSendOnlyVersions) {
  ListObjectVersionsInput input;
  // The blanks around the bucket name are dropped before the request is built, so " b " arrives as
  // "b". The prefix in the next test keeps its blanks.
  input.bucket = " b ";
  HttpRequest request = translated(input);
  EXPECT_EQ(request.operation, "ListObjectVersions");
  EXPECT_EQ(request.method, HttpMethodType::GET);
  EXPECT_EQ(request.bucket, "b");
  EXPECT_EQ(request.key, "");
  EXPECT_TRUE(request.header.empty());
  EXPECT_EQ(request.body, nullptr);
  // The whole map is compared, so a default field that leaked into the query would fail here. The
  // listing is selected by the bare "versions" parameter with an empty value.
  EXPECT_EQ(request.query, (StringMap{{"versions", ""}}));
}

TEST(ListObjectVersionsTranslation, EveryFieldGoesToItsParameterUnchanged) {
  // A max_keys of -1 leaves the parameter out, while 0 is a real value and is sent as "0". The
  // extra map holds just what the chosen number adds to the query.
  struct Case {
    std::int64_t max_keys;
    StringMap extra;
  };
  for (const Case& c :
       {Case{-1, {}}, Case{0, {{"max-keys", "0"}}}, Case{1000, {{"max-keys", "1000"}}}}) {
    ListObjectVersionsInput input;
    input.bucket = "b";
    input.prefix = " p ";
    input.delimiter = "/";
    input.key_marker = "k m";
    input.version_id_marker = "v1";
    input.encoding_type = "url";
    input.fetch_meta = true;
    input.max_keys = c.max_keys;
    StringMap expected{{"versions", ""},      {"prefix", " p "},           {"delimiter", "/"},
                       {"key-marker", "k m"}, {"version-id-marker", "v1"}, {"encoding-type", "url"},
                       {"fetch-meta", "true"}};
    // For -1 nothing is inserted, so the comparison below also proves that no "max-keys" entry was
    // sent.
    expected.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(translated(input).query, expected) << c.max_keys;
  }
}

Result<ListObjectVersionsOutput> decode_versions(std::string_view body) {
  return decode_list_object_versions(body);
}

// Reports a failed decode with the body and the error text, then hands back an empty page so that
// the caller's own checks still run. It uses EXPECT because ASSERT needs a function returning
// void. The streamed part is evaluated only on failure, so error() is not touched on a good page.
ListObjectVersionsOutput decode_versions_ok(std::string_view body) {
  Result<ListObjectVersionsOutput> page = decode_versions(body);
  EXPECT_TRUE(page.has_value()) << body << "\n" << page.error().to_string();
  return page ? std::move(*page) : ListObjectVersionsOutput{};
}

TEST(ListObjectVersionsDecoding, EmptyObjectGivesTheDefaults) {
  EXPECT_EQ(decode_versions_ok("{}"), ListObjectVersionsOutput{});
}

TEST(ListObjectVersionsDecoding, FullPageKeepsEveryFieldAndConvertsEntries) {
  // The body mixes known fields with unknown ones ("Other", "Extra"), which must be skipped
  // without an error whatever type they have.
  ListObjectVersionsOutput page = decode_versions_ok(R"({
    "Name": "bkt", "Prefix": "p/", "KeyMarker": "km", "VersionIdMarker": "vm", "MaxKeys": 3,
    "Delimiter": "/", "IsTruncated": true, "EncodingType": "url", "NextKeyMarker": "nk",
    "NextVersionIdMarker": "nv", "Other": [true],
    "CommonPrefixes": [{"Prefix": "p/d/", "LastModified": "2024-01-02T11:04:05+08:00"}],
    "Versions": [
      {"Key": "p/a%2Fb", "LastModified": "2024-01-02T03:04:05Z", "ETag": "e", "IsLatest": true,
       "Size": -5, "Owner": {"ID": "o"}, "StorageClass": "ARCHIVE", "VersionId": "v2",
       "HashCrc64ecma": "+7", "Type": "Appendable", "Extra": {},
       "UserMeta": [{"Key": "x-yorv-meta-a%20b", "Value": "c%2Bd"}]},
      {"Key": "p/a", "LastModified": "", "UserMeta": null, "StorageClass": null}
    ],
    "DeleteMarkers": [
      {"Key": "p/z", "LastModified": "2024-01-02T03:04:05Z", "IsLatest": true,
       "Owner": {"ID": "o"}, "VersionId": "v9", "Size": 12, "ETag": "skipped"}
    ]})");
  EXPECT_EQ(page.name, "bkt");
  EXPECT_EQ(page.prefix, "p/");
  EXPECT_EQ(page.key_marker, "km");
  EXPECT_EQ(page.version_id_marker, "vm");
  EXPECT_EQ(page.max_keys, 3);
  EXPECT_EQ(page.delimiter, "/");
  EXPECT_TRUE(page.is_truncated);
  EXPECT_EQ(page.encoding_type, "url");
  EXPECT_EQ(page.next_key_marker, "nk");
  EXPECT_EQ(page.next_version_id_marker, "nv");

  ASSERT_EQ(page.common_prefixes.size(), 1u);
  // 11:04:05 at +08:00 is 03:04:05 UTC, so the offset has to be applied and not dropped.
  EXPECT_EQ(page.common_prefixes[0].last_modified_time, utc(2024, 1, 2, 3, 4, 5));

  ASSERT_EQ(page.versions.size(), 2u);
  const ListedObjectVersion& version = page.versions[0];
  // The key stays percent-encoded even though the page says EncodingType "url". The metadata
  // further down is decoded: the name "x-yorv-meta-a%20b" loses its prefix and becomes "a b", and
  // "c%2Bd" becomes "c+d".
  EXPECT_EQ(version.key, "p/a%2Fb");
  EXPECT_EQ(version.last_modified, utc(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(version.etag, "e");
  EXPECT_TRUE(version.is_latest);
  // The size is signed and passed on as sent, with no range check.
  EXPECT_EQ(version.size, -5);
  EXPECT_EQ(version.owner.id, "o");
  EXPECT_EQ(version.storage_class, StorageClassType::Archive);
  EXPECT_EQ(version.version_id, "v2");
  // The hash arrives as text and is turned into a number; a leading plus sign is accepted.
  EXPECT_EQ(version.hash_crc64ecma(), 7u);
  EXPECT_EQ(version.object_type, "Appendable");
  EXPECT_EQ(version.meta, (HeaderMap{{"a b", "c+d"}}));
  // An empty LastModified and null for UserMeta and StorageClass count as absent, so the second
  // entry equals a default record with just its key set.
  ListedObjectVersion plain;
  plain.key = "p/a";
  EXPECT_EQ(page.versions[1], plain);

  ASSERT_EQ(page.delete_markers.size(), 1u);
  // Size and ETag in the marker's JSON have no counterpart in this record and are ignored.
  // Comparing whole records also shows that no other field was changed.
  ListedDeleteMarker marker;
  marker.key = "p/z";
  marker.last_modified = utc(2024, 1, 2, 3, 4, 5);
  marker.is_latest = true;
  marker.owner.id = "o";
  marker.version_id = "v9";
  EXPECT_EQ(page.delete_markers[0], marker);
}

TEST(ListObjectVersionsDecoding, MalformedPagesFailAsJsonErrors) {
  // reader_text is the expected start of the cause's text, mostly a path to the bad value. An
  // empty string matches any text, so the first two cases check only the error kinds.
  struct Case {
    const char* body;
    const char* reader_text;
  };
  const Case cases[] = {
      {"", ""},
      {"{}[]", ""},
      {"7", "invalid type: integer `7`, expected struct ListObjectVersionsOutput"},
      {R"({"Versions":[],"Versions":[]})", "duplicate field `Versions`"},
      {R"({"Versions":[{"IsLatest":"true"}]})", ".Versions[0].IsLatest: invalid type"},
      {R"({"Versions":[{"Size":1.0}]})", ".Versions[0].Size: invalid type"},
      {R"({"Versions":[{"StorageClass":"FROZEN"}]})", ".Versions[0].StorageClass"},
      {R"({"DeleteMarkers":null})", ".DeleteMarkers: invalid type: null"},
      {R"({"DeleteMarkers":[1]})",
       ".DeleteMarkers[0]: invalid type: integer `1`, expected struct ListedDeleteMarker"},
      {R"({"Versions":[true]})",
       ".Versions[0]: invalid type: boolean `true`, expected struct ListedObjectVersion"},
      {R"({"DeleteMarkers":[{"Owner":"o"}]})", ".DeleteMarkers[0].Owner: invalid type"},
      {R"({"NextKeyMarker":null})", ".NextKeyMarker: invalid type: null"},
  };
  for (const Case& c : cases) {
    Result<ListObjectVersionsOutput> page = decode_versions(c.body);
    ASSERT_FALSE(page.has_value()) << c.body;
    EXPECT_EQ(page.error().message(), "parse json error") << c.body;
    // The outer message is the same for each bad body; the path and the reason are found only in
    // the source error.
    const GenericError* cause = page.error().source();
    ASSERT_NE(cause, nullptr) << c.body;
    EXPECT_EQ(cause->kind, GenericErrorKind::JsonError) << c.body;
    EXPECT_TRUE(cause->text.starts_with(c.reader_text)) << c.body << "\n" << cause->text;
  }
}

TEST(ListObjectVersionsDecoding, BadDatesAreReportedVersionsFirst) {
  struct Case {
    const char* body;
    const char* reported;
  };
  // Dates are checked in a fixed order: versions, delete markers, common prefixes. In the second
  // case the marker comes first in the body, yet "v-bad" is the one reported.
  const Case cases[] = {
      {R"({"Versions":[{"LastModified":"2024-01-02T03:04:05Z"}],
           "DeleteMarkers":[{"LastModified":"yesterday"}]})",
       "yesterday"},
      {R"({"DeleteMarkers":[{"LastModified":"m-bad"}],"Versions":[{"LastModified":"v-bad"}]})",
       "v-bad"},
      {R"({"CommonPrefixes":[{"LastModified":"p-bad"}],"DeleteMarkers":[{"LastModified":"m-bad"}]})",
       "m-bad"},
      {R"({"CommonPrefixes":[{"LastModified":"p-bad"}]})", "p-bad"},
  };
  for (const Case& c : cases) {
    Result<ListObjectVersionsOutput> page = decode_versions(c.body);
    ASSERT_FALSE(page.has_value()) << c.body;
    EXPECT_EQ(page.error().message(),
              std::string("parse date time error with input ") + c.reported);
    ASSERT_NE(page.error().source(), nullptr);
    // A bad date has its own error kind, distinct from the JsonError of a value with the wrong
    // type.
    EXPECT_EQ(page.error().source()->kind, GenericErrorKind::DateTimeParseError);
  }
}

TEST(ListObjectVersionsDecoding, ArraysAreNotRecords) {
  // Fields are matched by name alone. A list of values in field order is refused at each level
  // tried here: the page, a version, a delete marker and an owner.
  const char* bodies[] = {
      R"(["bkt", "", "", "", 2, "", false, "", "nk", "nv"])",
      R"({"Versions":[["k", null, "e", true, 4]]})",
      R"({"DeleteMarkers":[["d", "2024-01-02T03:04:05Z", true]]})",
      R"({"DeleteMarkers":[{"Key":"d","Owner":["o"]}]})",
  };
  for (const char* body : bodies) {
    Result<ListObjectVersionsOutput> page = decode_versions(body);
    ASSERT_FALSE(page.has_value()) << body;
    EXPECT_EQ(page.error().message(), "parse json error") << body;
  }
}

}  // namespace
}  // namespace yorv_sdk

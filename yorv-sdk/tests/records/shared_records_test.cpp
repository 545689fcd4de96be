// Enumerations and the small JSON records shared by the operation records.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/json/parse.h"
#include "platform/json/reader.h"
#include "yorv_sdk/records/common_records.h"
#include "yorv_sdk/records/enumeration.h"

namespace yorv_sdk {
namespace {

TEST(Enumerations, TextsRoundTripAndOnlyExactTextsMatch) {
  // The round trip shows that both directions agree for these values; it does not pin the texts
  // themselves.
  for (auto value : {StorageClassType::Standard, StorageClassType::Ia, StorageClassType::ArchiveFr,
                     StorageClassType::IntelligentTiering, StorageClassType::ColdArchive,
                     StorageClassType::Archive, StorageClassType::DeepColdArchive}) {
    EXPECT_EQ(storage_class_from(as_text(value)), value);
  }
  // Neither case nor surrounding blanks are forgiven, and an unknown text gives nullopt instead of
  // a default class.
  for (std::string_view text : {"", "standard", " STANDARD", "STANDARD ", "GLACIER"}) {
    EXPECT_EQ(storage_class_from(text), std::nullopt) << text;
  }
  EXPECT_EQ(tier_from("Expedited"), TierType::Expedited);
  EXPECT_EQ(tier_from("expedited"), std::nullopt);
  EXPECT_EQ(bucket_type_from("hns"), BucketType::Hns);
  EXPECT_EQ(bucket_type_from("HNS"), std::nullopt);
  EXPECT_EQ(as_text(AzRedundancyType::MultiAz), "multi-az");
  EXPECT_EQ(acl_from("bucket-owner-entrusted"), ACLType::BucketOwnerEntrusted);
  EXPECT_EQ(as_text(ACLType::PublicReadWrite), "public-read-write");
}

// Holds one optional and one plain enumeration, because the two treat null differently.
struct Listed {
  std::optional<StorageClassType> storage_class;
  BucketType bucket_type = BucketType::Fns;
};

// A field missing from the JSON leaves its member as it was, so an empty object keeps Fns.
platform::Result<void> read_json(const boost::json::value& value, Listed& out) {
  return platform::json::read_record(value, "struct Listed", [&](platform::json::FieldReader& f) {
    f.field("StorageClass", out.storage_class);
    f.field("BucketType", out.bucket_type);
  });
}

// Null clears the optional class but is an error for the plain bucket type. Unknown texts, wrong
// case and numbers fail for either kind tried.
TEST(Enumerations, JsonFieldsTakeExactTextsNullOnlyWhereOptional) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<StorageClassType> storage_class;
    BucketType bucket_type;
  };
  const Case cases[] = {
      {R"({})", true, std::nullopt, BucketType::Fns},
      {R"({"StorageClass":"IA","BucketType":"hns"})", true, StorageClassType::Ia, BucketType::Hns},
      {R"({"StorageClass":null})", true, std::nullopt, BucketType::Fns},
      {R"({"StorageClass":"ia"})", false, {}, {}},
      {R"({"StorageClass":"GLACIER"})", false, {}, {}},
      {R"({"StorageClass":1})", false, {}, {}},
      {R"({"BucketType":"HNS"})", false, {}, {}},
      {R"({"BucketType":null})", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto parsed = platform::json::parse_strict(c.json);
    // Each body is valid JSON, so a refusal further down comes from reading the record, not from
    // parsing.
    ASSERT_TRUE(parsed) << c.json;
    Listed listed;
    auto read = read_json(*parsed, listed);
    EXPECT_EQ(read.has_value(), c.ok) << c.json;
    // The expected values count only for accepted bodies; after a refusal the record's content is
    // not checked.
    if (read && c.ok) {
      EXPECT_EQ(listed.storage_class, c.storage_class) << c.json;
      EXPECT_EQ(listed.bucket_type, c.bucket_type) << c.json;
    }
  }
}

template <class T>
T read_ok(const char* json) {
  auto parsed = platform::json::parse_strict(json);
  EXPECT_TRUE(parsed) << json;
  T out;
  auto read = read_json(*parsed, out);
  EXPECT_TRUE(read) << json << ": " << (read ? "" : read.error().message);
  return out;
}

TEST(CommonRecords, TagSetWritesCompactlyAndReadsLeniently) {
  // An empty set leaves out the "Tags" key altogether instead of writing an empty array.
  EXPECT_EQ(write_json(TagSet{}), "{}");
  // The quote inside the second key checks that it is escaped on writing and restored on reading.
  TagSet two{{{"a", "1"}, {"b\"", "2"}}};
  EXPECT_EQ(write_json(two), R"({"Tags":[{"Key":"a","Value":"1"},{"Key":"b\"","Value":"2"}]})");
  EXPECT_EQ(read_ok<TagSet>(write_json(two).c_str()), two);
  // A value of the wrong type, at the top or under "Tags", reads as an empty set and not as an
  // error.
  for (const char* empty : {"{}", "null", R"("text")", R"({"Tags":null})", R"({"Tags":{}})"}) {
    EXPECT_TRUE(read_ok<TagSet>(empty).tags.empty()) << empty;
  }
  // The entry without a Value and the bare 5 are dropped one by one; the good entry survives, and
  // its unknown field is ignored.
  auto skipped = read_ok<TagSet>(R"({"Tags":[{"Key":"k"},5,{"Key":"x","Value":"y","Extra":1}]})");
  EXPECT_EQ(skipped, (TagSet{{{"x", "y"}}}));
}

TEST(CommonRecords, OwnerAndCommonPrefixDefaults) {
  EXPECT_EQ(read_ok<Owner>(R"({"ID":"o1","DisplayName":"x"})").id, "o1");
  EXPECT_EQ(read_ok<Owner>("{}").id, "");
  auto only_prefix = read_ok<ListedCommonPrefix>(R"({"Prefix":"a/"})");
  EXPECT_EQ(only_prefix.prefix, "a/");
  EXPECT_FALSE(only_prefix.last_modified);
  // Null is accepted for LastModified, yet the same null for Prefix is refused below.
  EXPECT_FALSE(read_ok<ListedCommonPrefix>(R"({"Prefix":"a/","LastModified":null})").last_modified);
  // "2024" is no full timestamp, but the record still reads without an error.
  EXPECT_EQ(read_ok<ListedCommonPrefix>(R"({"LastModified":"2024"})").prefix, "");
  auto parsed = platform::json::parse_strict(R"({"Prefix":null})");
  ListedCommonPrefix prefix;
  EXPECT_FALSE(read_json(*parsed, prefix));
}

}  // namespace
}  // namespace yorv_sdk

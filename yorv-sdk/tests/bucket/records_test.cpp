// Bucket records: what each input puts on the wire, how head answers and
// listing bodies read, and which names the bucket check sees.
#include "yorv_sdk/bucket/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "yorv_sdk/request/name_check.h"

namespace yorv_sdk {
namespace {

using platform::http::Header;

const ConfigHolder kConfig = ConfigHolder::default_config();

HttpRequest bucket_request(const InputTranslator& input) {
  Result<HttpRequest> request = input.trans(kConfig);
  EXPECT_TRUE(request.has_value()) << request.error().to_string();
  return request ? std::move(*request) : HttpRequest{};
}

TEST(BucketRecords, BucketRequestsCarryTheTrimmedNameAndNothingElse) {
  struct Case {
    const InputTranslator* input;
    std::string_view operation;
    HttpMethodType method;
  };
  const HeadBucketInput head(" \tbkt-1\t ");
  const DeleteBucketInput remove("\u3000bkt-1 ");
  const CreateBucketInput create("  bkt-1");
  for (const Case& c : {Case{&head, "HeadBucket", HttpMethodType::HEAD},
                        Case{&remove, "DeleteBucket", HttpMethodType::DELETE},
                        Case{&create, "CreateBucket", HttpMethodType::PUT}}) {
    HttpRequest request = bucket_request(*c.input);
    EXPECT_EQ(request.operation, c.operation);
    EXPECT_EQ(request.method, c.method) << c.operation;
    EXPECT_EQ(request.bucket, "bkt-1") << c.operation;
    EXPECT_EQ(request.key, "") << c.operation;
    EXPECT_TRUE(request.header.empty()) << c.operation;
    EXPECT_FALSE(request.query.has_value()) << c.operation;
    EXPECT_FALSE(request.meta.has_value()) << c.operation;
    EXPECT_EQ(request.body, nullptr) << c.operation;
    EXPECT_FALSE(request.request_context.has_value()) << c.operation;
  }
}

TEST(BucketRecords, ListBucketsSendsOnlyTheFiltersGiven) {
  struct Case {
    std::string project;
    std::optional<BucketType> type;
    StringMap header;
  };
  const Case cases[] = {
      {"", std::nullopt, {}},
      {"", BucketType::Hns, {{"x-yorv-bucket-type", "hns"}}},
      {"proj", BucketType::Fns, {{"x-yorv-project-name", "proj"}, {"x-yorv-bucket-type", "fns"}}},
  };
  for (const Case& c : cases) {
    ListBucketsInput input;
    input.project_name = c.project;
    input.bucket_type = c.type;
    HttpRequest request = bucket_request(input);
    EXPECT_EQ(request.operation, "ListBuckets");
    EXPECT_EQ(request.method, HttpMethodType::GET);
    EXPECT_EQ(request.bucket, "");
    EXPECT_EQ(request.header, c.header) << c.project;
    EXPECT_FALSE(request.query.has_value());
  }
}

TEST(BucketRecords, CreateBucketSendsEachSetField) {
  CreateBucketInput four("bkt");
  four.acl = ACLType::Private;
  four.storage_class = StorageClassType::Ia;
  four.az_redundancy = AzRedundancyType::MultiAz;
  four.bucket_type = BucketType::Fns;
  EXPECT_EQ(bucket_request(four).header, (StringMap{{"x-yorv-acl", "private"},
                                                    {"x-yorv-storage-class", "IA"},
                                                    {"x-yorv-az-redundancy", "multi-az"},
                                                    {"x-yorv-bucket-type", "fns"}}));

  CreateBucketInput all("bkt");
  all.acl = ACLType::BucketOwnerEntrusted;
  all.grant_full_control = "id=1";
  all.grant_read = "id=2";
  all.grant_read_acp = "id=3";
  all.grant_write = "id=4";
  all.grant_write_acp = "id=5";
  all.storage_class = StorageClassType::DeepColdArchive;
  all.az_redundancy = AzRedundancyType::SingleAz;
  all.project_name = "proj";
  all.tagging = "a=1&b=%20";
  all.bucket_type = BucketType::Hns;
  EXPECT_EQ(bucket_request(all).header, (StringMap{{"x-yorv-acl", "bucket-owner-entrusted"},
                                                   {"x-yorv-grant-full-control", "id=1"},
                                                   {"x-yorv-grant-read", "id=2"},
                                                   {"x-yorv-grant-read-acp", "id=3"},
                                                   {"x-yorv-grant-write", "id=4"},
                                                   {"x-yorv-grant-write-acp", "id=5"},
                                                   {"x-yorv-storage-class", "DEEP_COLD_ARCHIVE"},
                                                   {"x-yorv-az-redundancy", "single-az"},
                                                   {"x-yorv-project-name", "proj"},
                                                   {"x-yorv-tagging", "a=1&b=%20"},
                                                   {"x-yorv-bucket-type", "hns"}}));
}

TEST(BucketRecords, OnlyBucketInputsWithABucketAreChecked) {
  // Listing has no bucket: nothing is checked, nothing is named.
  ListBucketsInput list;
  auto names = check_bucket_and_key(list, false);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->bucket, "");
  EXPECT_EQ(list.bucket().error().message(), "unsupported");

  // The others have a bucket and no key.
  HeadBucketInput head(" bkt ");
  names = check_bucket_and_key(head, false);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->bucket, " bkt ");
  EXPECT_EQ(names->key, "");
  EXPECT_EQ(head.key().error().message(), "invoke InputDescriptor.key");
  EXPECT_EQ(check_bucket_and_key(DeleteBucketInput("b"), false).error().message(),
            "invalid bucket name, the length must be [3, 63]");
  EXPECT_TRUE(check_bucket_and_key(CreateBucketInput("Bad_Name"), true).has_value());
}

TEST(BucketRecords, HeadAnswerReadsExactTextsOnly) {
  RequestInfo info;
  info.status_code = 200;
  info.request_id = "rid";
  struct Case {
    std::vector<Header> headers;
    HeadBucketOutput expected;
  };
  const Case cases[] = {
      {{{"X-Yorv-Bucket-Region", "r1"},
        {"x-yorv-project-name", "p"},
        {"x-yorv-storage-class", "COLD_ARCHIVE"},
        {"x-yorv-az-redundancy", "single-az"},
        {"x-yorv-bucket-type", "hns"}},
       {info, "r1", "p", AzRedundancyType::SingleAz, BucketType::Hns,
        StorageClassType::ColdArchive}},
      // Nothing given: empty texts and nothing set, never a failure.
      {{}, {info, "", "", std::nullopt, std::nullopt, std::nullopt}},
      // Anything but the exact texts gives nothing.
      {{{"x-yorv-bucket-type", "HNS"},
        {"x-yorv-az-redundancy", "multi"},
        {"x-yorv-storage-class", "standard"}},
       {info, "", "", std::nullopt, std::nullopt, std::nullopt}},
      {{{"x-yorv-bucket-type", ""}, {"x-yorv-bucket-region", "r\x80"}},
       {info, "", "", std::nullopt, std::nullopt, std::nullopt}},
      // The first value of a repeated header counts.
      {{{"x-yorv-bucket-type", "fns"}, {"x-yorv-bucket-type", "hns"}},
       {info, "", "", std::nullopt, BucketType::Fns, std::nullopt}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HeadBucketOutput::from_headers(c.headers, info), c.expected);
  }
}

TEST(BucketRecords, ListingBodyReadsStrictly) {
  RequestInfo info;
  info.status_code = 200;
  info.request_id = "rid";
  auto full = ListBucketsOutput::from_body(
      R"({"Owner":{"ID":"o1","DisplayName":"x"},"Buckets":[)"
      R"({"CreationDate":"2024-03-05T06:07:08.000Z","Name":"b1","Location":"r1",)"
      R"("ExtranetEndpoint":"e","IntranetEndpoint":"i","ProjectName":"p","BucketType":"hns",)"
      R"("Extra":{"a":[1]}},{"Name":"b2"}]})"
      "\n",
      info);
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_EQ(full->request_info, info);
  EXPECT_EQ(full->owner.id, "o1");
  ASSERT_EQ(full->buckets.size(), 2u);
  EXPECT_EQ(full->buckets[0],
            (ListedBucket{"2024-03-05T06:07:08.000Z", "b1", "r1", "e", "i", "p", BucketType::Hns}));
  // A bucket without a type is flat.
  EXPECT_EQ(full->buckets[1], (ListedBucket{"", "b2", "", "", "", "", BucketType::Fns}));

  for (const char* empty : {R"({"Buckets":[]})", "{}"}) {
    auto listing = ListBucketsOutput::from_body(empty, info);
    ASSERT_TRUE(listing.has_value()) << empty;
    EXPECT_TRUE(listing->buckets.empty());
    EXPECT_EQ(listing->owner.id, "");
  }

  for (const char* bad :
       {"", "{} x", R"({"Buckets":null})", R"({"Buckets":[{"BucketType":"HNS"}]})",
        R"({"Buckets":[{"BucketType":null}]})", R"({"Buckets":[{"Name":"a","Name":"b"}]})",
        R"({"Owner":{"ID":1}})"}) {
    auto listing = ListBucketsOutput::from_body(bad, info);
    ASSERT_FALSE(listing.has_value()) << bad;
    EXPECT_EQ(listing.error().message(), "parse json error") << bad;
    ASSERT_NE(listing.error().source(), nullptr);
    EXPECT_EQ(listing.error().source()->kind, GenericErrorKind::JsonError);
  }
}

}  // namespace
}  // namespace yorv_sdk

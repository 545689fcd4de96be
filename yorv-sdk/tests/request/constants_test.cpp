/*
 * Pins the constant tables and name patterns of the request layer to values written out a second
 * time here, so a table entry changed on one side alone fails. Sets are compared by size and by
 * membership, which together amount to equality while the listed members are distinct. The default
 * endpoints are also run through ConfigHolder, so that one the configuration check would refuse
 * shows up here. Other cases probe near misses such as a different case, added blanks or
 * neighbouring code points.
 */
#include "yorv_sdk/request/constants.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "yorv_sdk/client/config.h"

namespace yorv_sdk::constant {
namespace {

TEST(ConstantsTest, OperationSetsHoldExactlyTheirMembers) {
  struct Case {
    std::string name;
    // The reference stays bound to what the accessor returned, so that set has to outlive the
    // table; a temporary would dangle once the vector is built.
    const NameSet& set;
    std::vector<std::string> members;
  };
  const std::vector<Case> cases = {
      {"all uploads",
       ALL_UPLOAD_OPERATIONS(),
       {"AppendObject", "AppendObjectFromBuffer", "AppendObjectFromFile", "PutObject",
        "PutObjectFromFile", "PutObjectFromBuffer", "UploadPart", "UploadPartFromFile",
        "UploadPartFromBuffer", "ModifyObject", "ModifyObjectFromBuffer", "ModifyObjectFromFile"}},
      {"stream uploads",
       STREAM_UPLOAD_OPERATIONS(),
       {"AppendObject", "PutObject", "UploadPart", "ModifyObject"}},
      {"not idempotent",
       NO_IDEMPOTENT_OPERATIONS(),
       {"CreateBucket", "DeleteBucket", "CreateMultipartUpload", "CompleteMultipartUpload",
        "AbortMultipartUpload", "AppendObject", "ModifyObject", "RenameObject", "PutFetchTask",
        "RestoreObject"}},
      {"content-type guessing",
       AUTO_RECOGNIZE_CONTENT_TYPE_OPERATIONS(),
       {"CreateMultipartUpload", "AppendObject", "AppendObjectFromBuffer", "AppendObjectFromFile",
        "PutObject", "PutObjectFromFile", "PutObjectFromBuffer", "FetchObject", "PutFetchTask",
        "PutSymlink"}},
      {"refused headers",
       NOT_ALLOWED_REQUEST_HEADER(),
       {"content-length", "host", "connection", "x-yorv-date", "range", "transfer-encoding",
        "authorization", "date"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An extra entry in the set changes the size and a missing one fails contains. The 12 upload
    // names listed must therefore meet a set of exactly 12.
    EXPECT_EQ(c.set.size(), c.members.size());
    for (const auto& member : c.members) EXPECT_TRUE(c.set.contains(member)) << member;
  }
}

TEST(ConstantsTest, MembershipIsExactAndCaseSensitive) {
  struct Case {
    std::string name;
    bool all_uploads, stream_uploads, not_idempotent, content_type;
  };
  // Each row asks the four sets about one name, which shows where they part: ModifyObject is a
  // non-idempotent upload without content-type guessing, while PutObject is guessed for and is not
  // in the non-idempotent set.
  const std::vector<Case> cases = {
      {"PutObject", true, true, false, true},
      {"AppendObject", true, true, true, true},
      {"ModifyObject", true, true, true, false},
      {"CreateMultipartUpload", false, false, true, true},
      {"PutFetchTask", false, false, true, true},
      {"GetObject", false, false, false, false},
      {"putobject", false, false, false, false},
      {" PutObject", false, false, false, false},
      {"PutObject ", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const auto& c : cases) {
    // The quotes make a leading or trailing blank, and the empty name, visible in a failure
    // message.
    SCOPED_TRACE("'" + c.name + "'");
    EXPECT_EQ(ALL_UPLOAD_OPERATIONS().contains(c.name), c.all_uploads);
    EXPECT_EQ(STREAM_UPLOAD_OPERATIONS().contains(c.name), c.stream_uploads);
    EXPECT_EQ(NO_IDEMPOTENT_OPERATIONS().contains(c.name), c.not_idempotent);
    EXPECT_EQ(AUTO_RECOGNIZE_CONTENT_TYPE_OPERATIONS().contains(c.name), c.content_type);
  }
  // The table holds lower-case names and the lookup folds nothing, so a header name must be
  // lower-cased before it is looked up.
  EXPECT_FALSE(NOT_ALLOWED_REQUEST_HEADER().contains("Host"));
  EXPECT_FALSE(NOT_ALLOWED_REQUEST_HEADER().contains("AUTHORIZATION"));
}

TEST(ConstantsTest, EveryRegionHasADataAndAControlEndpointThatTheCheckAccepts) {
  const std::vector<std::string> regions = {"north-1",  "east-1",    "south-1",
                                            "south-2", "ap-southeast-1", "ap-southeast-3"};
  // The loop visits the six listed regions; the size check is what notices a seventh in either
  // table.
  EXPECT_EQ(REGION_ENDPOINTS().size(), regions.size());
  EXPECT_EQ(REGION_CONTROL_ENDPOINTS().size(), regions.size());
  std::set<std::string> hosts;
  for (const auto& region : regions) {
    SCOPED_TRACE(region);
    auto data = REGION_ENDPOINTS().get(region);
    auto control = REGION_CONTROL_ENDPOINTS().get(region);
    // These two stop the test because the optionals are dereferenced right after.
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(control.has_value());
    EXPECT_TRUE(data->starts_with("https://"));
    EXPECT_TRUE(control->starts_with("https://"));
    hosts.insert(std::string(*data));
    hosts.insert(std::string(*control));

    // The defaults must pass the whole configuration check, S3 refusal and
    // port comparison included.
    ConfigHolder config;
    // With an empty endpoint, check falls back on the region's table entry and splits it, so
    // scheme and domain joined again must give *data.
    auto checked = config.check("", region);
    ASSERT_TRUE(checked.has_value()) << checked.error().message();
    EXPECT_EQ(config.scheme, "https://");
    EXPECT_EQ("https://" + config.domain, *data);
    EXPECT_FALSE(config.port.has_value());
    auto control_checked = config.check_control("");
    EXPECT_TRUE(control_checked.has_value()) << control_checked.error().message();
  }
  // The set drops repeats, so 6 regions must leave 12 entries. A control endpoint equal to its own
  // data endpoint would also lower the count.
  EXPECT_EQ(hosts.size(), 2 * regions.size()) << "two regions share an endpoint";
}

TEST(ConstantsTest, RegionLookupsAreExact) {
  // north-2 is a deliberate near miss: it has S3 hosts in the set tested below, but no default
  // endpoint.
  for (const char* region : {"NORTH-1", " north-1", "north-2", ""}) {
    SCOPED_TRACE(std::string("'") + region + "'");
    EXPECT_FALSE(REGION_ENDPOINTS().get(region).has_value());
    EXPECT_FALSE(REGION_CONTROL_ENDPOINTS().get(region).has_value());
  }
}

TEST(ConstantsTest, S3HostsAreBareLowerCaseNamesTwoPerRegion) {
  const std::vector<std::string> regions = {"north-1",    "south-1", "east-1",
                                            "north-2",   "south-2",  "ap-southeast-1",
                                            "ap-southeast-3"};
  // 7 regions with 2 host forms each make 14, so the lookups in the loop account for the whole
  // set.
  EXPECT_EQ(YORV_S3_ENDPOINTS().size(), 14u);
  for (const auto& region : regions) {
    SCOPED_TRACE(region);
    EXPECT_TRUE(YORV_S3_ENDPOINTS().contains("yorv-s3." + region + ".yorvstorage.com"));
    EXPECT_TRUE(YORV_S3_ENDPOINTS().contains("s3.yorv-" + region + ".yorvstorage.com"));
  }
  // Members are compared with the domain the check derives, which never
  // carries a scheme, a port or an upper-case letter.
  EXPECT_FALSE(YORV_S3_ENDPOINTS().contains("https://yorv-s3.north-1.yorvstorage.com"));
  EXPECT_FALSE(YORV_S3_ENDPOINTS().contains("yorv-s3.north-1.yorvstorage.com:443"));
  EXPECT_FALSE(YORV_S3_ENDPOINTS().contains("YORV-S3.NORTH-1.YORVSTORAGE.COM"));
}

TEST(ConstantsTest, BucketPattern) {
  struct Case {
    std::string text;
    bool matches;
  };
  // The pattern judges characters only: "-abc", "abc-" and the one-character "0" match, so length
  // and hyphen placement need their own checks. "ab\n" catches an end anchor that would also match
  // before a final line break.
  const std::vector<Case> cases = {
      {"abc", true},  {"a-b-9", true}, {"-abc", true},  {"abc-", true},
      {"0", true},    {"", false},     {"Abc", false},  {"a_b", false},
      {"a.b", false}, {"a b", false},  {"ab\n", false}, {"\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(bucket_regex_is_match(c.text), c.matches);
  }
}

TEST(ConstantsTest, ChinesePatternCoversU4E00ToU9FA5) {
  struct Case {
    char32_t code_point;
    bool matches;
  };
  // Both ends of the range are paired with their outer neighbours, 0x4DFF and 0x9FA6. 0x20000 is a
  // Chinese ideograph too, but lies outside the range and does not match.
  const std::vector<Case> cases = {
      {0x4E00, true},  {0x4E2D, true},  {0x9FA5, true}, {0x4DFF, false},
      {0x9FA6, false}, {0x3042, false}, {U'a', false},  {0x20000, false},
  };
  for (const auto& c : cases) {
    // C++20 deletes streaming a char32_t into a narrow stream, hence the integer; 0x4E00 is traced
    // as 19968.
    SCOPED_TRACE(static_cast<std::uint32_t>(c.code_point));
    EXPECT_EQ(chinese_regex_is_match(c.code_point), c.matches);
  }
}

}  // namespace
}  // namespace yorv_sdk::constant

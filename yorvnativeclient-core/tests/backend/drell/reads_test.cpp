// The Drell backend's reads against the emulator's Drell face: downloads
// whole and ranged with their CRC-64, uploaded parts, heads and file status
// into core records, listings, spaces and quota.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codec/crc.h"
#include "support/uni_client_drell_test_support.h"

namespace yorvnativeclient_core::uni_client_drell {
namespace {

using testing::kBucket;
using testing::read_all;
using testing::run;

// Exercises the backend's read calls by seeding files in the emulator with put, running a backend_
// call to its end with run, then comparing the returned records and the request the emulator
// logged. Paths given to put are instance, space and file, so "i1/s1/x" is key "x" of kBucket.
// Faults and unusual headers are set up with inject right before the request they are meant for.
// Steps within a test share the seeded files, and log(...).back() means the latest request, so
// their order matters.
class DrellReadsTest : public testing::DrellBackendTest {};

TEST_F(DrellReadsTest, GetsWholeOrRangedWithTheAnswersMetadata) {
  put("i1/s1/dir/f.bin", "0123456789");
  auto whole = run(backend_->get_object(kBucket, "dir/f.bin", {}, {}, {}, {}, {}));
  ASSERT_TRUE(whole) << whole.error().to_string();
  // The expected checksum is computed locally over the same ten bytes, starting from 0.
  EXPECT_EQ(whole->result.crc64, platform::crc64(0, std::string_view("0123456789")));
  EXPECT_EQ(whole->result.size, 10);
  EXPECT_EQ(whole->result.content_range, "");
  EXPECT_EQ(whole->response.status_code, 200);
  EXPECT_FALSE(whole->response.request_id.empty());
  EXPECT_EQ(run(read_all(whole->body)), "0123456789");

  // Both ends of a byte range are included: 2-4 of "0123456789" is the three bytes "234", while
  // the content range still reports the full size, 10.
  auto ranged = run(backend_->get_object(kBucket, "dir/f.bin", {}, {}, "bytes=2-4", {}, {}));
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->result.content_range, "bytes 2-4/10");
  EXPECT_EQ(run(read_all(ranged->body)), "234");
  EXPECT_EQ(log("GetFile").back().header("range"), "bytes=2-4");

  // A whole download that does not match its CRC-64 ends in an error after
  // its bytes; a ranged one is not checked.
  ASSERT_TRUE(inject(R"({"operation": "GetFile", "body_corrupt_at": 1})"));
  // The call itself succeeds because the checksum can only be judged once the body has been read;
  // the mismatch shows up in read_all, which hands the error back as text.
  auto corrupt = run(backend_->get_object(kBucket, "dir/f.bin", {}, {}, {}, {}, {}));
  ASSERT_TRUE(corrupt);
  EXPECT_TRUE(run(read_all(corrupt->body)).starts_with("read error: CRC64 checksum mismatch"));
  ASSERT_TRUE(inject(R"({"operation": "GetFile", "body_corrupt_at": 1})"));
  // The range 0-9 covers all ten bytes, yet naming a range is enough to count as ranged. The
  // length alone is compared, since the content was altered on purpose.
  auto corrupt_range = run(backend_->get_object(kBucket, "dir/f.bin", {}, {}, "bytes=0-9", {}, {}));
  ASSERT_TRUE(corrupt_range);
  EXPECT_EQ(run(read_all(corrupt_range->body)).size(), 10u);

  auto missing = run(backend_->get_object(kBucket, "nope", {}, {}, {}, {}, {}));
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().is_server_error());
  EXPECT_EQ(missing.error().server()->status_code, 404);
  EXPECT_EQ(missing.error().server()->code, "NoSuchFile");
  EXPECT_FALSE(missing.error().server()->request_id.empty());

  // A line break cannot be part of a header value, so this fails as a client error, unlike the
  // missing key above, whose error carries the service's status, code and request id.
  auto bad_match = run(backend_->get_object(kBucket, "dir/f.bin", {}, "a\nb", {}, {}, {}));
  ASSERT_FALSE(bad_match);
  EXPECT_EQ(bad_match.error().message(),
            "client error: invalid if-match header: failed to parse header value");
}

TEST_F(DrellReadsTest, HeadsAndFileStatusFillTheCoreRecords) {
  put("i1/s1/docs/a.txt", "hello", {{"x-drell-meta-owner", "me"}, {"Content-Type", "text/plain"}});
  const std::uint64_t crc = platform::crc64(0, std::string_view("hello"));
  auto head = run(backend_->head_object(kBucket, "docs/a.txt", {}, {}));
  ASSERT_TRUE(head) << head.error().to_string();
  const YorvObject& object = head->first;
  EXPECT_EQ(object.bucket, kBucket);  // the whole namespace
  EXPECT_EQ(object.key, "docs/a.txt");
  EXPECT_EQ(object.size, 5);
  EXPECT_EQ(object.crc64, crc);
  EXPECT_EQ(object.object_type, "File");
  EXPECT_EQ(object.storage_class, yorv_sdk::StorageClassType::Standard);
  // The header prefix "x-drell-meta-" is stripped, so only "owner" is left as the name.
  EXPECT_EQ(object.meta_parameters.user_meta, (StringMap{{"owner", "me"}}));
  EXPECT_TRUE(object.last_modified);
  EXPECT_FALSE(object.meta_parameters.expires);

  // An expiry that is present but unreadable fails the whole head, whereas an absent one, as in
  // the head above, just leaves the field unset.
  ASSERT_TRUE(inject(R"({"operation": "HeadFile", "set_headers": {"expires": "tomorrow",
                         "x-drell-file-updated-at": "-1", "x-drell-file-storage-class": "standard"}})"));
  auto bad_expiry = run(backend_->head_object(kBucket, "docs/a.txt", {}, {}));
  ASSERT_FALSE(bad_expiry);
  EXPECT_EQ(bad_expiry.error().message(), "parse date time error with input tomorrow");
  ASSERT_TRUE(inject(R"({"operation": "HeadFile", "set_headers": {
                         "expires": "Thu, 01 Jan 2026 00:00:00 GMT", "cache-control": "no-cache",
                         "x-drell-file-updated-at": "-1", "x-drell-file-storage-class": "standard"}})"));
  auto expiring = run(backend_->head_object(kBucket, "docs/a.txt", {}, {}));
  ASSERT_TRUE(expiring);
  EXPECT_EQ(expiring->first.meta_parameters.expires,
            platform::parse_rfc2822("Thu, 01 Jan 2026 00:00:00 GMT").value());
  EXPECT_EQ(expiring->first.meta_parameters.cache_control, "no-cache");
  // The update time is read as signed milliseconds since the epoch, so -1 is a valid time and not
  // a marker for "unknown".
  EXPECT_EQ(expiring->first.last_modified,
            platform::SystemTime(std::chrono::milliseconds(-1)));  // 1969-12-31T23:59:59.999
  // Lower-case "standard" matches no known class and leaves the field empty without failing the
  // head.
  EXPECT_EQ(expiring->first.storage_class, std::nullopt);          // compared exactly

  auto status = run(backend_->get_file_status(kBucket, "docs/a.txt"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->first.key, "docs/a.txt");
  // File status carries the checksum as decimal text, while head gives the same value as a number.
  EXPECT_EQ(status->first.crc64, std::to_string(crc));
  EXPECT_EQ(status->first.crc32, "");
  EXPECT_EQ(status->first.size, 5);
  // A folder named without its slash answers as a folder.
  auto folder = run(backend_->get_file_status(kBucket, "docs"));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->second.headers.at("x-drell-is-folder"), "true");
}

TEST_F(DrellReadsTest, ListsPagesOfObjectsAndCommonPrefixes) {
  // With prefix "a/" and delimiter "/", "a/1" and "a/2" are objects, "a/b/3" folds into the common
  // prefix "a/b/" and "z" falls outside. A limit of 2 therefore puts both objects on the first
  // page and the prefix on the second.
  for (const char* path : {"a/1", "a/2", "a/b/3", "z"}) put(std::string("i1/s1/") + path, "xy");
  auto page = run(backend_->list_objects(kBucket, "a/", 2, "/", "", ""));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->first.objects.size(), 2u);
  EXPECT_EQ(page->first.objects[0].key, "a/1");
  EXPECT_EQ(page->first.objects[0].bucket, kBucket);
  EXPECT_EQ(page->first.objects[0].size, 2);
  EXPECT_TRUE(page->first.is_truncated);
  // An empty marker is still sent as a parameter on the first page.
  EXPECT_EQ(log("ListFiles").back().query,
            (yorv_test::NameValues{
                {"prefix", "a/"}, {"delimiter", "/"}, {"limit", "2"}, {"marker", ""}}));
  auto rest =
      run(backend_->list_objects(kBucket, "a/", 2, "/", page->first.next_continuation_token, ""));
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->first.common_prefixes.size(), 1u);
  EXPECT_EQ(rest->first.common_prefixes[0].prefix, "a/b/");
  EXPECT_FALSE(rest->first.is_truncated);
  EXPECT_EQ(rest->first.next_continuation_token, "");
  // Page sizes travel as their low 32 bits.
  ASSERT_TRUE(run(backend_->list_objects(kBucket, "", (std::int64_t{1} << 32) + 1000, "", "", "")));
  // 2^32 + 1000 is cut to 1000.
  EXPECT_EQ(log("ListFiles").back().query_value("limit"), "1000");
  auto missing_space = run(backend_->list_objects("i1#none", "", 10, "", "", ""));
  ASSERT_FALSE(missing_space);
  EXPECT_EQ(missing_space.error().server()->code, "NoSuchSpace");
}

TEST_F(DrellReadsTest, NamespacesAndQuota) {
  ASSERT_EQ(emulator_
                ->admin("PUT", "spaces/i1/s3",
                        R"({"owner_type":"user","owner_id":"u1","meta":{"k":"v"},)"
                        R"("quota":{"Quota":"100","StorageSizeQuota":"200"}})")
                .status,
            204);
  // These five bytes are what the used storage size of "5" below comes from.
  put("i1/s3/f", "12345");
  auto spaces = run(backend_->list_namespaces("i1", 0, "", "user", ""));
  ASSERT_TRUE(spaces) << spaces.error().to_string();
  ASSERT_EQ(spaces->first.namespaces.size(), 1u);
  const NamespaceInfo& info = spaces->first.namespaces[0];
  EXPECT_EQ(info.instance_id, "i1");
  EXPECT_EQ(info.space_id, "s3");
  EXPECT_EQ(info.owner_id, "u1");
  EXPECT_EQ(info.meta, (StringMap{{"k", "v"}}));
  // A limit of 0 and empty strings are left out of the query, so the owner type is the sole
  // parameter.
  EXPECT_EQ(log("ListSpaces").back().query, (yorv_test::NameValues{{"ownerType", "user"}}));
  auto limited = run(backend_->list_namespaces("i1", 2, "", "", ""));
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->first.namespaces.size(), 2u);
  EXPECT_TRUE(limited->first.is_truncated);

  auto quota = run(backend_->get_bucket_quota("i1#s3"));
  ASSERT_TRUE(quota) << quota.error().to_string();
  // The pair holds the values of "Quota" and "StorageSizeQuota" in that order, kept as text.
  EXPECT_EQ(quota->first.quota, (std::pair<std::string, std::string>("100", "200")));
  EXPECT_EQ(quota->first.storage_size_used, "5");
  auto no_quota = run(backend_->get_bucket_quota(kBucket));
  ASSERT_TRUE(no_quota);
  // A space with no quota set gives an empty value, not a pair of zeros.
  EXPECT_FALSE(no_quota->first.quota);
  // A namespace is written as instance, "#" and space; "abc" has no "#" and is refused.
  EXPECT_EQ(run(backend_->get_bucket_quota("abc")).error().message(), "invalid namespace");
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_drell

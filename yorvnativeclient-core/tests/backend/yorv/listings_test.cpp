// The public backend's listings against the emulator: pages of objects and
// of versions, the queries they send and the records they build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/codec/crc.h"
#include "support/uni_client_yorv_test_support.h"

namespace yorvnativeclient_core::uni_client_yorv::testing {
namespace {

// Starts without objects of its own: each test uploads what it needs, then lists it and checks
// both the query that went out and the records built from the answer.
class YorvBackendListingsTest : public YorvBackendTest {
 protected:
  // Content type and cache control are always stored, so that the tests can show that a listing
  // does not bring them back.
  void put(const std::string& bucket, const std::string& key, std::string_view data,
           StringMap user_meta = {}) {
    MetaParameters meta;
    meta.user_meta = std::move(user_meta);
    meta.content_type = "text/plain";
    meta.cache_control = "no-cache";
    auto put = run(
        backend_->put_object_from_buffer(bucket, key, chunks({data}), -1, {}, meta, std::nullopt));
    ASSERT_TRUE(put.has_value()) << put.error().to_string();
  }

  // The defaults stand for parameters that are not set: a max_keys of -1 and empty strings leave
  // their query entries out. The token comes before start_after, and both are strings, so their
  // order needs care.
  yorv_sdk::Result<WithResponse<ObjectList>> list(std::string prefix, std::int64_t max_keys,
                                                  std::string delimiter = "",
                                                  std::string token = "",
                                                  std::string start_after = "") {
    clear_log();
    return run(backend_->list_objects(std::string(kBucket), std::move(prefix), max_keys,
                                      std::move(delimiter), std::move(token),
                                      std::move(start_after)));
  }

  // Keeps the order of the page, so comparing its result checks the sequence of the keys as well
  // as their presence.
  static std::vector<std::string> keys_of(const ObjectList& list) {
    std::vector<std::string> keys;
    for (const YorvObject& object : list.objects) keys.push_back(object.key);
    return keys;
  }
};

TEST_F(YorvBackendListingsTest, AnUnsetPageAsksForMetadataAndNothingElse) {
  put(std::string(kBucket), "top.txt", "top", {{"color", "blue"}});
  auto page = list("", -1);
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  LoggedRequest request = only_request("ListObjectsType2");
  // The full list of names is compared, so an unset prefix, delimiter, token or page size that
  // slipped into the query would be noticed.
  EXPECT_EQ(request.query_names(),
            (std::vector<std::string>{"fetch-meta", "fetch-owner", "list-type"}));
  EXPECT_EQ(request.query_value("fetch-meta"), "true");
  EXPECT_EQ(page->second.request_id, request.request_id);

  // Fatal, because front() on an empty vector is undefined.
  ASSERT_EQ(page->first.objects.size(), 1u);
  const YorvObject& object = page->first.objects.front();
  EXPECT_EQ(object.bucket, kBucket);
  EXPECT_EQ(object.key, "top.txt");
  EXPECT_EQ(object.size, 3);
  // The expected checksum is computed here from the three uploaded bytes, starting from 0.
  EXPECT_EQ(object.crc64, platform::crc64(0, "top"));
  EXPECT_FALSE(object.etag.empty());
  EXPECT_EQ(object.object_type, "Normal");
  EXPECT_TRUE(object.last_modified.has_value());
  EXPECT_EQ(object.storage_class, yorv_sdk::StorageClassType::Standard);
  EXPECT_EQ(object.website_redirect_location, "");
  // Only the user metadata comes from a listing.
  MetaParameters expected_meta;
  // The upload also set a content type and a cache control; the record leaves both at their
  // defaults, and the comparison covers the whole structure.
  expected_meta.user_meta = {{"color", "blue"}};
  EXPECT_EQ(object.meta_parameters, expected_meta);
  EXPECT_TRUE(page->first.common_prefixes.empty());
  EXPECT_FALSE(page->first.is_truncated);
  EXPECT_EQ(page->first.next_continuation_token, "");
}

TEST_F(YorvBackendListingsTest, PrefixesDelimitersAndPages) {
  for (const char* key : {"docs/a.txt", "docs/b.txt", "docs/sub/c.txt", "top.txt"}) {
    put(std::string(kBucket), key, key);
  }
  // The prefix leaves out top.txt, and the delimiter folds docs/sub/c.txt into docs/sub/, because
  // a slash follows the prefix in that key. Two keys and one common prefix remain.
  auto grouped = list("docs/", 100, "/");
  ASSERT_TRUE(grouped.has_value()) << grouped.error().to_string();
  EXPECT_EQ(keys_of(grouped->first), (std::vector<std::string>{"docs/a.txt", "docs/b.txt"}));
  ASSERT_EQ(grouped->first.common_prefixes.size(), 1u);
  EXPECT_EQ(grouped->first.common_prefixes.front().prefix, "docs/sub/");
  LoggedRequest request = only_request("ListObjectsType2");
  EXPECT_EQ(request.query_value("prefix"), "docs/");
  EXPECT_EQ(request.query_value("delimiter"), "/");
  EXPECT_EQ(request.query_value("max-keys"), "100");

  // One page per call; the token leads to the next.
  auto first = list("", 2);
  // Two of the four keys fit, so the page is marked as truncated. The token is checked to be
  // non-empty before it is used, as an empty one would ask for the first page again.
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(keys_of(first->first), (std::vector<std::string>{"docs/a.txt", "docs/b.txt"}));
  EXPECT_TRUE(first->first.is_truncated);
  ASSERT_FALSE(first->first.next_continuation_token.empty());
  // The backend does not fetch further pages by itself; the caller has to pass the token on.
  EXPECT_EQ(logged_operations().size(), 1u);
  auto second = list("", 2, "", first->first.next_continuation_token);
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(keys_of(second->first), (std::vector<std::string>{"docs/sub/c.txt", "top.txt"}));
  EXPECT_EQ(only_request("ListObjectsType2").query_value("continuation-token"),
            first->first.next_continuation_token);

  // The start key is exclusive: docs/sub/c.txt itself is left out, and top.txt is the one key
  // after it.
  auto after = list("", -1, "", "", "docs/sub/c.txt");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(keys_of(after->first), std::vector<std::string>{"top.txt"});
  EXPECT_EQ(only_request("ListObjectsType2").query_value("start-after"), "docs/sub/c.txt");

  // Zero is a page size like any other.
  auto empty = list("", 0);
  ASSERT_TRUE(empty.has_value()) << empty.error().to_string();
  // Zero is sent as "0", unlike -1, which sends no max-keys at all.
  EXPECT_EQ(only_request("ListObjectsType2").query_value("max-keys"), "0");
  EXPECT_TRUE(empty->first.objects.empty());
}

TEST_F(YorvBackendListingsTest, ErrorsOfTheListingPassUnchanged) {
  // Calls the backend directly, because the helper always lists kBucket.
  auto missing = run(backend_->list_objects("absent-bucket", "", -1, "", "", ""));
  ASSERT_FALSE(missing.has_value());
  ASSERT_TRUE(missing.error().is_server_error());
  EXPECT_EQ(missing.error().server()->status_code, 404);
}

TEST_F(YorvBackendListingsTest, VersionsAndDeleteMarkersKeepToTheirOwnLists) {
  const std::string bucket = "history";
  // Versioning has to be on before the uploads, so that the second put of "k" adds a version
  // instead of replacing the first.
  ASSERT_EQ(
      emulator_->admin("PUT", "buckets/" + bucket, {{"x-emulator-versioning", "true"}}).status,
      204);
  put(bucket, "k", "one", {{"n", "1"}});
  put(bucket, "k", "two", {{"n", "2"}});
  // Without a version id, the delete adds a marker on top of the two versions. That is why the
  // marker is the latest entry and both versions report is_latest as false.
  ASSERT_TRUE(
      run(backend_->delete_object(bucket, "k", std::nullopt, std::nullopt, false)).has_value());
  clear_log();

  auto page = run(backend_->list_versions(bucket, "", -1, "", "", ""));
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  LoggedRequest request = only_request("ListObjectVersions");
  // Unlike the object listing, an unset version listing does not ask for metadata or owners.
  EXPECT_EQ(request.query_names(), std::vector<std::string>{"versions"});
  EXPECT_EQ(page->second.request_id, request.request_id);

  // A reference into page, which must therefore stay unchanged until the last use of list; the
  // second listing goes into a variable of its own.
  const VersionList& list = page->first;
  ASSERT_EQ(list.versions.size(), 2u);
  ASSERT_EQ(list.delete_markers.size(), 1u);
  const YorvDeleteMarker& marker = list.delete_markers.front();
  EXPECT_EQ(marker.bucket, bucket);
  EXPECT_EQ(marker.key, "k");
  EXPECT_TRUE(marker.is_latest);
  EXPECT_FALSE(marker.version_id.empty());
  EXPECT_TRUE(marker.last_modified.has_value());
  // Newest first, as the service lists them.
  const std::vector<std::string> contents = {"two", "one"};
  for (std::size_t i = 0; i < list.versions.size(); ++i) {
    const YorvVersion& version = list.versions[i];
    EXPECT_EQ(version.bucket, bucket);
    EXPECT_EQ(version.key, "k");
    EXPECT_FALSE(version.version_id.empty());
    EXPECT_FALSE(version.is_latest);
    EXPECT_EQ(version.size, 3);
    // Both contents are three bytes long, so the checksum is what tells "two" from "one" and
    // proves the order.
    EXPECT_EQ(version.crc64, platform::crc64(0, contents[i]));
    EXPECT_FALSE(version.etag.empty());
    EXPECT_EQ(version.meta_parameters.content_type, "");
    EXPECT_EQ(version.meta_parameters.cache_control, "");
  }
  EXPECT_FALSE(list.is_truncated);

  // Markers and a page size go out as given; the page that follows the
  // first version holds the second.
  clear_log();
  // The key marker and the version marker work together: the listing resumes after the first
  // version of "k" and returns "one". The delimiter folds nothing, as the key has no slash.
  auto rest = run(backend_->list_versions(bucket, "k", 5, "/", "k", list.versions[0].version_id));
  ASSERT_TRUE(rest.has_value()) << rest.error().to_string();
  request = only_request("ListObjectVersions");
  EXPECT_EQ(request.query_value("prefix"), "k");
  EXPECT_EQ(request.query_value("delimiter"), "/");
  EXPECT_EQ(request.query_value("key-marker"), "k");
  EXPECT_EQ(request.query_value("version-id-marker"), list.versions[0].version_id);
  EXPECT_EQ(request.query_value("max-keys"), "5");
  ASSERT_EQ(rest->first.versions.size(), 1u);
  EXPECT_EQ(rest->first.versions.front().version_id, list.versions[1].version_id);
}

}  // namespace
}  // namespace yorvnativeclient_core::uni_client_yorv::testing

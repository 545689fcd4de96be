// Listing object versions against the emulator: versions, delete markers,
// paging by markers, and the failures of the one request.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/emulator_admin.h"
#include "object/test_support.h"
#include "platform/codec/crc.h"
#include "yorv_sdk/object/delete_multi_ops.h"
#include "yorv_sdk/object/versions_ops.h"

namespace yorv_sdk {
namespace {

using namespace object_ops_testing;

// The emulator assigns version ids at run time, so make_history stores them in members for the
// tests to compare with. A test that uses those members has to call it first.
class VersionsOpsTest : public ObjectOpsTest {
 protected:
  // "vers" keeps versions: "a" has two, "b" one under a delete marker.
  void make_history(const YorvClientImpl& client) {
    ASSERT_TRUE(admin_testing::create_versioned_bucket(*emulator_, "vers"));
    // The order of the puts decides which version is the latest: a2 follows a1 and takes its
    // place.
    auto a1 = admin_testing::put_object_with_headers(*emulator_, "vers", "a", "one");
    // The metadata value is sent percent-encoded; the listing is expected to give it back decoded.
    auto a2 = admin_testing::put_object_with_headers(*emulator_, "vers", "a", "two!",
                                                     {{"x-yorv-meta-note", "second%20one"}});
    auto b1 = admin_testing::put_object_with_headers(*emulator_, "vers", "b", "bee");
    // All three ids are checked for presence before they are dereferenced.
    ASSERT_TRUE(a1 && a2 && b1);
    a1_ = *a1;
    a2_ = *a2;
    b1_ = *b1;
    DeleteMultiObjectsInput remove;
    remove.bucket = "vers";
    // The empty version id makes this delete put a marker on top of "b", and b1 stays in the
    // history beneath it.
    remove.objects = {{"b", ""}};
    Result<DeleteMultiObjectsOutput> removed = run(delete_multi_objects(client, remove));
    ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
    ASSERT_EQ(removed->deleted.size(), 1u);
    marker_ = removed->deleted[0].delete_marker_version_id;
    // The delete went through the client as well; emptying the log leaves only the listings to be
    // counted.
    ASSERT_TRUE(clear_log());
  }

  Result<ListObjectVersionsOutput> list(const YorvClientImpl& client,
                                        const ListObjectVersionsInput& input) {
    return run(list_object_versions(client, input));
  }

  std::string a1_, a2_, b1_, marker_;
};

TEST_F(VersionsOpsTest, PageHoldsVersionsAndDeleteMarkers) {
  auto client = make_client();
  make_history(*client);
  // Started after make_history, so that the lines of its delete are not captured and the single
  // line expected below belongs to the listing.
  platform::log::LogCapture capture;
  ListObjectVersionsInput input;
  input.bucket = " vers ";
  input.fetch_meta = true;
  Result<ListObjectVersionsOutput> page = list(*client, input);
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  EXPECT_EQ(page->name, "vers");
  EXPECT_FALSE(page->is_truncated);

  // Asserted before indexing. Within a key the newest version comes first, so a2 precedes a1.
  ASSERT_EQ(page->versions.size(), 3u);
  const ListedObjectVersion& latest_a = page->versions[0];
  EXPECT_EQ(latest_a.key, "a");
  EXPECT_EQ(latest_a.version_id, a2_);
  EXPECT_TRUE(latest_a.is_latest);
  EXPECT_EQ(latest_a.size, 4);
  // The listed checksum must equal one computed here over the stored text, starting from 0.
  EXPECT_EQ(latest_a.hash_crc64ecma(), platform::crc64(0, "two!"));
  // The header prefix is gone from the name, and second%20one has become "second one".
  EXPECT_EQ(latest_a.meta, (HeaderMap{{"note", "second one"}}));
  EXPECT_TRUE(latest_a.last_modified.has_value());
  EXPECT_FALSE(latest_a.owner.id.empty());
  EXPECT_EQ(page->versions[1].version_id, a1_);
  EXPECT_FALSE(page->versions[1].is_latest);
  EXPECT_TRUE(page->versions[1].meta.empty());
  EXPECT_EQ(page->versions[2].key, "b");
  EXPECT_EQ(page->versions[2].version_id, b1_);
  // The only stored version of "b" is not the latest, because the delete marker above it is.
  EXPECT_FALSE(page->versions[2].is_latest);

  ASSERT_EQ(page->delete_markers.size(), 1u);
  EXPECT_EQ(page->delete_markers[0].key, "b");
  EXPECT_EQ(page->delete_markers[0].version_id, marker_);
  EXPECT_TRUE(page->delete_markers[0].is_latest);
  EXPECT_TRUE(page->delete_markers[0].last_modified.has_value());

  auto requests = logged_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].operation, "ListObjectVersions");
  // The request uses the trimmed name, although the input was given with blanks.
  EXPECT_EQ(requests[0].bucket, "vers");
  EXPECT_EQ(requests[0].sorted_query(), (Pairs{{"fetch-meta", "true"}, {"versions", ""}}));
  auto lines = loop_lines(capture);
  ASSERT_EQ(lines.size(), 1u);
  // The label shows the bucket as the caller gave it.
  EXPECT_TRUE(lines[0].message.starts_with("do ListObjectVersions for bucket  vers  succeed"))
      << lines[0].message;
}

TEST_F(VersionsOpsTest, CallerPagesByTheMarkers) {
  auto client = make_client();
  make_history(*client);
  std::vector<std::pair<std::string, std::string>> seen;
  ListObjectVersionsInput input;
  input.bucket = "vers";
  // One entry per page turns the history's four entries into four pages and makes each step depend
  // on the markers.
  input.max_keys = 1;
  // The bound ends the test even if the listing kept reporting further pages; four rounds are
  // enough.
  for (int page_number = 0; page_number < 10; ++page_number) {
    Result<ListObjectVersionsOutput> page = list(*client, input);
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    // Delete markers count toward max_keys just as versions do, so the two lists together hold one
    // entry.
    ASSERT_EQ(page->versions.size() + page->delete_markers.size(), 1u);
    for (const auto& version : page->versions) seen.emplace_back(version.key, version.version_id);
    for (const auto& marker : page->delete_markers)
      seen.emplace_back(marker.key, marker.version_id);
    if (!page->is_truncated) break;
    // Both markers are needed: the key alone would not tell which of the two versions of "a" the
    // last page ended on.
    input.key_marker = page->next_key_marker;
    input.version_id_marker = page->next_version_id_marker;
  }
  // One request per page: the operation never follows the markers itself.
  EXPECT_EQ(logged_requests().size(), seen.size());
  std::vector<std::pair<std::string, std::string>> expected = {
      {"a", a2_}, {"a", a1_}, {"b", marker_}, {"b", b1_}};
  // Both lists are sorted because the ids are not known in advance. Equality then means that no
  // entry was skipped or returned twice.
  std::ranges::sort(seen);
  std::ranges::sort(expected);
  EXPECT_EQ(seen, expected);
}

TEST_F(VersionsOpsTest, FailuresOfTheRequest) {
  // An empty message on a failing row asks for a server error instead of a certain text. The last
  // two fields count the requests received and the waits between attempts.
  struct Case {
    const char* name;
    std::string bucket;
    const char* fault;
    bool succeeds;
    std::string message;
    std::size_t requests;
    std::size_t waits;
  };
  // The name "ab" is refused before anything is sent, hence 0 and 0. A lasting 500 uses 1 + 3
  // attempts with 3 waits, a single 503 costs one retry, and an unreadable body is not retried.
  const Case cases[] = {
      {"invalid bucket name", "ab", nullptr, false, "invalid bucket name", 0, 0},
      {"missing bucket", "absent", nullptr, false, "", 1, 0},
      {"server failure retried to the end", "flat",
       R"({"operation": "ListObjectVersions", "status": 500, "times": null})", false, "", 4, 3},
      {"unavailable once", "flat", R"({"operation": "ListObjectVersions", "status": 503})", true,
       "", 2, 1},
      {"body that is not JSON", "flat",
       R"({"operation": "ListObjectVersions", "body_corrupt_at": 0})", false, "parse json error", 1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make_client();
    ASSERT_TRUE(clear_log());
    if (c.fault != nullptr) {
      ASSERT_TRUE(emulator_->inject(c.fault));
    }
    // The runtime is shared by all rows and its list of waits keeps growing, so each row counts
    // only what it adds.
    const std::size_t waits_before = runtime_->sleeps().size();
    ListObjectVersionsInput input;
    input.bucket = c.bucket;
    Result<ListObjectVersionsOutput> page = list(*client, input);
    EXPECT_EQ(page.has_value(), c.succeeds);
    if (!page && !c.message.empty()) {
      EXPECT_TRUE(page.error().message().starts_with(c.message)) << page.error().to_string();
    }
    if (!page && c.message.empty()) {
      EXPECT_TRUE(page.error().is_server_error()) << page.error().to_string();
    }
    EXPECT_EQ(logged_requests().size(), c.requests);
    EXPECT_EQ(runtime_->sleeps().size() - waits_before, c.waits);
    // The fault with a null count would otherwise stay in force and fail the next row, which lists
    // versions too.
    ASSERT_TRUE(emulator_->clear_faults());
  }
}

}  // namespace
}  // namespace yorv_sdk

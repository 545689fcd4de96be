// The listing streams against the storage-service emulator, through the
// public backend: pages of the real wire with their metadata, descent into
// nested prefixes, listers sharing a generated listing the way separate
// workers would, a walk, and objects named in local files.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "support/temp_files.h"
#include "support/yorv_client_emulator_test_support.h"
#include "yorvnativeclient_core/listing/iterator_stream.h"
#include "yorvnativeclient_core/listing/list_stream.h"
#include "yorvnativeclient_core/listing/walk_stream.h"

namespace yorvnativeclient_core::yorv_client::emulator_testing {
namespace {

using list_stream::DistributedInfo;
using list_stream::ListOptions;

// Keeps the order of the page, so comparing the result also checks the order of the listing.
std::vector<std::string> keys_of(const std::deque<YorvObject>& objects) {
  std::vector<std::string> keys;
  for (const YorvObject& object : objects) keys.push_back(object.key);
  return keys;
}

class ListingEmulatorTest : public CoreClientEmulatorTest {
 protected:
  // The body is joined as plain text with no escaping, so the prefix must hold no quote or
  // backslash. For "gen/" and 20000 it reads {"prefix": "gen/", "count": 20000}.
  void generate(const std::string& bucket, const std::string& prefix, int count) {
    const std::string body =
        "{\"prefix\": \"" + prefix + "\", \"count\": " + std::to_string(count) + "}";
    // A failed ASSERT leaves this helper but not the test that called it, so the caller's own
    // counts have to catch a listing that was not generated.
    ASSERT_EQ(emulator_->admin("POST", "generate/" + bucket, body, "application/json").status,
              200);
  }

  // Every key (and, when delimited, every common prefix) one stream hands out.
  static std::vector<std::string> entries(list_stream::ListStream& stream) {
    std::vector<std::string> seen;
    for (;;) {
      auto page = stream.next();
      // An ASSERT cannot stand here, because it returns without a value. The failure is recorded,
      // the next line leaves the loop, and the caller gets the entries seen before the error.
      EXPECT_TRUE(page.has_value()) << page.error().to_string();
      if (!page || !*page) break;
      for (const YorvObject& object : (*page)->objects) seen.push_back(object.key);
      // A page's prefixes go in after its objects, so a delimited result is in page order, not
      // sorted by name.
      if ((*page)->common_prefixes) {
        for (const std::string& prefix : *(*page)->common_prefixes) seen.push_back(prefix);
      }
    }
    return seen;
  }
};

TEST_F(ListingEmulatorTest, PagesCarryTheServicesEntriesWithTheirMetadata) {
  const yorv_test::AdminHeaders metadata = {{"x-yorv-meta-team", "blue"}};
  // The five bytes and the header come back below as size 5 and as user metadata under "team",
  // without the x-yorv-meta- part.
  ASSERT_EQ(emulator_->admin("PUT", "objects/flat/meta", metadata, "12345").status, 200);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(emulator_->put_object(kFlat, "k" + std::to_string(i), "x"));
  }
  clear_log();
  // Five keys at two a page make three pages, with "meta" alone on the last because it sorts after
  // the k names.
  auto stream = client_->list_objects(kFlat, "", 2, "", false, "", "", ListOptions{});
  std::vector<std::vector<std::string>> pages;
  std::vector<std::string> tokens;
  YorvObject meta;
  for (;;) {
    auto page = stream->next();
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    if (!*page) break;
    pages.push_back(keys_of((*page)->objects));
    // Read before the next call to next() moves the position on, so tokens[i] is the token page i
    // was requested with.
    tokens.push_back(stream->current_continuation_token()->value());
    for (const YorvObject& object : (*page)->objects) {
      if (object.key == "meta") meta = object;
    }
  }
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"k0", "k1"}, {"k2", "k3"}, {"meta"}}));
  EXPECT_EQ(meta.size, 5);
  EXPECT_EQ(meta.bucket, kFlat);
  EXPECT_EQ(meta.meta_parameters.user_meta.at("team"), "blue");
  // Each request carried the token the page before it gave.
  const auto requests = logged_requests();
  ASSERT_EQ(requests.size(), 3u);
  // The first request has no such parameter at all, so tokens[0] is not compared. After it,
  // request and token share an index.
  EXPECT_EQ(requests[0].query_value("continuation-token"), std::nullopt);
  EXPECT_EQ(requests[1].query_value("continuation-token"), tokens[1]);
  EXPECT_EQ(requests[2].query_value("continuation-token"), tokens[2]);
  // Resuming from the last page's token lists that page again.
  auto resumed = client_->list_objects(kFlat, "", 2, "", false, tokens[2], "", ListOptions{});
  EXPECT_EQ(entries(*resumed), (std::vector<std::string>{"meta"}));
}

TEST_F(ListingEmulatorTest, DescendsIntoNestedPrefixesBreadthFirst) {
  for (const char* key : {"a/x", "a/b/y", "a/b/d/z", "a/c/w"}) {
    ASSERT_TRUE(emulator_->put_object(kFlat, key, "v"));
  }
  clear_log();
  // "a/" reports "a/b/" and "a/c/"; "a/b/" then reports "a/b/d/", which waits behind "a/c/". At
  // 1000 entries a page no prefix needs a second page, so none repeats.
  auto stream = client_->list_objects(kFlat, "a/", 1000, "/", true, "", "", ListOptions{});
  std::vector<std::string> prefixes;
  for (;;) {
    auto page = stream->next();
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    if (!*page) break;
    prefixes.push_back(stream->current_prefix()->value());
  }
  EXPECT_EQ(prefixes, (std::vector<std::string>{"a/", "a/b/", "a/c/", "a/b/d/"}));
  std::vector<std::string> sent;
  for (const LoggedRequest& request : logged_requests()) {
    EXPECT_EQ(request.query_value("delimiter"), std::optional<std::string>("/"));
    sent.push_back(request.query_value("prefix").value_or(""));
  }
  // One request per prefix, in page order: a prefix asked for twice or out of turn would show
  // here.
  EXPECT_EQ(sent, prefixes);
}

// Four listers, as four workers would run them: each its own stream with
// its own index, none talking to another.
TEST_F(ListingEmulatorTest, WorkersSharingAGeneratedListingSeeEveryObjectOnce) {
  // Divides evenly by the page size and by the four workers: 20 pages of 1000, or 5000 keys a
  // worker.
  constexpr int kObjects = 20000;
  generate(kFlat, "gen/", kObjects);
  struct Worker {
    DistributedInfo info;
    std::vector<std::string> keys;
  };
  std::vector<Worker> workers;
  for (std::int64_t outer = 0; outer < 2; ++outer) {
    for (std::int64_t inner = 0; inner < 2; ++inner) {
      // The vector must be full before the first thread starts: the threads refer to its elements,
      // and a later push_back could move them.
      workers.push_back(Worker{DistributedInfo{2, outer, 2, inner}, {}});
    }
  }
  std::vector<std::thread> threads;
  for (Worker& worker : workers) {
    // The captured reference leads to the vector's element, not to a loop copy. Each thread writes
    // the keys of its own worker alone, so no lock is needed.
    threads.emplace_back([&] {
      ListOptions options;
      options.distributed_info = worker.info;
      auto stream = client_->list_objects(kFlat, "gen/", 1000, "", false, "", "", options);
      worker.keys = entries(*stream);
    });
  }
  // The keys may be read only after the joins.
  for (std::thread& thread : threads) thread.join();
  std::map<std::string, int> seen;
  for (const Worker& worker : workers) {
    EXPECT_EQ(worker.keys.size(), static_cast<std::size_t>(kObjects / 4));
    for (const std::string& key : worker.keys) ++seen[key];
  }
  // Both checks are needed: with one key lost and another listed twice, the workers could still
  // total 20000, but the map would hold 19999.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kObjects));
  for (const auto& [key, times] : seen) ASSERT_EQ(times, 1) << key;
}

TEST_F(ListingEmulatorTest, AWalkLeavesFolderMarkersOut) {
  // All four bodies are empty, so size cannot tell a marker from a file; the markers are the names
  // that end in a slash.
  for (const char* key : {"w/", "w/f", "w/s/", "w/s/g"}) {
    ASSERT_TRUE(emulator_->put_object(kFlat, key, ""));
  }
  auto walk = client_->walk(kFlat, "w/", 1000, std::nullopt);
  std::vector<std::pair<std::string, std::vector<std::string>>> items;
  for (;;) {
    auto item = walk->next();
    ASSERT_TRUE(item.has_value()) << item.error().to_string();
    if (!*item) break;
    items.emplace_back((*item)->prefix, keys_of((*item)->page.objects));
  }
  // "w/s/" still appears as a prefix, since leaving out its marker does not stop the descent into
  // it.
  EXPECT_EQ(items, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                       {"w/", {"w/f"}}, {"w/s/", {"w/s/g"}}}));
}

TEST_F(ListingEmulatorTest, ObjectsNamedInLocalFilesCarryTheServicesMetadata) {
  ASSERT_TRUE(emulator_->put_object(kFlat, "dir/one", "11111"));
  ASSERT_TRUE(emulator_->put_object(kFlat, "two", "22"));
  yorvnativeclient_core::testing::TempFolder folder;
  // Covers both ways of naming an object, with and without the scheme, a CRLF line end, and a last
  // line with no line end.
  const std::string list = folder.write("list", "yorv://flat/dir/one\r\nflat/two");
  auto stream = client_->list_objects_from_local_files({list}, 1000, ListOptions{});
  auto page = stream->next();
  ASSERT_TRUE(page.has_value() && page->has_value()) << page.error().to_string();
  ASSERT_EQ((*page)->objects.size(), 2u);
  EXPECT_EQ((*page)->objects[0].size, 5);
  EXPECT_EQ((*page)->objects[1].size, 2);
  // The sizes come from one HeadObject per named object, in file order, and nothing is listed.
  EXPECT_EQ(logged_operations(), (std::vector<std::string>{"HeadObject", "HeadObject"}));
  auto end = stream->next();
  // The end is a successful result holding no page, which sets it apart from an error.
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client::emulator_testing

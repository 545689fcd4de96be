// Lookup: the folder rule and the CRC-64 text as tables, then lookups on
// flat and hierarchical buckets of the in-memory backend.
#include <gtest/gtest.h>

#include "support/listing_test_support.h"
#include "yorvnativeclient_core/fs/folder_recognition.h"

namespace yorvnativeclient_core::testing {
namespace {

struct FolderRow {
  std::string asked;     // K
  std::string answered;  // R
  std::string marker;    // the folder header's value
  bool folder;
};

TEST(FolderRecognition, DecidesFromTheAnswerAlone) {
  const std::vector<FolderRow> rows = {
      {"a/b", "a/b", "", false},
      {"a/b", "a/b", "true", true},
      {"a/b", "a/b", "True", false},
      {"a/b", "a/b", "1", false},
      {"a/b", "a/b", "true ", false},
      {"a/b/", "a/b/", "", true},
      {"a/b", "a/b/c.txt", "", true},
      {"a/b", "a/b/", "", true},
      {"a/b/", "a/b/c", "", true},
      {"a/b", "a/bc", "", false},
      // The service answers with the first key that begins with K, so a
      // sibling sorting before K's "/" answers for a folder ("-" and "."
      // sort before "/"): a "/" past K still shows one below it.
      {"logs", "logs-old/y", "", true},
      {"a/b", "a/b.d/e", "", true},
      {"data", "data.csv", "", false},
      {"x", "y/z", "", false},
      // A key that only contains the asked one elsewhere is not below it:
      // "dir/x" does not make "x" a folder.
      {"x", "dir/x", "", false},
      {"b", "a/b/c", "", false},
      // The root holds every key with a "/".
      {"", "d/f", "", true},
      {"", "top", "", false},
      {"", "", "true", true},
      {"", "", "", false},
      // The header is read only when the answer names the asked key.
      {"a/b", "a/bc", "true", false},
  };
  for (const FolderRow& row : rows) {
    SCOPED_TRACE(row.asked + " -> " + row.answered + " [" + row.marker + "]");
    EXPECT_EQ(fs::is_folder_answer(row.asked, row.answered, row.marker), row.folder);
  }
}

TEST(FolderRecognition, ReadsTheCrc64Text) {
  const std::vector<std::pair<std::string, std::uint64_t>> rows = {
      {"123", 123},
      {"+123", 123},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"-5", 0},
      {"12a", 0},
      {"++1", 0},
      {" 1", 0},
  };
  for (const auto& [text, value] : rows) EXPECT_EQ(fs::parse_crc64_text(text), value) << text;
}

class LookupTest : public ListingTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("flat");
    backend_->add_bucket("tree", true);
    for (const char* key : {"a/b", "d/e/f.txt", "m/"}) backend_->put("flat", key, 5);
    backend_->put("tree", "p/q/r.bin", 9);
  }

  std::optional<YorvInode> found(std::string bucket, std::string key, bool none = true) {
    auto result = client_->lookup(std::move(bucket), std::move(key), none);
    EXPECT_TRUE(result.has_value()) << result.error().to_string();
    return result ? *result : std::nullopt;
  }
};

TEST_F(LookupTest, AFileCarriesTheStatusOfItsAnswer) {
  auto inode = found("flat", "a/b");
  ASSERT_TRUE(inode.has_value());
  const YorvObject stored = backend_->object("flat", "a/b");
  EXPECT_EQ(*inode, (YorvInode{"flat", "a/b", 5, stored.etag, stored.crc64, true, std::nullopt}));
  EXPECT_EQ(backend_->calls().size(), 1u);  // one request, whatever the answer
}

TEST_F(LookupTest, FoldersOnFlatAndHierarchicalBuckets) {
  struct Case {
    std::string bucket, key;
  };
  for (const Case& c : {Case{"flat", "d/e"}, Case{"flat", "d"}, Case{"flat", "m/"},
                        Case{"tree", "p/q"}, Case{"tree", "p/q/"}, Case{"tree", "p"}}) {
    SCOPED_TRACE(c.bucket + "/" + c.key);
    auto inode = found(c.bucket, c.key);
    ASSERT_TRUE(inode.has_value());
    // The inode names the key asked for, never the one that answered.
    EXPECT_EQ(*inode, (YorvInode{c.bucket, c.key, 0, "", 0, false, std::nullopt}));
  }
}

TEST_F(LookupTest, NothingOnlyForAMissingKeyAskedToBeNothing) {
  EXPECT_EQ(found("flat", "nothing"), std::nullopt);
  EXPECT_EQ(found("tree", "p/nothing"), std::nullopt);
  // Nothing lives below a file's name.
  EXPECT_EQ(found("flat", "a/b/"), std::nullopt);
  EXPECT_EQ(found("flat", "a/b/c"), std::nullopt);

  auto kept = client_->lookup("flat", "nothing", false);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().server()->status_code, 404);
  // A missing bucket is an error whatever the caller asked.
  auto bucket = client_->lookup("no-bucket", "k", true);
  ASSERT_FALSE(bucket.has_value());
  EXPECT_EQ(bucket.error().server()->ec, "0006-00000001");
}

// The service answers a key that no object has with the first key that
// begins with it. A sibling without a "/" that sorts before the folder's
// "/" ("e-1" before "e/x") shows no folder: the folder's own name decides,
// and a name that is neither a file nor a folder is nothing.
TEST_F(LookupTest, ASiblingWithoutASlashNeitherHidesAFolderNorPassesForAFile) {
  for (const char* key : {"e-1", "e/x", "g.csv"}) backend_->put("flat", key, 3);
  auto folder = found("flat", "e");
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(*folder, (YorvInode{"flat", "e", 0, "", 0, false, std::nullopt}));
  EXPECT_EQ(found("flat", "g"), std::nullopt);
  auto kept = client_->lookup("flat", "g", false);
  ASSERT_FALSE(kept.has_value());
  EXPECT_EQ(kept.error().server()->status_code, 404);
  // An answer for the asked key itself needs nothing more.
  backend_->clear_calls();
  ASSERT_TRUE(found("flat", "e-1").has_value());
  EXPECT_EQ(backend_->calls().size(), 1u);
}

TEST_F(LookupTest, OtherFailuresComeBackUnchanged) {
  backend_->fail("get_file_status", scripted_server_error(403, "AccessDenied"));
  auto denied = client_->lookup("flat", "a/b", true);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error().server()->status_code, 403);
  backend_->fail("get_file_status", common::new_yorv_error("connection reset"));
  auto broken = client_->lookup("flat", "a/b", true);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().message(), "connection reset");
}

}  // namespace
}  // namespace yorvnativeclient_core::testing

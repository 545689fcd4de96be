// A file's metadata from the answer's headers, and the download stream's
// CRC-64 check.
#include "drell_sdk/types/get_file.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "drell_sdk/client/response_check.h"
#include "platform/codec/crc.h"
#include "support/drell_test_support.h"

namespace drell_sdk::types {
namespace {

using Headers = std::vector<platform::http::Header>;

// Builds the answer the way the client does, through build_response_info with a fixed status of
// 200, so that header names pass through the same handling. `head` tells the reader which request
// was answered, and with it whether "x-drell-is-folder" counts.
FileMetadata metadata(const Headers& headers, bool head) {
  return read_file_metadata(client::build_response_info(200, headers), head);
}

TEST(FileMetadata, NumbersTextsFlagsAndUserMetadata) {
  // The size has two candidates here: the file's own header wins, so "+100" gives 100 and not the
  // 10 of Content-Length. The mixed case of the names makes no difference. The checksum is 2^64 -
  // 1, the largest unsigned 64-bit value, and a creation time below zero is kept.
  const FileMetadata full = metadata({{"X-Drell-File-Size", "+100"},
                                      {"Content-Length", "10"},
                                      {"Content-Type", "text/plain"},
                                      {"x-drell-file-etag", "e1"},
                                      {"x-drell-file-hash-crc64-ecma", "18446744073709551615"},
                                      {"x-drell-file-created-at", "-5"},
                                      {"x-drell-file-updated-at", "999"},
                                      {"x-drell-file-type", "File"},
                                      {"x-drell-file-storage-class", "IA"},
                                      {"x-drell-meta-color", "red"},
                                      {"x-drell-meta-", "empty key"},
                                      {"x-drell-meta-bad", "x\x01y"}},
                                     false);
  EXPECT_EQ(full.size, 100);
  EXPECT_EQ(full.content_type, "text/plain");
  EXPECT_EQ(full.etag, "e1");
  EXPECT_EQ(full.hash_crc64ecma, 18446744073709551615ull);
  EXPECT_EQ(full.created_at, -5);
  EXPECT_EQ(full.updated_at, 999);
  EXPECT_EQ(full.file_type, "File");
  EXPECT_EQ(full.storage_class, "IA");
  // Of the three user headers two remain: the bare prefix gives an empty key, and the value
  // holding the control byte 0x01 is dropped without failing the rest.
  EXPECT_EQ(full.meta, (StringMap{{"color", "red"}, {"", "empty key"}}));

  struct SizeCase {
    Headers headers;
    std::int64_t size;
  };
  // Content-Length is used only when the file's own size header is absent. A size header that is
  // present but unreadable gives 0 and not the 10 beside it, and 99999999999999999999, too large
  // for 64 bits, also gives 0 and is not clamped.
  for (const SizeCase& c :
       std::vector<SizeCase>{{{{"content-length", "10"}}, 10},
                             {{{"x-drell-file-size", "abc"}, {"content-length", "10"}}, 0},
                             {{{"x-drell-file-size", "-7"}}, -7},
                             {{{"x-drell-file-size", "99999999999999999999"}}, 0},
                             {{}, 0}}) {
    EXPECT_EQ(metadata(c.headers, false).size, c.size);
  }
  // The checksum is unsigned: "-1" becomes 0 and does not wrap to 2^64 - 1. A download takes 0 as
  // no checksum announced.
  EXPECT_EQ(metadata({{"x-drell-file-hash-crc64-ecma", "-1"}}, false).hash_crc64ecma, 0u);

  // Folders: exactly "true"; "x-drell-is-folder" counts on a head only.
  EXPECT_FALSE(metadata({{"x-drell-file-is-folder", "True"}}, true).is_folder);
  // A "false" in one header does not overrule a "true" in the other.
  EXPECT_TRUE(metadata({{"x-drell-is-folder", "false"}, {"x-drell-file-is-folder", "true"}}, true)
                  .is_folder);
  EXPECT_TRUE(metadata({{"x-drell-is-folder", "true"}}, true).is_folder);
  EXPECT_FALSE(metadata({{"x-drell-is-folder", "true"}}, false).is_folder);
}

// Goes on after an error, so the list also shows what the output gives next: one error followed by
// an end is what the tests expect. The limit of 10 pulls ends the loop even if errors kept coming.
asio::awaitable<std::vector<std::string>> drain(GetFileOutput& output) {
  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) {
    auto item = co_await output.next();
    if (!item) {
      items.push_back("error: " + item.error().message);
      continue;
    }
    if (!*item) break;
    items.emplace_back((*item)->view());
  }
  co_return items;
}

TEST(GetFileOutput, ChecksTheCrc64OfAWholeDownloadAtItsEnd) {
  const std::uint64_t right = platform::crc64(0, std::string_view("hello world"));
  struct Case {
    const char* name;
    std::uint64_t announced;
    std::optional<std::string> content_range;
    bool check;
    std::vector<std::string> expected;
  };
  // The wrong checksum is right + 1. On a mismatch both chunks have already been handed out, so
  // the error comes where the end would be, and a caller must read to the end to learn of it.
  // "bytes 0-10/20" is 11 of 20 bytes, which the checksum of the whole file cannot describe, so a
  // ranged answer is not compared.
  const std::vector<Case> cases = {
      {"matching", right, std::nullopt, true, {"hello ", "world"}},
      {"mismatch",
       right + 1,
       std::nullopt,
       true,
       {"hello ", "world",
        "error: CRC64 checksum mismatch: expected " + std::to_string(right + 1) + ", got " +
            std::to_string(right)}},
      {"none announced", 0, std::nullopt, true, {"hello ", "world"}},
      {"ranged answer", right + 1, "bytes 0-10/20", true, {"hello ", "world"}},
      {"check off", right + 1, std::nullopt, false, {"hello ", "world"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileMetadata meta;
    meta.hash_crc64ecma = c.announced;
    GetFileOutput output(
        {}, meta, c.content_range, c.check,
        std::make_shared<testing::ChunkSource>(std::vector<std::string>{"hello ", "world"}));
    EXPECT_EQ(testing::run(drain(output)), c.expected);
  }
  FileMetadata meta;
  // A failure of the source is passed on with its own message, and no checksum error is added
  // after it.
  GetFileOutput broken(
      {}, meta, std::nullopt, true,
      std::make_shared<testing::ChunkSource>(std::vector<std::string>{"a", "ERROR"}));
  EXPECT_EQ(testing::run(drain(broken)), (std::vector<std::string>{"a", "error: Recv failure"}));
}

}  // namespace
}  // namespace drell_sdk::types

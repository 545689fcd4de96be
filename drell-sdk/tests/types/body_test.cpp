// Upload bodies: their lengths, the HTTP body of each attempt (cut at the
// content length, read from a file in chunks of 65536 bytes), the CRC-64
// cell, and a stream that delivers more than it declared or fails where it
// should end.
#include "drell_sdk/types/body.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/codec/crc.h"
#include "platform/text/ids.h"
#include "support/drell_test_support.h"

namespace drell_sdk::types {
namespace body_test {  // named: its types go into runtime tasks

using testing::run;

struct Drained {
  std::vector<std::size_t> chunks;
  std::string bytes;
  std::optional<std::uint64_t> length;  // the HTTP body's declared length
  std::string error;
};

asio::awaitable<Drained> drain(platform::http::Body body) {
  Drained out;
  if (auto* bytes = std::get_if<platform::Bytes>(&body.content)) {
    out.chunks.push_back(bytes->size());
    out.bytes = std::string(bytes->view());
    out.length = bytes->size();
    co_return out;
  }
  auto* stream = std::get_if<platform::http::StreamBody>(&body.content);
  if (stream == nullptr) co_return out;
  out.length = stream->length;
  for (;;) {
    auto item = co_await stream->source->next();
    if (!item) {
      out.error = item.error().message;
      break;
    }
    if (!*item) break;
    out.chunks.push_back((*item)->size());
    out.bytes.append((*item)->view());
  }
  co_return out;
}

Drained attempt(const Body& body, std::optional<std::uint64_t> limit, Crc64Cell cell = nullptr,
                bool async_file_io = true) {
  auto http = run(body.to_http_body(limit, nullptr, cell, async_file_io));
  if (!http) return Drained{{}, {}, {}, "open: " + http.error().message};
  return run(drain(std::move(*http)));
}

platform::Bytes bytes(std::string_view text) {
  return platform::Bytes::copy_from(text);
}

class BodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("drell-body-" + platform::uuid_v4());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, std::size_t size) {
    const std::string path = (dir_ / name).string();
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i % 251);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(BodyTest, LengthsOfEachKind) {
  EXPECT_EQ(run(Body::bytes(bytes("0123456789")).content_length()), 10u);
  EXPECT_EQ(run(Body::chunks({bytes("ab"), bytes("cde")}).content_length()), 5u);
  EXPECT_EQ(run(Body::chunks({}).content_length()), 0u);
  EXPECT_EQ(run(Body::file(file("f", 1234)).content_length()), 1234u);
  EXPECT_EQ(run(Body::file((dir_ / "missing").string()).content_length()), std::nullopt);
  // A device has no size to announce: never sent as an empty body.
  EXPECT_EQ(run(Body::file("/dev/zero").content_length()), std::nullopt);
  EXPECT_EQ(run(Body::stream(std::make_shared<testing::ChunkSource>(std::vector<std::string>{"x"}))
                    .content_length()),
            std::nullopt);
}

TEST_F(BodyTest, MemoryBodiesAreCutAtTheLengthWithoutCopies) {
  const Body ten = Body::bytes(bytes("0123456789"));
  const Drained cut = attempt(ten, 4);
  EXPECT_EQ(cut.bytes, "0123");
  EXPECT_EQ(cut.length, 4u);
  EXPECT_EQ(attempt(ten, std::nullopt).bytes, "0123456789");
  const Body chunks = Body::chunks({bytes("abc"), bytes("def"), bytes("ghi")});
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(7);
  const Drained five = attempt(chunks, 5, cell);
  EXPECT_EQ(five.chunks, (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(five.bytes, "abcde");
  EXPECT_EQ(cell->load(), platform::crc64(0, std::string_view("abcde")));
  EXPECT_TRUE(attempt(chunks, 0).chunks.empty());
  EXPECT_TRUE(attempt(Body::chunks({}), std::nullopt).bytes.empty());
  // The body is rebuilt for a second attempt: the same bytes from the start.
  cell->store(0);
  EXPECT_EQ(attempt(chunks, 5, cell).bytes, "abcde");
  EXPECT_EQ(cell->load(), platform::crc64(0, std::string_view("abcde")));
}

TEST_F(BodyTest, FilesAreReadFromTheirStartInChunksOf65536) {
  const std::string path = file("big", 100000);
  const Body body = Body::file(path);
  const Drained limited = attempt(body, 70000, nullptr, /*async_file_io=*/false);
  EXPECT_EQ(limited.chunks, (std::vector<std::size_t>{65536, 4464}));
  EXPECT_EQ(limited.length, 70000u);
  EXPECT_EQ(attempt(body, std::nullopt, nullptr, false).chunks,
            (std::vector<std::size_t>{65536, 34464}));
  auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  const Drained async = attempt(body, std::nullopt, cell, true);
  EXPECT_EQ(async.bytes.size(), 100000u);
  for (std::size_t chunk : async.chunks) EXPECT_LE(chunk, 65536u);
  EXPECT_EQ(cell->load(), platform::crc64(0, async.bytes));
  EXPECT_EQ(attempt(body, 5).bytes, std::string("\0\1\2\3\4", 5));
  EXPECT_TRUE(attempt(Body::file(file("empty", 0)), std::nullopt).chunks.empty());
  EXPECT_EQ(attempt(Body::file((dir_ / "missing").string()), std::nullopt).error,
            "open: No such file or directory");
}

// Three chunks, then an error at every pull; gives up with an end after
// 1000 pulls, so that a reader that skips its errors ends instead of
// spinning for ever.
class FailingForever final : public platform::http::BodySource {
 public:
  asio::awaitable<platform::Result<std::optional<platform::Bytes>>> next() override {
    static constexpr std::string_view kChunks[] = {"aaaa", "bbbb", "cccc"};
    ++pulls_;
    if (pulls_ <= 3) co_return std::optional<platform::Bytes>(bytes(kChunks[pulls_ - 1]));
    if (pulls_ > 1000) {
      gave_up = true;
      co_return std::optional<platform::Bytes>();
    }
    co_return platform::make_error(platform::Errc::http, "Recv failure", 56);
  }
  bool gave_up = false;

 private:
  int pulls_ = 0;
};

TEST_F(BodyTest, AStreamIsSentOnceAndNeverCutShortOfWhatItHolds) {
  const auto chunks = [](std::vector<std::string> list) {
    return std::make_shared<testing::ChunkSource>(std::move(list));
  };
  const std::vector<std::string> three = {"aaaa", "bbbb", "cccc"};
  const auto forever = std::make_shared<FailingForever>();
  struct Case {
    std::optional<std::uint64_t> limit;
    std::shared_ptr<platform::http::BodySource> source;
    std::string bytes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, chunks(three), "aaaabbbbcccc", ""},
      {12, chunks(three), "aaaabbbbcccc", ""},
      // More than declared: the upload fails instead of losing the rest.
      {6, chunks(three), "aaaa", "stream body longer than its declared length 6"},
      {8, chunks(three), "aaaa", "stream body longer than its declared length 8"},
      {0, chunks(three), "", "stream body longer than its declared length 0"},
      // Less than declared: the transport fails the request it announced.
      {20, chunks(three), "aaaabbbbcccc", ""},
      // A source that fails where it should end (a download whose checksum
      // did not match) fails the upload before its last bytes go out.
      {12, chunks({"aaaa", "bbbb", "cccc", "ERROR"}), "aaaabbbb", "Recv failure"},
      {12, forever, "aaaabbbb", "Recv failure"},
  };
  for (const Case& c : cases) {
    Body body = Body::stream(c.source);
    EXPECT_FALSE(run(body.to_http_body(c.limit, nullptr, nullptr, true)));  // never replayed
    auto http = run(std::move(body).into_http_body(c.limit, nullptr, nullptr, true));
    ASSERT_TRUE(http);
    const Drained drained = run(drain(std::move(*http)));
    EXPECT_EQ(drained.bytes, c.bytes) << (c.limit ? *c.limit : 99);
    EXPECT_EQ(drained.error, c.error);
    EXPECT_EQ(drained.length, c.limit);
  }
  EXPECT_FALSE(forever->gave_up);  // its error was seen, not pulled past
}

}  // namespace body_test
}  // namespace drell_sdk::types

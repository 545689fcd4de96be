/*
 * Exercises reading a file from disk as a stream of chunks, mostly in both the blocking and the
 * non-blocking mode. The tests write a temporary file, open a reader on its path and drain it
 * through read_all, which gathers chunk sizes, bytes and the error that ended the stream, if one
 * did. Some rewrite the file between opening and draining, to pin down which length each mode
 * holds to.
 */
#include "qorvel_yorv_sdk/body/file_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/sdk_test_support.h"

namespace qorvel_yorv_sdk {
namespace {

using testing::run;

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp overwrites the six X's in place, so this must be a writable array and not a pointer
    // to a literal.
    char name[] = "/tmp/qorvel_file_reader_XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    // Must be set before write(), which opens path_.
    path_ = name;
    write(content);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  // Truncates the same file rather than replacing it, so a reader that already has it open sees
  // the new content. The temporary stream is destroyed at the end of the statement, which flushes
  // and closes it before the call returns.
  void write(const std::string& content) const {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Read {
  std::vector<std::size_t> chunks;
  std::string bytes;
  std::optional<std::string> error;
};

// Ends on the first error or on an empty optional, the end mark. Bytes received before an error
// stay in the result.
asio::awaitable<Read> read_all(FileReader& reader) {
  Read out;
  for (;;) {
    ChunkResult item = co_await reader.next();
    if (!item) {
      out.error = item.error().message;
      co_return out;
    }
    if (!*item) co_return out;
    out.chunks.push_back((*item)->size());
    out.bytes.append((*item)->view());
  }
}

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  // 8192 is not a multiple of 251, so chunks start at different values (the second at 8192 % 251 =
  // 160) and a repeated or swapped chunk changes the bytes.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(i % 251);
  return text;
}

TEST(FileReaderTest, ChunksOfAtMost8192BytesInBothModes) {
  const TempFile file(pattern(20000));
  for (bool blocking : {true, false}) {
    auto reader = run(FileReader::open(file.path(), blocking));
    ASSERT_TRUE(reader) << reader.error().to_string();
    EXPECT_EQ((*reader)->length(), 20000u);
    const Read read = run(read_all(**reader));
    // Two full chunks make 16384 bytes, which leaves 20000 - 16384 = 3616 for the last.
    EXPECT_EQ(read.chunks, (std::vector<std::size_t>{8192, 8192, 3616})) << blocking;
    EXPECT_EQ(read.bytes, pattern(20000));
  }
}

TEST(FileReaderTest, Offsets) {
  const TempFile file(pattern(100));
  auto from_40 = run(FileReader::open_at(file.path(), 40, true));
  ASSERT_TRUE(from_40);
  // The length counts what is left after the offset: 100 - 40 = 60.
  EXPECT_EQ((*from_40)->length(), 60u);
  EXPECT_EQ(run(read_all(**from_40)).bytes, pattern(100).substr(40));

  // An offset equal to the size is still valid and gives an empty stream; 101 is the first one
  // refused.
  auto at_end = run(FileReader::open_at(file.path(), 100, false));
  ASSERT_TRUE(at_end);
  EXPECT_EQ(run(read_all(**at_end)).bytes, "");

  struct Case {
    std::int64_t offset;
    std::string_view error;
  };
  for (const Case& c : {Case{101, "offset exceeds file size"}, Case{-1, "invalid offset for file stream"}}) {
    auto refused = run(FileReader::open_at(file.path(), c.offset, true));
    ASSERT_FALSE(refused) << c.offset;
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

TEST(FileReaderTest, MissingAndEmptyFiles) {
  auto missing = run(FileReader::open("/tmp/qorvel-no-such-file", true));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open file error");
  ASSERT_NE(missing.error().cause(), nullptr);
  EXPECT_EQ(missing.error().cause()->kind, GenericErrorKind::IoError);
  EXPECT_EQ(missing.error().cause()->text, "No such file or directory");

  // The system would stop at the NUL and open the file named before it.
  const TempFile named("other bytes");
  // The explicit count of 6 keeps the NUL and the five characters after it. Without it the string
  // would end at the NUL and nothing would be appended.
  auto cut = run(FileReader::open(named.path() + std::string("\0.tail", 6), true));
  ASSERT_FALSE(cut) << "opened the file named before the NUL";
  EXPECT_EQ(cut.error().message(), "open file error");
  ASSERT_NE(cut.error().cause(), nullptr);
  EXPECT_EQ(cut.error().cause()->text, "Invalid argument");

  const TempFile empty("");
  for (bool blocking : {true, false}) {
    auto reader = run(FileReader::open(empty.path(), blocking));
    ASSERT_TRUE(reader);
    const Read read = run(read_all(**reader));
    // An empty file gives the end mark on the first call, not a chunk of size 0.
    EXPECT_TRUE(read.chunks.empty());
    EXPECT_EQ(read.error, std::nullopt);
  }
}

TEST(FileReaderTest, FileChangedAfterOpening) {
  for (bool blocking : {true, false}) {
    const TempFile shrunk(pattern(20000));
    auto reader = run(FileReader::open(shrunk.path(), blocking));
    ASSERT_TRUE(reader);
    shrunk.write(pattern(100));
    // The expected figure is the size at opening, the actual one the bytes that could still be
    // read.
    EXPECT_EQ(run(read_all(**reader)).error, "premature end, expected 20000, actual 100") << blocking;
  }
  // A file that grew: the bounded mode stops at the size it had, the
  // streaming one reads to the new end.
  for (bool blocking : {true, false}) {
    const TempFile grown(pattern(100));
    auto reader = run(FileReader::open(grown.path(), blocking));
    ASSERT_TRUE(reader);
    grown.write(pattern(300));
    EXPECT_EQ(run(read_all(**reader)).bytes.size(), blocking ? 100u : 300u) << blocking;
  }
}

}  // namespace
}  // namespace qorvel_yorv_sdk

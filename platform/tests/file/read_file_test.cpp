// Files read on the blocking pool: the two ways of reading, seeking, the
// size, failures with the system's text, and a read that outlives its file
// handle.
#include "platform/file/read_file.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/text/ids.h"
#include "support/sync_test_support.h"

namespace platform {
namespace {

using testing::run;

// Fixture that gives each test its own directory under the system's temporary one, named with a
// fresh uuid so that concurrent runs do not meet, and removes it with its contents afterwards. The
// file operations run on the fixture's runtime through run(), which hands back the coroutine's
// result.
class ReadFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("read-file-" + uuid_v4());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned to a reader.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::shared_ptr<Runtime> runtime_ = testing::test_runtime(2);
  std::filesystem::path dir_;
};

// Byte i holds i % 251. As 251 is prime, the pattern does not line up with power-of-two chunks:
// offset 65536 holds 25, not 0, so a repeated or skipped chunk shows in the comparison.
std::string content(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i % 251);
  return out;
}

TEST_F(ReadFileTest, ReadsWholeChunksOrWhatOneReadGivesAndEmptyAtTheEnd) {
  const std::string data = content(100000);
  const std::string path = write("f", data);
  for (const bool full : {true, false}) {
    SCOPED_TRACE(full ? "read_full" : "read_some");
    std::string read =
        run(*runtime_, [](std::string p, bool whole) -> asio::awaitable<std::string> {
          auto file = co_await ReadFile::open(std::move(p));
          // EXPECT rather than ASSERT inside these coroutines: ASSERT expands to a plain return,
          // which a coroutine may not contain.
          EXPECT_TRUE(file);
          EXPECT_EQ(file->size(), 100000u);
          std::string out;
          for (;;) {
            Result<Bytes> chunk;
            if (whole) {
              chunk = co_await file->read_full(65536);
            } else {
              chunk = co_await file->read_some(65536);
            }
            EXPECT_TRUE(chunk);
            // An empty chunk marks the end of the file; a failed read also stops here, so the loop
            // cannot spin on an error.
            if (!chunk || chunk->empty()) break;
            EXPECT_LE(chunk->size(), 65536u);
            // Only read_full must fill its chunk: 65536 bytes first, then the remaining 34464.
            // read_some may give fewer at any time, so it has just the upper bound.
            if (whole && out.empty()) {
              EXPECT_EQ(chunk->size(), 65536u);
            }
            out.append(chunk->view());
          }
          co_return out;
        }(path, full));
    EXPECT_EQ(read, data);
  }
}

TEST_F(ReadFileTest, SeeksAndReportsSystemFailures) {
  const std::string path = write("f", content(1000));
  auto tail = run(*runtime_, [](std::string p) -> asio::awaitable<Result<Bytes>> {
    auto file = co_await ReadFile::open(std::move(p));
    if (!file) co_return std::unexpected(file.error());
    auto seeked = co_await file->seek(990);
    if (!seeked) co_return std::unexpected(seeked.error());
    // Ten bytes remain after offset 990, so asking for 100 gives a short chunk, not an error.
    co_return co_await file->read_full(100);
  }(path));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->view(), content(1000).substr(990));

  auto missing = run(*runtime_, ReadFile::open((dir_ / "missing").string()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, Errc::io);
  EXPECT_EQ(missing.error().native_code, ENOENT);
  EXPECT_EQ(missing.error().message, "No such file or directory");
  auto size = run(*runtime_, file_size((dir_ / "missing").string()));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().native_code, ENOENT);
  EXPECT_EQ(run(*runtime_, file_size(path)), 1000u);

  // A folder opens but cannot be read.
  auto folder = run(*runtime_, [](std::string p) -> asio::awaitable<Result<Bytes>> {
    auto file = co_await ReadFile::open(std::move(p));
    if (!file) co_return std::unexpected(file.error());
    co_return co_await file->read_some(10);
  }(dir_.string()));
  ASSERT_FALSE(folder);
  // Opening a directory for reading does not give EISDIR, so this code shows that the read failed,
  // not the open.
  EXPECT_EQ(folder.error().native_code, EISDIR);
}

TEST_F(ReadFileTest, ANameWithANulIsRefusedNotCutAtIt) {
  const std::string path = write("f", content(1000));
  // The explicit length 3 keeps the NUL; as a C string the literal would add nothing. The part
  // before the NUL names an existing file, so a cut name would open and report 1000 bytes.
  const std::string cut = path + std::string("\0.x", 3);
  auto opened = run(*runtime_, ReadFile::open(cut));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code, Errc::io);
  EXPECT_EQ(opened.error().native_code, EINVAL);
  auto size = run(*runtime_, file_size(cut));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().native_code, EINVAL);
}

// A pipe or a device reports a size of 0 whatever it holds: taken as its
// length, an upload from it would store nothing and report success.
TEST_F(ReadFileTest, AFileThatIsNotRegularHasNoSize) {
  const std::string device = "/dev/zero";
  auto bytes = run(*runtime_, [](std::string p) -> asio::awaitable<Result<Bytes>> {
    auto file = co_await ReadFile::open(std::move(p));
    if (!file) co_return std::unexpected(file.error());
    // No size is distinct from a size of 0, which would mean an empty file.
    EXPECT_EQ(file->size(), std::nullopt);
    co_return co_await file->read_full(4096);
  }(device));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 4096u);
  auto size = run(*runtime_, file_size(device));
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().native_code, EINVAL);
}

TEST_F(ReadFileTest, AClosedHandleRefusesAndAReadKeepsItsDescriptor) {
  const std::string path = write("f", content(10));
  auto result = run(*runtime_, [](std::string p) -> asio::awaitable<bool> {
    auto file = co_await ReadFile::open(std::move(p));
    if (!file) co_return false;
    ReadFile copy = *file;  // shares the descriptor
    file->close();
    auto refused = co_await file->read_some(10);
    // Read after the close, to show that the copy still holds the descriptor. All 10 bytes arrive,
    // so the refused read consumed none.
    auto read = co_await copy.read_some(10);
    co_return !refused && refused.error().code == Errc::invalid_argument && read &&
        read->size() == 10;
  }(path));
  EXPECT_TRUE(result);
}

}  // namespace
}  // namespace platform

/*
 * Runs the file reader against real files in a temporary directory, opening each one in blocking
 * and in stream mode. A test writes a file, opens it through the fixture, drains the reader and
 * compares the bytes, the chunk sizes and the final error. The modes are expected to agree on
 * content, chunking and opening errors. They differ once a file changes size after it was opened:
 * in what follows a premature end, and in whether added bytes are read.
 */
#include "yorv_sdk/body/file_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "body/test_support.h"

namespace yorv_sdk {
namespace {

using namespace yorv_sdk::body_testing;

// Byte i of a test file is i % 251, so any misplaced range shows.
class FileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in the buffer itself, so the template must be a writable string
    // and dir_ is set only after the call.
    std::string templ = (std::filesystem::temp_directory_path() / "file-reader-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(std::string_view name, const std::string& content) {
    const std::filesystem::path path = dir_ / name;
    // The stream is a temporary, closed at the end of this statement, so the content is in the
    // file before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  // No offset and offset 0 go through different factory functions, which is why the tests list
  // them as separate cases.
  static Result<OpenedFileReader> open(const std::string& path, std::optional<std::int64_t> offset,
                                       bool blocking) {
    if (offset) return run(FileReader::new_with_offset_and_mode(path, *offset, blocking));
    return run(FileReader::new_with_mode(path, blocking));
  }

  std::filesystem::path dir_;
};

// Joined content cannot show where the chunks were cut, so the sizes are compared on their own.
std::vector<std::size_t> sizes_of(const Drained& out) {
  std::vector<std::size_t> sizes;
  for (const auto& chunk : out.chunks) sizes.push_back(chunk.size());
  return sizes;
}

const char* mode_name(bool blocking) {
  return blocking ? "blocking" : "stream";
}

TEST_F(FileReaderTest, ReadsFromTheOffsetToTheEnd) {
  const std::string path = write_file("data", pattern_at(0, 150000));
  struct Case {
    std::string_view name;
    std::optional<std::int64_t> offset;
    std::vector<std::size_t> chunk_sizes;
  };
  // Chunks hold up to 65536 bytes: 150000 = 65536 + 65536 + 18928. They are counted from the
  // offset, not from the start of the file, so offset 100000 gives one chunk of 50000 rather than
  // a cut at byte 131072.
  const Case cases[] = {
      {"whole file", std::nullopt, {65536, 65536, 18928}},
      {"offset 0", 0, {65536, 65536, 18928}},
      {"offset inside the last chunk's range", 100000, {50000}},
      {"offset at the end leaves nothing", 150000, {}},
  };
  for (bool blocking : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(blocking)) + ": " + std::string(c.name));
      Result<OpenedFileReader> opened = open(path, c.offset, blocking);
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      // file_size is that of the whole file whatever the offset, while length() is what is left to
      // read: offset 100000 gives 150000 and 50000.
      EXPECT_EQ(opened->file_size, std::optional<std::uint64_t>(150000));
      const std::size_t start = c.offset ? static_cast<std::size_t>(*c.offset) : 0;
      EXPECT_EQ(opened->reader->length(), std::optional<std::uint64_t>(150000 - start));
      Drained out = drain(*opened->reader);
      ASSERT_FALSE(out.error.has_value()) << out.error->message;
      // Comparing inside EXPECT_TRUE keeps a failure from printing up to 150000 bytes.
      EXPECT_TRUE(out.joined() == pattern_at(start, 150000 - start));
      // Plain files fill every read, so both ways cut the same chunks.
      EXPECT_EQ(sizes_of(out), c.chunk_sizes);
      // The end repeats.
      EXPECT_TRUE(drain(*opened->reader).chunks.empty());
    }
  }
}

TEST_F(FileReaderTest, EmptyFileEndsAtOnce) {
  const std::string path = write_file("empty", "");
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(mode_name(blocking));
    Result<OpenedFileReader> opened = open(path, std::nullopt, blocking);
    ASSERT_TRUE(opened.has_value());
    // An empty file has a known size of 0, which is not the same as no size.
    EXPECT_EQ(opened->file_size, std::optional<std::uint64_t>(0));
    Drained out = drain(*opened->reader);
    EXPECT_TRUE(out.chunks.empty());
    EXPECT_FALSE(out.error.has_value());
  }
}

TEST_F(FileReaderTest, OpeningFailures) {
  const std::string path = write_file("data", pattern_at(0, 150));
  struct Case {
    std::string_view name;
    std::string path;
    std::optional<std::int64_t> offset;
    std::string message;
    std::optional<GenericError> cause;
  };
  // The file has 150 bytes. Offset 150 would open and leave nothing to read, so 151 is the first
  // offset refused for size.
  const Case cases[] = {
      {"missing file", (dir_ / "missing").string(), std::nullopt, "open file error",
       GenericError::io(std::strerror(ENOENT))},
      // The file is opened first: a bad offset on a missing file is still
      // an opening error.
      {"missing file with a bad offset", (dir_ / "missing").string(), -1, "open file error",
       GenericError::io(std::strerror(ENOENT))},
      {"negative offset", path, -1, "invalid offset for file stream", std::nullopt},
      {"offset one past the end", path, 151, "offset exceeds file size", std::nullopt},
  };
  for (bool blocking : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode_name(blocking)) + ": " + std::string(c.name));
      Result<OpenedFileReader> opened = open(c.path, c.offset, blocking);
      ASSERT_FALSE(opened.has_value());
      ASSERT_TRUE(opened.error().is_client_error());
      EXPECT_EQ(opened.error().message(), c.message);
      // No request exists yet when a file fails to open, so the error has no URL.
      EXPECT_EQ(opened.error().request_url(), "");
      if (c.cause) {
        ASSERT_NE(opened.error().source(), nullptr);
        EXPECT_EQ(*opened.error().source(), *c.cause);
      } else {
        // The offset errors come from the reader's own checks, not from a system call, and so
        // carry no cause.
        EXPECT_EQ(opened.error().source(), nullptr);
      }
    }
  }
}

TEST_F(FileReaderTest, FileShortenedAfterOpeningFailsAfterWhatWasThere) {
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(mode_name(blocking));
    // Written anew in each round, because the round before left the file at 70000 bytes.
    const std::string path = write_file("shrinking", pattern_at(0, 150000));
    Result<OpenedFileReader> opened = open(path, std::nullopt, blocking);
    ASSERT_TRUE(opened.has_value());
    // The reader already holds the file open and has taken 150000 as the expected length, so the
    // cut shows up only while reading.
    ASSERT_EQ(::truncate(path.c_str(), 70000), 0);
    Drained out = drain(*opened->reader);
    EXPECT_TRUE(out.joined() == pattern_at(0, 70000));
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->code, platform::Errc::io);
    EXPECT_EQ(out.error->message, "premature end, expected 150000, actual 70000");
    // The blocking reader is done after it; the stream reader repeats it.
    Drained again = drain(*opened->reader);
    EXPECT_TRUE(again.chunks.empty());
    EXPECT_EQ(again.error.has_value(), !blocking);
  }
}

TEST_F(FileReaderTest, GrownFileIsReadToItsEndOnlyByTheStreamReader) {
  // The blocking reader never reads past the bytes the file had when it
  // was opened; the stream reader reads to the end of the file.
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(mode_name(blocking));
    // Rewriting drops the 50 bytes the previous round added, so both modes open a file of 100
    // bytes.
    const std::string path = write_file("growing", pattern_at(0, 100));
    Result<OpenedFileReader> opened = open(path, 10, blocking);
    ASSERT_TRUE(opened.has_value());
    std::ofstream(path, std::ios::binary | std::ios::app) << pattern_at(100, 50);
    Drained out = drain(*opened->reader);
    ASSERT_FALSE(out.error.has_value()) << out.error->message;
    // The blocking reader stops at the size seen on opening, 100 - 10 = 90 bytes; the stream
    // reader goes on to the new end, 150 - 10 = 140.
    EXPECT_TRUE(out.joined() == pattern_at(10, blocking ? 90 : 140));
  }
}

TEST_F(FileReaderTest, ReadErrorCarriesTheSystemsText) {
  // A directory opens for reading, but reading it fails.
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(mode_name(blocking));
    Result<OpenedFileReader> opened = open(dir_.string(), std::nullopt, blocking);
    ASSERT_TRUE(opened.has_value());
    Drained out = drain(*opened->reader);
    EXPECT_TRUE(out.chunks.empty());
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->code, platform::Errc::io);
    // The system's text is the whole message, with no prefix or path added.
    EXPECT_EQ(out.error->message, std::strerror(EISDIR));
  }
}

}  // namespace
}  // namespace yorv_sdk

/*
 * Tests a log sink that writes to one file per UTC day, named by an optional prefix and the date.
 * The fixture gives each test its own directory and a clock the test sets by hand, starting in the
 * last second of a day. A test opens a sink with that clock, writes through it, moves the time if
 * needed and then reads the files back from disk.
 */
#include "platform/log/daily_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/log_test_support.h"

namespace platform::log {
namespace {

namespace fs = std::filesystem;

using log_testing::kSecond;

// 2024-05-01T23:59:59Z
constexpr std::int64_t kLastSecondOfMay1 = 1714607999 * kSecond;

// Reads in binary mode so that the bytes are compared as written. A file that can't be opened
// gives an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

class DailyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time out of each other's
    // directory. The directory is removed but not created here, so opening a sink has to create
    // it.
    root = fs::temp_directory_path() /
           ("log-daily-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
  }
  void TearDown() override { fs::remove_all(root); }

  DailyFileSink::Clock clock() {
    // The lambda holds its own share of the counter, so the clock stays usable however long a sink
    // keeps it, and a later store to now is seen by every clock handed out.
    return [now = now] { return now->load(); };
  }

  fs::path root;
  std::shared_ptr<std::atomic<std::int64_t>> now =
      std::make_shared<std::atomic<std::int64_t>>(kLastSecondOfMay1);
};

TEST_F(DailyFileTest, CreatesTheDirectoryAndNamesFilesByPrefixAndUtcDate) {
  const fs::path directory = root / "nested" / "logs";
  auto sink = DailyFileSink::open(directory, "app", clock());
  ASSERT_TRUE(sink) << sink.error().message;
  EXPECT_EQ((*sink)->current_path(), directory / "app.2024-05-01");
  ASSERT_TRUE((*sink)->write_all("one\n"));
  ASSERT_TRUE((*sink)->write_all("two\n"));
  EXPECT_EQ(read_file(directory / "app.2024-05-01"), "one\ntwo\n");

  // With an empty prefix the dot goes too, leaving just the date as the name.
  auto bare = DailyFileSink::open(directory, "", clock());
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->current_path(), directory / "2024-05-01");
}

TEST_F(DailyFileTest, FirstWriteOfANewUtcDayStartsThatDaysFile) {
  auto sink = DailyFileSink::open(root, "app", clock());
  ASSERT_TRUE(sink);
  ASSERT_TRUE((*sink)->write_all("last of may 1\n"));
  now->store(kLastSecondOfMay1 + kSecond);                      // midnight UTC
  // Moving the clock alone changes nothing; the sink turns to the new file when it next writes.
  EXPECT_EQ((*sink)->current_path(), root / "app.2024-05-01");  // nothing written yet
  ASSERT_TRUE((*sink)->write_all("first of may 2\n"));
  EXPECT_EQ((*sink)->current_path(), root / "app.2024-05-02");
  EXPECT_EQ(read_file(root / "app.2024-05-01"), "last of may 1\n");
  EXPECT_EQ(read_file(root / "app.2024-05-02"), "first of may 2\n");
}

TEST_F(DailyFileTest, ReopeningTheSameDayAppends) {
  {
    // The inner scope ends the first sink before the second opens the same path, as a restart
    // within one day would. The second must add to the file instead of emptying it.
    auto first = DailyFileSink::open(root, "app", clock());
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->write_all("before restart\n"));
  }
  auto second = DailyFileSink::open(root, "app", clock());
  ASSERT_TRUE(second);
  ASSERT_TRUE((*second)->write_all("after restart\n"));
  EXPECT_EQ(read_file(root / "app.2024-05-01"), "before restart\nafter restart\n");
}

TEST_F(DailyFileTest, ReportsAnUnusableDirectory) {
  fs::create_directories(root);
  // The temporary stream closes at the end of this statement, so the file is there when the sink
  // opens. A directory can't be created below a regular file, which makes the open fail.
  std::ofstream(root / "plain-file") << "x";
  auto sink = DailyFileSink::open(root / "plain-file" / "logs", "app", clock());
  ASSERT_FALSE(sink);
  EXPECT_EQ(sink.error().code, Errc::io);
  EXPECT_NE(sink.error().message.find("plain-file"), std::string::npos) << sink.error().message;
}

}  // namespace
}  // namespace platform::log

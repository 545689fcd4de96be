// The rolling log writer: where each record lands (date and size triggers),
// how building resumes a series, clean-up of old files, and a failed
// reopen. Every test runs in a folder of its own with its own clock.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "platform/log/non_blocking.h"
#include "yorv_sdk/client/rolling_log.h"

namespace yorv_sdk::log {
namespace {

namespace fs = std::filesystem;

// Builds the instant from calendar parts on sys_days, so it counts in UTC and ignores the
// machine's time zone. The noon default keeps a test that names only a day far from both
// midnights.
std::int64_t unix_nanos(int y, unsigned mo, unsigned d, int h = 12, int mi = 0, int s = 0) {
  using namespace std::chrono;
  const auto t = sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
  return duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// Gives each test a fresh folder and a clock that the test moves by storing into now_. A writer
// made from config() reads that same clock, so a store after building takes effect on the writer's
// next look at the time.
class RollingLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "yorv-rolling-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's own buffer, and
    // folder_ may take the name only after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    now_->store(unix_nanos(2025, 3, 1));
  }
  // Writers are locals of the test bodies, so they are destroyed before their folder is removed.
  void TearDown() override { fs::remove_all(folder_); }

  DualRollingConfig config(std::uint64_t max_file_size = 31457280, std::size_t max_files = 0) {
    DualRollingConfig config(folder_, "common");
    config.max_file_size = max_file_size;
    config.max_files = max_files;
    // Captures a copy of the shared pointer rather than the fixture, so the clock stays valid
    // however far the settings are moved.
    config.clock = [now = now_] { return now->load(); };
    return config;
  }

  // Returns null on failure, because a fatal ASSERT cannot be used in a function that returns a
  // value. Callers therefore check for null before the first use.
  std::unique_ptr<DualRollingWriter> build(DualRollingConfig settings) {
    auto writer = DualRollingConfig::build(std::move(settings));
    EXPECT_TRUE(writer.has_value()) << writer.error().message;
    return writer ? std::move(*writer) : nullptr;
  }

  // A file that does not exist reads as an empty string, so comparing with "" does not prove that
  // the file is there; files() does.
  std::string read(const std::string& name) const {
    std::ifstream in(folder_ / name, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Replaces any earlier content. An mtime is in whole seconds since the epoch, and 0 leaves the
  // time the file system gave.
  void touch(const std::string& name, const std::string& content = "", std::int64_t mtime = 0) {
    // The temporary stream closes at the end of this statement; a later flush would overwrite the
    // time set below.
    std::ofstream(folder_ / name, std::ios::binary) << content;
    if (mtime != 0) {
      const timespec times[2] = {{mtime, 0}, {mtime, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (folder_ / name).c_str(), times, 0), 0);
    }
  }

  // Lists the top level only, and folders count as entries too. The set makes comparisons
  // independent of directory order.
  std::set<std::string> files() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  fs::path folder_;
  std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>();
};

TEST_F(RollingLogTest, BuildCreatesTheFolderAndTodaysFirstFile) {
  DualRollingConfig settings = config();
  settings.directory = folder_ / "a" / "b";
  auto writer = build(std::move(settings));
  ASSERT_NE(writer, nullptr);
  EXPECT_TRUE(fs::is_directory(folder_ / "a" / "b"));
  EXPECT_EQ(writer->current_path(), folder_ / "a" / "b" / "common.2025-03-01.0.log");
  ASSERT_TRUE(writer->write_all("line one\n"));
  ASSERT_TRUE(writer->write_all("line two\n"));
  EXPECT_EQ(read("a/b/common.2025-03-01.0.log"), "line one\nline two\n");
  // Two records of 9 bytes each, newline included.
  EXPECT_EQ(writer->current_size(), 18u);
}

TEST_F(RollingLogTest, DefaultsAndNamedSettings) {
  const DualRollingConfig defaults;
  EXPECT_EQ(defaults.directory, fs::path("./logs"));
  EXPECT_EQ(defaults.file_prefix, "app");
  EXPECT_EQ(defaults.max_file_size, 31457280u);
  EXPECT_EQ(defaults.max_files, 0u);
  EXPECT_TRUE(defaults.rotate_daily);
  const DualRollingConfig named("/var/log/x", "audit");
  EXPECT_EQ(named.directory, fs::path("/var/log/x"));
  EXPECT_EQ(named.file_prefix, "audit");
  EXPECT_EQ(named.max_file_size, 31457280u);
}

TEST_F(RollingLogTest, BuildResumesTodaysHighestIndex) {
  struct Case {
    std::set<std::string> existing;
    std::uint32_t index;
  };
  // Indexes compare as numbers, so 10 beats 3 although it sorts first as text. The second case
  // holds only names that must not count: a word, an empty index, another date, another prefix,
  // another extension and a negative number. In the third, a leading plus and leading zeros are
  // accepted, giving 12 against 7.
  const Case cases[] = {
      {{"common.2025-03-01.3.log", "common.2025-03-01.10.log"}, 10},
      {{"common.2025-03-01.abc.log", "common.2025-03-01..log", "common.2025-02-28.20.log",
        "audit.2025-03-01.30.log", "common.2025-03-01.4.txt", "common.2025-03-01.-5.log"},
       0},
      {{"common.2025-03-01.+12.log", "common.2025-03-01.007.log"}, 12},
      // Beyond 32 bits: skipped.
      {{"common.2025-03-01.4294967296.log", "common.2025-03-01.2.log"}, 2},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty folder, or a high index left by one case would decide the
    // next.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    for (const std::string& name : c.existing) touch(name, "12345");
    auto writer = build(config());
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(writer->index(), c.index) << *c.existing.begin();
  }
}

TEST_F(RollingLogTest, BuildAppendsToTheExistingFileAndCountsItsSize) {
  touch("common.2025-03-01.10.log", "0123456789");
  auto writer = build(config(12));
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->current_size(), 10u);
  ASSERT_TRUE(writer->write_all("ab"));  // fills it exactly
  EXPECT_EQ(read("common.2025-03-01.10.log"), "0123456789ab");
  // The limit is inclusive: 10 + 2 = 12 stayed in the file, while 12 + 1 = 13 goes over.
  ASSERT_TRUE(writer->write_all("c"));  // one byte beyond: next index
  EXPECT_EQ(read("common.2025-03-01.11.log"), "c");
}

TEST_F(RollingLogTest, AFullFileIsStillOpenedAndTheFirstRecordMovesOn) {
  touch("common.2025-03-01.0.log", "0123456789");
  auto writer = build(config(10));
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer->index(), 0u);
  // An empty record adds nothing, 10 + 0 is not above 10, so even a full file does not roll.
  ASSERT_TRUE(writer->write_all(""));
  EXPECT_EQ(writer->index(), 0u);
  ASSERT_TRUE(writer->write_all("x"));
  EXPECT_EQ(writer->index(), 1u);
  EXPECT_EQ(read("common.2025-03-01.1.log"), "x");
}

TEST_F(RollingLogTest, SizeTriggerKeepsRecordsWhole) {
  auto writer = build(config(10));
  ASSERT_NE(writer, nullptr);
  // With a limit of 10: 6 + 4 = 10 stays in file 0, 10 + 16 opens file 1, 16 + 2 opens file 2, and
  // 2 + 1 = 3 stays there.
  for (const char* record : {"aaaaaa", "bbbb", "cccccccccccccccc", "dd", "e"}) {
    ASSERT_TRUE(writer->write_all(record));
  }
  // A record longer than the limit gets a file of its own.
  EXPECT_EQ(read("common.2025-03-01.0.log"), "aaaaaabbbb");
  EXPECT_EQ(read("common.2025-03-01.1.log"), "cccccccccccccccc");
  EXPECT_EQ(read("common.2025-03-01.2.log"), "dde");
}

// Even the first record exceeds the limit, 0 + 1 > 0, so the file opened by building stays empty
// and three records leave four files.
TEST_F(RollingLogTest, ZeroSizeLimitGivesEveryRecordItsOwnFile) {
  auto writer = build(config(0));
  ASSERT_NE(writer, nullptr);
  for (const char* record : {"a", "b", "c"}) ASSERT_TRUE(writer->write_all(record));
  EXPECT_EQ(files(), (std::set<std::string>{"common.2025-03-01.0.log", "common.2025-03-01.1.log",
                                            "common.2025-03-01.2.log", "common.2025-03-01.3.log"}));
  EXPECT_EQ(read("common.2025-03-01.0.log"), "");
  EXPECT_EQ(read("common.2025-03-01.3.log"), "c");
}

TEST_F(RollingLogTest, NewUtcDateStartsAtIndexZero) {
  now_->store(unix_nanos(2025, 3, 1, 23, 59, 59));
  auto writer = build(config(4));
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->write_all("abcd"));
  ASSERT_TRUE(writer->write_all("efgh"));
  EXPECT_EQ(writer->index(), 1u);
  now_->store(unix_nanos(2025, 3, 2, 0, 0, 0));
  // The size trigger alone would have gone on to index 2 under the old date; the new date restarts
  // the count.
  ASSERT_TRUE(writer->write_all("i"));
  EXPECT_EQ(writer->current_date(), "2025-03-02");
  EXPECT_EQ(read("common.2025-03-02.0.log"), "i");
  // The date change reopens whatever the size.
  now_->store(unix_nanos(2025, 3, 3, 0, 0, 1));
  // Only 1 + 1 = 2 of 4 bytes would be used, so size cannot be what moves this record.
  ASSERT_TRUE(writer->write_all("j"));
  EXPECT_EQ(read("common.2025-03-03.0.log"), "j");
}

TEST_F(RollingLogTest, WithoutDailyRotationTheBuildDateStays) {
  DualRollingConfig settings = config(3);
  settings.rotate_daily = false;
  auto writer = build(std::move(settings));
  ASSERT_NE(writer, nullptr);
  ASSERT_TRUE(writer->write_all("abc"));
  // Four days later the names still carry 2025-03-01. Only size rolls here: 3 + 1 > 3 opens index
  // 1, "ef" fills it to 3, and "g" opens index 2.
  now_->store(unix_nanos(2025, 3, 5));
  ASSERT_TRUE(writer->write_all("d"));
  ASSERT_TRUE(writer->write_all("ef"));
  ASSERT_TRUE(writer->write_all("g"));
  EXPECT_EQ(files(), (std::set<std::string>{"common.2025-03-01.0.log", "common.2025-03-01.1.log",
                                            "common.2025-03-01.2.log"}));
  EXPECT_EQ(read("common.2025-03-01.1.log"), "def");
}

TEST_F(RollingLogTest, OldFilesBeyondTheCountAreDeletedOldestFirst) {
  const std::int64_t base = 1'600'000'000;
  for (int i = 0; i < 5; ++i) {
    // Explicit times one second apart fix the age order, which files created in quick succession
    // might not show.
    touch("common.2020-01-01." + std::to_string(i) + ".log", "x", base + i);
  }
  // These three are older than every file of the series, so they would be the first to go if
  // clean-up matched names too loosely.
  touch("audit.2020-01-01.0.log", "x", base - 100);
  touch("commonx.2020-01-01.0.log", "x", base - 100);
  touch("common.notes.txt", "x", base - 100);

  auto writer = build(config(4, 3));
  ASSERT_NE(writer, nullptr);
  // Today's new file plus five old ones: the three oldest go.
  EXPECT_EQ(files(), (std::set<std::string>{"common.2020-01-01.3.log", "common.2020-01-01.4.log",
                                            "common.2025-03-01.0.log", "audit.2020-01-01.0.log",
                                            "commonx.2020-01-01.0.log", "common.notes.txt"}));

  // 5 bytes exceed the limit of 4 even in an empty file. The new index 1 makes four files in the
  // series, one above the count, so the oldest left, 2020-01-01.3, goes.
  ASSERT_TRUE(writer->write_all("abcde"));  // rolls over, then cleans up again
  EXPECT_FALSE(files().contains("common.2020-01-01.3.log"));
  EXPECT_TRUE(files().contains("common.2025-03-01.1.log"));
  EXPECT_TRUE(files().contains("audit.2020-01-01.0.log"));
}

TEST_F(RollingLogTest, ZeroFileCountKeepsEverything) {
  for (int i = 0; i < 5; ++i) touch("common.2020-01-01." + std::to_string(i) + ".log", "x");
  auto writer = build(config(1, 0));
  ASSERT_NE(writer, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer->write_all("ab"));
  // Each 2-byte record exceeds the limit of 1, giving indexes 0 to 3 for today, plus the five old
  // files.
  EXPECT_EQ(files().size(), 9u);
}

TEST_F(RollingLogTest, FailedReopenLeavesNoFileUntilATriggerRetries) {
  auto writer = build(config(10));
  ASSERT_NE(writer, nullptr);
  // A folder in the place of the next file makes opening it fail.
  fs::create_directories(folder_ / "common.2025-03-01.1.log");
  ASSERT_TRUE(writer->write_all("aaaaaaaa"));
  // 8 + 5 = 13 exceeds 10, so the writer moves to index 1 and fails to open it. This record is
  // lost: it appears in neither file read at the end.
  auto failed = writer->write_all("bbbbb");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, platform::Errc::io);
  EXPECT_FALSE(writer->has_file());
  EXPECT_EQ(writer->index(), 1u);
  // The size still counts the previous file, and that decides the next steps: 8 + 1 = 9 fires no
  // trigger, 8 + 5 = 13 does.
  EXPECT_EQ(writer->current_size(), 8u);

  auto not_open = writer->write_all("c");  // fits: no trigger, no file
  ASSERT_FALSE(not_open.has_value());
  EXPECT_EQ(not_open.error().message, "log file not open");

  ASSERT_TRUE(writer->write_all("ddddd"));  // the size trigger moves on to index 2
  EXPECT_EQ(read("common.2025-03-01.2.log"), "ddddd");
  EXPECT_EQ(read("common.2025-03-01.0.log"), "aaaaaaaa");
}

TEST_F(RollingLogTest, BuildFailsWhenTheFolderCannotBeMade) {
  touch("plain-file");
  DualRollingConfig settings = config();
  settings.directory = folder_ / "plain-file" / "logs";
  // Calls the real build directly, since the fixture's helper would report the expected failure as
  // a test failure. A regular file in the middle of the path is what stops the folder from being
  // made.
  auto writer = DualRollingConfig::build(std::move(settings));
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().code, platform::Errc::io);
}

TEST_F(RollingLogTest, ServesAsTheSinkOfANonBlockingWriter) {
  auto writer = build(config(6));
  ASSERT_NE(writer, nullptr);
  auto non_blocking = platform::log::make_non_blocking(std::move(writer));
  ASSERT_TRUE(non_blocking.has_value());
  for (const char* line : {"one\n", "two\n", "three\n"}) {
    ASSERT_TRUE(non_blocking->writer->write_all(line));
  }
  // The files are read only after this call, which waits for the queued lines to be written. Each
  // line lands alone because 4 + 4 and 4 + 6 both exceed 6.
  non_blocking->guard.flush_and_stop();
  EXPECT_EQ(read("common.2025-03-01.0.log"), "one\n");
  EXPECT_EQ(read("common.2025-03-01.1.log"), "two\n");
  EXPECT_EQ(read("common.2025-03-01.2.log"), "three\n");
}

}  // namespace
}  // namespace yorv_sdk::log

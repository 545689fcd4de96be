// The line stream of local object-list files: how lines are cut, what is
// refused, and files read one after another.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "support/core_test_support.h"
#include "support/pipe_probe.h"
#include "support/temp_files.h"
#include "yorvnativeclient_core/listing/line_source.h"

namespace yorvnativeclient_core::testing {
namespace {

using common::LineItem;

// Every item of a line stream over `files`, errors as "error: TEXT".
std::vector<std::string> read_all(std::vector<std::string> files) {
  auto runtime = test_runtime(2);
  auto lines = common::new_multi_file_iterator(std::move(files), 10);
  return run(*runtime, [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (std::optional<LineItem> item = co_await lines->next()) {
      out.push_back(*item ? **item : "error: " + item->error());
    }
    co_return out;
  }());
}

struct Case {
  const char* label;
  std::string content;
  std::vector<std::string> lines;
};

TEST(LineSource, CutsLinesLikeAListFileReaderShould) {
  const std::vector<Case> cases = {
      {"line feeds", "a\nb\n", {"a", "b"}},
      {"carriage return before the feed", "b/k\r\n", {"b/k"}},
      {"last line without a feed", "a\nb", {"a", "b"}},
      {"a lone carriage return at the end", "a\n\r", {"a"}},
      {"only one carriage return is dropped", "a\r\r\n", {"a\r"}},
      {"empty lines stay lines", "a\n\n\nb\n", {"a", "", "", "b"}},
      {"an empty file", "", {}},
      {"a feed alone", "\n", {""}},
      {"inner white space and UTF-8 stay", "  b/ä k \t\n", {"  b/ä k \t"}},
      {"a line that is not UTF-8", "ok\nbad\xff\nafter\n",
       {"ok", "error: Unable to decode input as UTF8", "after"}},
      {"an overlong form", "\xc0\xaf\n", {"error: Unable to decode input as UTF8"}},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(read_all({folder.write("list", c.content)}), c.lines);
  }
}

TEST(LineSource, ALongLineAcrossManyBlocksIsOneLine) {
  TempFolder folder;
  const std::string long_line(1 << 20, 'x');
  const std::string path = folder.write("long", "b/" + long_line + "\r\nnext\n");
  auto lines = read_all({path});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "b/" + long_line);
  EXPECT_EQ(lines[1], "next");
}

TEST(LineSource, ReadsFilesInOrderAndReportsAMissingOneInItsPlace) {
  TempFolder folder;
  const std::string first = folder.write("1", "a\nb\n");
  const std::string third = folder.write("3", "c");
  auto lines = read_all({first, folder.path("missing"), third});
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "a");
  EXPECT_EQ(lines[1], "b");
  EXPECT_EQ(lines[2], "error: No such file or directory (os error 2)");
  EXPECT_EQ(lines[3], "c");
}

// A name with a NUL would be read by the system only up to it: another file.
TEST(LineSource, ANameWithANulIsRefusedNotCut) {
  TempFolder folder;
  const std::string real = folder.write("list", "a\n");
  auto lines = read_all({real + std::string(1, '\0') + ".bak"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "error: Invalid argument (os error 22)");
}

TEST(LineSource, NoFilesEndsAtOnce) { EXPECT_TRUE(read_all({}).empty()); }

// A pipe is read as its input comes, up to its writer's leaving, and the
// next file follows.
TEST(LineSource, APipeIsReadAsItsInputComesUntilItsWriterLeaves) {
  TempFolder folder;
  const std::string fifo = folder.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string after = folder.write("after", "next file\n");
  std::thread writer([&] {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    if (fd < 0) return;
    auto put = [fd](std::string_view text) { return ::write(fd, text.data(), text.size()); };
    put("b/k\npar");
    // The reader waits for more once it has taken this.
    eventually([&] { return unread(fd) == 0; });
    put("tial\nlast");
    ::close(fd);
  });
  auto lines = read_all({fifo, after});
  writer.join();
  EXPECT_EQ(lines, (std::vector<std::string>{"b/k", "partial", "last", "next file"}));
}

// stop ends a wait for input that would never come, and the stream with it.
TEST(LineSource, StopEndsAWaitForAPipesInput) {
  TempFolder folder;
  const std::string fifo = folder.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto runtime = test_runtime(2);
  std::shared_ptr<common::LineStream> lines =
      common::new_multi_file_iterator({fifo, folder.write("after", "never read\n")}, 10);
  auto reading = runtime->spawn([](std::shared_ptr<common::LineStream> lines)
                                    -> asio::awaitable<std::optional<LineItem>> {
    co_return co_await lines->next();
  }(lines));
  ASSERT_TRUE(eventually([&] { return opened_on(fifo) == 1; }));
  lines->stop();
  auto item = reading.join_blocking();
  ASSERT_TRUE(item.has_value());
  EXPECT_FALSE(item->has_value());
  lines->stop();
  EXPECT_FALSE(run(*runtime, lines->next()).has_value());
}

}  // namespace
}  // namespace yorvnativeclient_core::testing

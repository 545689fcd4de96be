// Folder sizes and the private staging folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "support/core_test_support.h"
#include "yorvnativeclient_core/common/local_paths.h"

namespace yorvnativeclient_core::common {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::run;
using testing::test_runtime;

// Gives each test a folder of its own under /tmp and removes it afterwards. The aliases
// `GetFolderSize` and `GetBasePath` below reuse this fixture under the names of the functions
// tested.
class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/core-paths-XXXXXX";
    // `mkdtemp` writes the chosen name into `pattern`, which is why it is a writable array and is
    // read only after the call.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    // A test may leave the folder without owner rights, and removal would then fail. Errors are
    // ignored here, so cleanup does not throw.
    fs::permissions(root_, fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }
  // Missing parent folders are made first, since opening the stream would otherwise fail without
  // any report.
  void write_file(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
  }
  static mode_t mode_of(const std::string& path) {
    struct stat info {};
    // A function that returns a value cannot use ASSERT. `info` starts zeroed, so after a failed
    // `stat` the mode reads 0.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  }
  fs::path root_;
};

using GetFolderSize = TempFolder;

TEST_F(GetFolderSize, SumsFilesOfEveryLevel) {
  EXPECT_EQ(get_folder_size(root_.string()), 0u);
  write_file(root_ / "five", 5);
  write_file(root_ / "sub" / "seven", 7);
  write_file(root_ / "sub" / "deeper" / "one", 1);
  fs::create_directories(root_ / "empty");
  // 5 + 7 + 1 = 13: the folders themselves, including the empty one, add nothing to the sum.
  EXPECT_EQ(get_folder_size(root_.string()), 13u);
}

TEST_F(GetFolderSize, CountsASymbolicLinkByItsOwnSize) {
  // The large file lies outside the measured folder. Following either link would add its 100000
  // bytes, far more than the two path lengths expected.
  write_file(root_ / "outside" / "large", 100000);
  fs::create_directories(root_ / "inside");
  const std::string target = (root_ / "outside" / "large").string();
  fs::create_symlink(target, root_ / "inside" / "link");
  fs::create_directory_symlink(root_ / "outside", root_ / "inside" / "folder-link");
  // Each link's own size is the length of the path it holds.
  const std::uint64_t expected = target.size() + (root_ / "outside").string().size();
  EXPECT_EQ(get_folder_size((root_ / "inside").string()), expected);
}

TEST_F(GetFolderSize, MissingFolderIsAnIoError) {
  const auto size = get_folder_size((root_ / "missing").string());
  ASSERT_FALSE(size.has_value());
  EXPECT_EQ(size.error().code, platform::Errc::io);
}

using GetBasePath = TempFolder;

TEST_F(GetBasePath, PairsWithTheSameConcatenationGetDifferentFolders) {
  const std::string base = root_.string();
  // The first four pairs all join to "abc", the next two to "a/bc" and the last two to "1:ab". A
  // folder name derived from the plain joined text would collide within each group.
  const std::pair<std::string, std::string> pairs[] = {
      {"ab", "c"},  {"a", "bc"},  {"abc", ""},  {"", "abc"},
      {"a/", "bc"}, {"a", "/bc"}, {"1:a", "b"}, {"1", ":ab"},
  };
  std::set<std::string> folders;
  for (const auto& [first, second] : pairs) {
    const std::string path = base_path_for(base, first, second);
    // `insert` reports false in `second` when the path is already in the set, which here means two
    // pairs share a folder.
    EXPECT_TRUE(folders.insert(path).second) << first << " | " << second;
    // "{base}/{2 hex}/{62 hex}"
    ASSERT_EQ(path.size(), base.size() + 1 + 2 + 1 + 62) << path;
    EXPECT_EQ(path.substr(0, base.size() + 1), base + "/");
    // The slash after the base is at `base.size()`, the two hex digits follow at +1 and +2, and
    // the next slash is at +3.
    EXPECT_EQ(path[base.size() + 3], '/');
    EXPECT_EQ(path.find_first_not_of("0123456789abcdef/", base.size()), std::string::npos);
  }
  // The path depends on nothing but the arguments, so a later call with the same pair finds the
  // same folder again.
  EXPECT_EQ(base_path_for(base, "ab", "c"), base_path_for(base, "ab", "c"));
}

TEST_F(GetBasePath, CreatesPrivateFoldersAndAcceptsExistingOnes) {
  auto runtime = test_runtime(2);
  // "staging" does not exist yet, so the call has to create three levels: the base, the two-digit
  // folder and the last one.
  const std::string base = (root_ / "staging").string();
  const auto created = run(*runtime, get_base_path(base, "bucket/key", "upload-1"));
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(*created, base_path_for(base, "bucket/key", "upload-1"));
  EXPECT_TRUE(fs::is_directory(*created));
  // Every folder it made holds user data: owner only.
  EXPECT_EQ(mode_of(base), 0700u);
  EXPECT_EQ(mode_of(fs::path(*created).parent_path().string()), 0700u);
  EXPECT_EQ(mode_of(*created), 0700u);

  // The second call finds all the levels in place and has to treat that as success.
  const auto again = run(*runtime, get_base_path(base, "bucket/key", "upload-1"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *created);
}

TEST_F(GetBasePath, KeepsThePermissionsOfFoldersThatExist) {
  auto runtime = test_runtime(2);
  // This gives mode 0750, which differs from the 0700 used for new folders, so a call that reset
  // the mode of an existing base would be noticed.
  fs::permissions(root_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const auto created = run(*runtime, get_base_path(root_.string(), "a", "b"));
  ASSERT_TRUE(created.has_value());
  EXPECT_EQ(mode_of(root_.string()), 0750u);
}

TEST_F(GetBasePath, AFileInTheWayIsAClientErrorWithTheIoText) {
  auto runtime = test_runtime(2);
  // The base is a regular file, so creating a folder below it fails with ENOTDIR, and the error's
  // message is the system's text for that code.
  std::ofstream(root_ / "file") << "x";
  const auto created = run(*runtime, get_base_path((root_ / "file").string(), "a", "b"));
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), yorv_sdk::YorvError::client_error(std::strerror(ENOTDIR)));
}

TEST_F(GetBasePath, AFolderItMayNotWriteIsAClientErrorWithTheIoText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  auto runtime = test_runtime(2);
  const auto locked = root_ / "locked";
  fs::create_directories(locked);
  // Read and execute without write: the folder can be entered, but creating an entry in it fails
  // with EACCES.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const auto created = run(*runtime, get_base_path(locked.string(), "a", "b"));
  // The rights are restored before the checks, because a failing ASSERT leaves the test at once.
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), yorv_sdk::YorvError::client_error(std::strerror(EACCES)));
}

// A runtime that goes away before its blocking pool got to the folder
// creation drops that work; what the dropped work held must go with it (the
// leak checker of the sanitizer run reports anything left behind).
TEST_F(GetBasePath, WorkThePoolNeverRunsIsDroppedWhole) {
  platform::RuntimeOptions options;
  // With a single blocking thread one job is enough to occupy the whole pool, and with a single
  // worker the order of handlers tells how far the task has come.
  options.worker_threads = 1;
  options.blocking_threads = 1;
  auto runtime = *platform::Runtime::create(options);
  // The loop below watches this context for the stop. The cast relies on the blocking executor
  // belonging to an `io_context`.
  auto& pool = static_cast<asio::io_context&>(
      asio::query(runtime->blocking_executor(), asio::execution::context));

  // The pool's only thread is held until the runtime stops it.
  std::atomic<bool> pool_held{false};
  asio::post(runtime->blocking_executor(), [&] {
    pool_held = true;
    while (!pool.stopped()) std::this_thread::yield();
  });
  ASSERT_TRUE(eventually([&] { return pool_held.load(); }));

  std::atomic<bool> calling{false};
  const std::string base = root_.string();
  // The lambda captures nothing. `base` is copied into the coroutine, while `calling` is a
  // reference and has to outlive the task.
  auto call = [](std::string base, std::atomic<bool>& calling) -> asio::awaitable<void> {
    calling = true;
    (void)co_await get_base_path(std::move(base), "bucket", "key");
  };
  auto task = runtime->spawn(call(base, calling));
  ASSERT_TRUE(eventually([&] { return calling.load(); }));
  // One worker runs handlers in turn: once this one runs, the task has
  // queued its folder creation behind the held pool thread and waits.
  std::atomic<bool> queued{false};
  asio::post(runtime->executor(), [&] { queued = true; });
  ASSERT_TRUE(eventually([&] { return queued.load(); }));

  // Letting go of the join handle does not end the task. Resetting the runtime does the rest: it
  // stops the pool, which ends the spinning job, and the locals that job refers to are still alive
  // at that point.
  task = {};
  runtime.reset();
  // `base_path_for` only computes the path, so the check does not create the folder it looks for.
  EXPECT_FALSE(fs::exists(base_path_for(base, "bucket", "key")));
}

}  // namespace
}  // namespace yorvnativeclient_core::common

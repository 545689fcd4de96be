// CPU profiles: the path and folder rules, the sampler's one-at-a-time
// rule, naming of sampled functions, and whole profiles of a busy loop
// written as SVG flame graphs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/log/test_capture.h"
#include "quiet_fork.h"
#include "support/xml_check.h"
#include "yorvnativeclient_core/profile/cpu_profile.h"
#include "yorvnativeclient_core/profile/cpu_sampler.h"
#include "yorvnativeclient_core/profile/symbolizer.h"

namespace yorvnativeclient_core::common {
namespace {

namespace fs = std::filesystem;
using testing::xml_problem;

// Takes the result of the busy loop's arithmetic. Without a visible use of that result the
// compiler could drop the loop and leave nothing to sample.
std::atomic<std::uint64_t> g_sink{0};

// Burns CPU until `done` says so; kept out of line so that samples land in
// a frame of its own name.
__attribute__((noinline)) void burn_cpu_for_profile(const std::function<bool()>& done) {
  // The start must not be zero: the steps below are shifts and xors, which would keep a zero at
  // zero for ever.
  std::uint64_t x = 88172645463325252ull;
  while (!done()) {
    // One call of `done` per 200000 steps keeps nearly all the time in this frame rather than in
    // the callback. It also means that the loop notices the end only between two batches.
    for (int i = 0; i < 200000; ++i) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
    }
    // Relaxed order is enough, since no other data is published through this counter.
    g_sink.fetch_add(x, std::memory_order_relaxed);
  }
}

// A fresh temporary folder for one test. The destructor removes it with its contents, also when a
// failed ASSERT leaves the test early.
class ProfileFolder {
 public:
  ProfileFolder() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a modifiable string
    // and not the path's own constant text.
    std::string pattern = (fs::temp_directory_path() / "yorv-profile-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    EXPECT_FALSE(path_.empty());
  }
  ~ProfileFolder() {
    // The overload with an error code does not report a failed removal by throwing, which a
    // destructor must not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the raw bytes. A file that cannot be opened gives an empty string, so tests check
// existence first where the difference matters.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Keeps the nine rwx bits and drops the file type. If stat fails, the zeroed struct yields 0,
// which looks like a private file; the EXPECT is what reports that case.
unsigned permission_bits(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

// Waits for the running profile to finish writing; a generous bound keeps
// a broken profile thread from hanging the suite.
bool wait_for_profile_end() {
  // 1200 waits of 50 ms make the bound about 60 seconds.
  for (int i = 0; i < 1200 && cpu_profile_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Asks once more, so that a profile ending during the last sleep still counts as ended.
  return !cpu_profile_running();
}

TEST(ProfilePath, EndsInHtml) {
  struct Case {
    const char* given;
    const char* expected;
  };
  // An empty path takes the default name. Otherwise the suffix is added unless the path ends in
  // exactly ".html": the match minds case, and ".html" in the middle does not count.
  const Case cases[] = {
      {"", "cpu_profile.html"},
      {"prof.html", "prof.html"},
      {"out/prof", "out/prof.html"},
      {"prof.HTML", "prof.HTML.html"},
      {"prof.htm", "prof.htm.html"},
      {"prof.html.bak", "prof.html.bak.html"},
      {".html", ".html"},
      {"/tmp/a b/p", "/tmp/a b/p.html"},
  };
  for (const Case& c : cases) EXPECT_EQ(profile_path(c.given), c.expected) << c.given;
}

TEST(CreatePrivateFolders, CreatesMissingFoldersForTheOwnerOnly) {
  ProfileFolder temp;
  const fs::path nested = temp.path() / "a" / "b" / "c";
  ASSERT_TRUE(create_private_folders(nested.string()).has_value());
  for (const fs::path& folder : {temp.path() / "a", temp.path() / "a" / "b", nested}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
    // This check and the next one pin the mode to 0700: nothing for group and others, everything
    // for the owner.
    EXPECT_EQ(permission_bits(folder) & 077, 0u) << folder;
    EXPECT_EQ(permission_bits(folder) & 0700, 0700u) << folder;
  }
  // Existing folders are fine, and keep their bits.
  fs::permissions(temp.path() / "a",
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(create_private_folders(nested.string()).has_value());
  EXPECT_EQ(permission_bits(temp.path() / "a"), 0750u);

  // A regular file in the middle of the path makes the folder impossible to create. The system's
  // ENOTDIR has to reach the caller as native_code.
  std::ofstream(temp.path() / "plain_file") << "x";
  const auto blocked = create_private_folders((temp.path() / "plain_file" / "sub").string());
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().native_code, ENOTDIR);
}

TEST(CpuSampler, OnlyOneRunsAtATime) {
  auto first = CpuSampler::start(kProfileFrequency);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(cpu_sampler_running());
  auto second = CpuSampler::start(kProfileFrequency);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().code, platform::Errc::unavailable);
  // Destroys the sampler inside the result, which frees the single place for the next start.
  first->reset();
  EXPECT_FALSE(cpu_sampler_running());
  auto again = CpuSampler::start(kProfileFrequency);
  EXPECT_TRUE(again.has_value());
}

TEST(CpuSampler, AChildForkedWhileOneRunsTakesItsOwn) {
  auto parent = CpuSampler::start(kProfileFrequency);
  ASSERT_TRUE(parent.has_value()) << parent.error().message;
  const pid_t child = yorv_test::quiet_fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit code: 2 if it still sees the parent's sampler, 3 if it
  // cannot start its own, 4 if that one survives its reset, 0 if all is well. _exit skips the exit
  // handlers copied from the parent and keeps the child out of the remaining tests.
  if (child == 0) {
    // The thread that owns the parent's sampler is not here.
    if (cpu_sampler_running()) _exit(2);
    auto own = CpuSampler::start(kProfileFrequency);
    if (!own) _exit(3);
    // Its timer runs here: samples arrive (the alarm ends a child that waits
    // for ever).
    burn_cpu_for_profile([&] {
      (*own)->collect();
      return (*own)->samples() != 0;
    });
    own->reset();
    _exit(cpu_sampler_running() ? 4 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by the alarm did not exit, so it fails here with its signal, before the exit
  // code is read.
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's sampler runs on.
  EXPECT_TRUE(cpu_sampler_running());
  // The place is still taken: the child's start and reset acted on the child's copy of the state
  // alone.
  EXPECT_FALSE(CpuSampler::start(kProfileFrequency).has_value());
  parent->reset();
  EXPECT_FALSE(cpu_sampler_running());
}

TEST(Symbolizer, NamesFunctionsOfTheExecutableAndOfSharedLibraries) {
  Symbolizer symbolizer;
  // Lookups use a few bytes past this address, so they must resolve to the function that contains
  // an address, not only to an exact start.
  const auto own = reinterpret_cast<std::uintptr_t>(&burn_cpu_for_profile);
  // This function is not exported: only the file's own symbol table knows it.
  EXPECT_NE(symbolizer.function_name(own + 4, false).find("burn_cpu_for_profile"),
            std::string::npos)
      << symbolizer.function_name(own + 4, false);
  // getpid lives in the C library. Only part of the name is compared, because a library may list
  // the same address under an alias with underscores.
  const auto libc = reinterpret_cast<std::uintptr_t>(&::getpid);
  EXPECT_NE(symbolizer.function_name(libc, false).find("getpid"), std::string::npos)
      << symbolizer.function_name(libc, false);
  // Nothing is loaded at the lowest page.
  EXPECT_EQ(symbolizer.function_name(0x10, false), "[unknown]");
  // A return address just past the start belongs to the call before it.
  EXPECT_NE(symbolizer.function_name(own + 1, true).find("burn_cpu_for_profile"),
            std::string::npos);
}

TEST(Symbolizer, DemanglesCppNamesAndLeavesOthers) {
  // The mangled form reads as nested name foo, bar, with one parameter of type int (the final i).
  EXPECT_EQ(demangle("_ZN3foo3barEi"), "foo::bar(int)");
  EXPECT_EQ(demangle("main"), "main");
  // A bare prefix is no valid mangled name, so the input comes back as it is.
  EXPECT_EQ(demangle("_Z"), "_Z");
}

TEST(FoldSamples, StacksRunFromTheOutermostCallerToTheSampledFunction) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer defers signals to its interceptors, so the samples land
  // outside the busy loop.
  GTEST_SKIP() << "the sampled stacks do not show the busy loop under ThreadSanitizer";
#endif
  auto sampler = CpuSampler::start(kProfileFrequency);
  ASSERT_TRUE(sampler.has_value()) << sampler.error().message;
  std::uint64_t rounds = 0;
  burn_cpu_for_profile([&] {
    // Drain now and then; stop once enough samples are in (bounded, so a
    // silent sampler fails the test instead of hanging it).
    if (++rounds % 16 == 0) (*sampler)->collect();
    // Ends the loop at 30 samples or after 200000 rounds, whichever comes first; the assertion
    // after the loop tells the two apart.
    return (*sampler)->samples() >= 30 || rounds > 200000;
  });
  ASSERT_GE((*sampler)->samples(), 30u) << "no SIGPROF samples arrived";
  const std::vector<FoldedStack> stacks = fold_samples(**sampler);
  std::uint64_t in_busy_loop = 0;
  for (const FoldedStack& stack : stacks) {
    // A stack of one frame has no ';', so rfind gives npos. Adding 1 wraps to 0, and substr then
    // takes the whole string.
    const std::size_t leaf = stack.frames.rfind(';');
    const std::string_view last = std::string_view(stack.frames).substr(leaf + 1);
    // A sample may also land in the callback or in something it calls; such stacks say nothing
    // about the loop and are passed over.
    if (last.find("burn_cpu_for_profile") == std::string_view::npos) continue;
    in_busy_loop += stack.samples;
    // The test body called the loop, and main is further out still.
    const std::size_t caller = stack.frames.find("FoldSamples_StacksRunFromTheOutermost");
    // Frames are joined from the outside in, so main must stand at a smaller position than the
    // test body. A missing main gives npos, the largest value, and fails the comparison too.
    const std::size_t outer = stack.frames.find(";main;");
    EXPECT_NE(caller, std::string::npos) << stack.frames;
    EXPECT_LT(outer, caller) << stack.frames;
  }
  // Without this the checks in the loop could pass by never running.
  EXPECT_GT(in_busy_loop, 0u) << to_folded_text(stacks);
}

TEST(AsyncWriteProfile, NoTimeMeansNoFolderAndNoFile) {
  ProfileFolder temp;
  for (const std::int64_t seconds : {std::int64_t{0}, std::int64_t{-1}}) {
    const fs::path target = temp.path() / "sub" / "prof";
    ASSERT_TRUE(async_write_profile(seconds, target.string(), 0).has_value());
    EXPECT_FALSE(cpu_profile_running());
    EXPECT_FALSE(fs::exists(temp.path() / "sub")) << seconds;
  }
}

TEST(AsyncWriteProfile, AFolderThatCannotBeMadeIsLoggedAndTakesNoProfile) {
  ProfileFolder temp;
  std::ofstream(temp.path() / "plain_file") << "x";
  platform::log::LogCapture capture("common=warn");
  const fs::path target = temp.path() / "plain_file" / "sub" / "prof";
  // The call reports success although no profile starts; the failure shows only as one warning in
  // the log.
  ASSERT_TRUE(async_write_profile(1, target.string(), 0).has_value());
  EXPECT_FALSE(cpu_profile_running());
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_TRUE(capture.records()[0].message.starts_with("flamegraph error, "))
      << capture.messages()[0];
  EXPECT_EQ(capture.records()[0].level, platform::log::Level::warn);
}

TEST(AsyncWriteProfile, WritesAFlameGraphOfTheBusyFunction) {
  ProfileFolder temp;
  struct Case {
    std::string file_path;
    std::uint32_t image_width;
    fs::path expected_file;
    std::string expected_width;
  };
  // The first case needs two new folders, the added suffix and the default width for 0. The second
  // names an existing folder, a finished file name and its own width.
  const Case cases[] = {
      {(temp.path() / "out" / "deeper" / "prof").string(), 0,
       temp.path() / "out" / "deeper" / "prof.html", "1200"},
      {(temp.path() / "narrow.html").string(), 640, temp.path() / "narrow.html", "640"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(async_write_profile(1, c.file_path, c.image_width).has_value());
    EXPECT_TRUE(cpu_profile_running());
    // Keeps this thread busy for as long as the profile runs, so that the graph has the function
    // to show.
    burn_cpu_for_profile([] { return !cpu_profile_running(); });
    ASSERT_TRUE(wait_for_profile_end());

    ASSERT_TRUE(fs::exists(c.expected_file)) << c.expected_file;
    EXPECT_EQ(permission_bits(c.expected_file) & 077, 0u);
    const std::string svg = read_file(c.expected_file);
    EXPECT_EQ(xml_problem(svg), "") << svg.substr(0, 2000);
    EXPECT_NE(svg.find("<svg version=\"1.1\" width=\"" + c.expected_width + "\""),
              std::string::npos)
        << svg.substr(0, 600);
    EXPECT_NE(svg.find("burn_cpu_for_profile"), std::string::npos) << svg.substr(0, 4000);
  }
  EXPECT_EQ(permission_bits(temp.path() / "out") & 077, 0u);
  EXPECT_EQ(permission_bits(temp.path() / "out" / "deeper") & 077, 0u);
}

TEST(AsyncWriteProfile, ASecondProfileWhileOneRunsIsLoggedAndWritesNothing) {
  ProfileFolder temp;
  const fs::path first = temp.path() / "first.html";
  const fs::path second = temp.path() / "second.html";
  platform::log::LogCapture capture("common=warn");
  ASSERT_TRUE(async_write_profile(1, first.string(), 0).has_value());
  // The first profile still has most of its second to run, so this one is refused. The caller sees
  // success all the same; the log line and the absent file carry the refusal.
  ASSERT_TRUE(async_write_profile(1, second.string(), 0).has_value());
  ASSERT_TRUE(wait_for_profile_end());
  EXPECT_TRUE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  const auto messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("flamegraph new error, ")) << messages[0];
}

}  // namespace
}  // namespace yorvnativeclient_core::common

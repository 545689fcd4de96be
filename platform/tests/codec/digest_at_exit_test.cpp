// Threads that keep hashing while the process exits: a library embedded in
// an interpreter cannot join its runtime threads before exit() runs, so
// whatever they hash with must outlive the exit handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec/digest.h"

namespace platform {
namespace {

[[noreturn]] void exit_while_threads_hash() {
  constexpr int kThreads = 4;
  std::atomic<int> started{0};
  for (int i = 0; i < kThreads; ++i) {
    std::thread([&started] {
      const std::string message(200, 'm');
      bool counted = false;
      for (;;) {
        (void)sha256(message);
        (void)hmac_sha256("key", message);
        (void)md5(message);
        if (!counted) started.fetch_add(1);
        counted = true;
      }
    }).detach();
  }
  // Every thread is inside the loop before the exit begins.
  while (started.load() < kThreads) std::this_thread::yield();
  std::exit(0);
}

TEST(DigestAtExit, ThreadsStillHashingDoNotCrashTheExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Several exits: each one races the exit handlers against the hashing.
  for (int round = 0; round < 5; ++round) {
    EXPECT_EXIT(exit_while_threads_hash(), testing::ExitedWithCode(0), "") << "round " << round;
  }
}

}  // namespace
}  // namespace platform

#pragma once
// fork() for tests that check what a forked child does.
//
// The sanitizers' allocator of g++ 12 does not take its locks across a fork:
// a child forked while another thread of the parent allocates or frees (a
// worker finishing a task, a thread being made or ending) finds that lock
// held for ever, and hangs in its first allocation. quiet_fork() therefore
// forks only once every other thread of the process is seen asleep twice in
// a row, and the child ends itself by SIGALRM should it hang all the same,
// so that the parent's waitpid() reports a signal instead of hanging the
// suite.
//
//   const pid_t child = yorv_test::quiet_fork();
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace yorv_test {

// Whether every thread of this process but the caller sleeps (or is gone).
inline bool other_threads_sleep() {
  const std::string self = std::to_string(::syscall(SYS_gettid));
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return true;  // nothing to look at: fork as asked
  bool quiet = true;
  while (const dirent* entry = ::readdir(tasks)) {
    const std::string tid = entry->d_name;
    if (tid == "." || tid == ".." || tid == self) continue;
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // ended while we looked
    // The state follows the name, which is in parentheses and may hold any.
    const auto close = line.rfind(')');
    const char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 'R';
    if (state != 'S' && state != 'Z' && state != 'X') {
      quiet = false;
      break;
    }
  }
  ::closedir(tasks);
  return quiet;
}

inline pid_t quiet_fork(std::chrono::seconds child_bound = std::chrono::seconds(60)) {
  // A thread that never sleeps would hold the fork for ever: past the bound
  // the fork goes ahead, and the child's alarm still ends a hang.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int quiet_looks = 0;
  while (quiet_looks < 2 && std::chrono::steady_clock::now() < give_up) {
    quiet_looks = other_threads_sleep() ? quiet_looks + 1 : 0;
    std::this_thread::yield();
  }
  const pid_t child = ::fork();
  if (child == 0) ::alarm(static_cast<unsigned>(child_bound.count()));
  return child;
}

}  // namespace yorv_test

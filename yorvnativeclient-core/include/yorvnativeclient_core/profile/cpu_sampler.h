#pragma once
// Sampling of the whole process's CPU use: a profiling timer sends SIGPROF
// for every 1/frequency second of CPU time the process burns, to the thread
// that burnt it, and the handler records that thread's call stack.
//
// The handler only unwinds (glibc's backtrace(), loaded before the first
// signal) into a preallocated lock-free ring; whoever owns the sampler
// drains the ring now and then with collect(), outside any handler, where
// counting and symbolizing are free to allocate. A full ring loses samples
// (counted in dropped()) rather than ever waiting in a handler.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "platform/base/error.h"

namespace yorvnativeclient_core::common {

// Return addresses of one stack, innermost first; the first is the exact
// instruction that was interrupted.
using SampledStack = std::vector<std::uintptr_t>;

class CpuSampler {
 public:
  static constexpr std::size_t kMaxFrames = 64;

  // Starts sampling at `frequency` samples per CPU second (1 to 1000).
  // Only one sampler runs in the process: Errc::unavailable "a cpu profile
  // is already being taken" while another lives.
  static platform::Result<std::unique_ptr<CpuSampler>> start(int frequency);

  // Stops sampling.
  ~CpuSampler();
  CpuSampler(const CpuSampler&) = delete;
  CpuSampler& operator=(const CpuSampler&) = delete;

  // Moves the samples taken since the last call into stacks(). Call it
  // often enough (a few times a second) that the ring does not fill up.
  void collect();

  // Every distinct stack seen so far and how often.
  const std::map<SampledStack, std::uint64_t>& stacks() const noexcept { return stacks_; }
  std::uint64_t samples() const noexcept { return samples_; }
  std::uint64_t dropped() const noexcept;

 private:
  CpuSampler() = default;

  std::map<SampledStack, std::uint64_t> stacks_;
  std::uint64_t samples_ = 0;
};

// True while a CpuSampler lives.
bool cpu_sampler_running() noexcept;

}  // namespace yorvnativeclient_core::common

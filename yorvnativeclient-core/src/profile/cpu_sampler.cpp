#include "yorvnativeclient_core/profile/cpu_sampler.h"

#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace yorvnativeclient_core::common {
namespace {

// The handler's own frame and the kernel's signal trampoline come first in
// every unwound stack; they are cut off when the sample is collected.
constexpr std::size_t kFramesPerSlot = CpuSampler::kMaxFrames + 2;
// At 100 Hz even 64 busy processors fill a tenth of this between two
// collections ten times a second.
constexpr std::size_t kSlots = 2048;

enum SlotState : std::uint32_t { kEmpty = 0, kWriting = 1, kFull = 2 };

struct Slot {
  std::atomic<std::uint32_t> state{kEmpty};
  std::uint32_t depth = 0;
  std::uintptr_t pc = 0;
  void* frames[kFramesPerSlot];
};

struct Ring {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> dropped{0};
  Slot slots[kSlots];
};

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<Ring*>::is_always_lock_free);
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_running{false};
std::atomic<Ring*> g_ring{nullptr};
// Handlers between reading g_ring and finishing with it; a ring is freed
// only once none is left.
std::atomic<int> g_handlers_inside{0};

std::uintptr_t interrupted_pc(void* context) noexcept {
  const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// Runs on whichever thread burnt the CPU tick: no locks, no allocation.
// backtrace() is safe here once loaded: libgcc's unwinder finds unwind
// tables through glibc's _dl_find_object (glibc 2.35 and later), which
// takes no loader lock, and reads only the interrupted thread's stack.
void on_sigprof(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  g_handlers_inside.fetch_add(1);
  if (Ring* ring = g_ring.load(); ring != nullptr) {
    Slot& slot = ring->slots[ring->next.fetch_add(1, std::memory_order_relaxed) % kSlots];
    std::uint32_t expected = kEmpty;
    if (slot.state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire,
                                           std::memory_order_relaxed)) {
      slot.pc = interrupted_pc(context);
      const int depth = backtrace(slot.frames, static_cast<int>(kFramesPerSlot));
      slot.depth = depth > 0 ? static_cast<std::uint32_t>(depth) : 0;
      slot.state.store(kFull, std::memory_order_release);
    } else {
      ring->dropped.fetch_add(1, std::memory_order_relaxed);
    }
  }
  g_handlers_inside.fetch_sub(1);
  errno = saved_errno;
}

// A child forked while a profile runs has neither the thread that owns the
// sampler nor the profiling timer (a child inherits no interval timer), and
// no handler runs in it: it starts with no sampler, free to take a profile
// of its own. The ring it inherited has no owner left there.
void forget_sampler_in_child() noexcept {
  delete g_ring.exchange(nullptr);
  g_handlers_inside.store(0);
  g_running.store(false);
}

// Installed once and kept: a SIGPROF still in flight after a sampler
// stopped must find a handler (the default action ends the process), and
// with no ring the handler does nothing.
platform::Result<void> install_handler() {
  static std::mutex mutex;
  static bool installed = false;
  std::lock_guard lock(mutex);
  if (installed) return {};
  struct sigaction action {};
  action.sa_sigaction = on_sigprof;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGPROF, &action, nullptr) != 0) {
    const int error = errno;
    return platform::make_error(
        platform::Errc::io,
        std::string("cannot install the SIGPROF handler: ") + std::strerror(error), error);
  }
  installed = true;
  ::pthread_atfork(nullptr, nullptr, forget_sampler_in_child);
  return {};
}

platform::Result<void> set_profiling_timer(int frequency) {
  itimerval timer{};
  if (frequency > 0) {
    const long period_micros = 1000000L / frequency;
    timer.it_interval.tv_sec = period_micros / 1000000L;
    timer.it_interval.tv_usec = period_micros % 1000000L;
    timer.it_value = timer.it_interval;
  }
  if (setitimer(ITIMER_PROF, &timer, nullptr) != 0) {
    const int error = errno;
    return platform::make_error(
        platform::Errc::io, std::string("cannot set the profiling timer: ") + std::strerror(error),
        error);
  }
  return {};
}

// The sampled stack without the handler's frames: it starts at the
// interrupted instruction.
SampledStack sampled_stack(const Slot& slot) {
  std::size_t first = slot.depth > 2 ? 2 : 0;
  for (std::size_t i = 0; i < slot.depth && i < 4; ++i) {
    if (slot.pc != 0 && reinterpret_cast<std::uintptr_t>(slot.frames[i]) == slot.pc) {
      first = i;
      break;
    }
  }
  SampledStack stack;
  stack.reserve(slot.depth - first);
  for (std::size_t i = first; i < slot.depth; ++i) {
    stack.push_back(reinterpret_cast<std::uintptr_t>(slot.frames[i]));
  }
  return stack;
}

Ring* current_ring() noexcept {
  return g_ring.load(std::memory_order_acquire);
}

}  // namespace

platform::Result<std::unique_ptr<CpuSampler>> CpuSampler::start(int frequency) {
  if (frequency < 1 || frequency > 1000) {
    return platform::make_error(platform::Errc::invalid_argument,
                                "sampling frequency must be from 1 to 1000 per second");
  }
  bool idle = false;
  if (!g_running.compare_exchange_strong(idle, true)) {
    return platform::make_error(platform::Errc::unavailable,
                                "a cpu profile is already being taken");
  }
  // The first backtrace() loads the unwinder, which allocates: never let
  // that happen inside a handler.
  void* warm_up[4];
  backtrace(warm_up, 4);
  if (auto installed = install_handler(); !installed) {
    g_running.store(false);
    return std::unexpected(std::move(installed.error()));
  }
  g_ring.store(new Ring);
  if (auto armed = set_profiling_timer(frequency); !armed) {
    delete g_ring.exchange(nullptr);
    g_running.store(false);
    return std::unexpected(std::move(armed.error()));
  }
  return std::unique_ptr<CpuSampler>(new CpuSampler());
}

CpuSampler::~CpuSampler() {
  (void)set_profiling_timer(0);
  Ring* ring = g_ring.exchange(nullptr);
  while (g_handlers_inside.load() != 0) std::this_thread::yield();
  delete ring;
  g_running.store(false);
}

void CpuSampler::collect() {
  Ring* ring = current_ring();
  if (ring == nullptr) return;
  for (Slot& slot : ring->slots) {
    if (slot.state.load(std::memory_order_acquire) != kFull) continue;
    SampledStack stack = sampled_stack(slot);
    slot.state.store(kEmpty, std::memory_order_release);
    if (stack.empty()) continue;
    ++stacks_[std::move(stack)];
    ++samples_;
  }
}

std::uint64_t CpuSampler::dropped() const noexcept {
  Ring* ring = current_ring();
  return ring == nullptr ? 0 : ring->dropped.load(std::memory_order_relaxed);
}

bool cpu_sampler_running() noexcept {
  return g_running.load();
}

}  // namespace yorvnativeclient_core::common

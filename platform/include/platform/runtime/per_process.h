#pragma once
// Values made once per process. A child forked from this process has none
// of its parent's threads, and a lock one of them held stays held there:
// what a process-wide value built on runtime threads holds is of no use in
// the child, which makes its own on first use. The parent's is left as it
// is, never destroyed (its threads may still use it at exit).
#include <atomic>
#include <cstdint>
#include <mutex>

namespace platform {

// Counts the forks this process descends from; 0 in a process that was
// not forked since the first call.
std::uint64_t fork_generation() noexcept;

template <class T>
class PerProcess {
 public:
  using Make = T (*)();
  explicit constexpr PerProcess(Make make) noexcept : make_(make) {}

  // The value of this process, made by the first call in it.
  T get() {
    const std::uint64_t generation = fork_generation();
    Cell* cell = cell_.load(std::memory_order_acquire);
    if (cell == nullptr || cell->generation != generation) {
      // The parent's cell stays allocated: it is never destroyed.
      auto* fresh = new Cell{generation};
      if (cell_.compare_exchange_strong(cell, fresh, std::memory_order_acq_rel)) {
        cell = fresh;
      } else {
        delete fresh;
      }
    }
    std::call_once(cell->once, [cell, this] { cell->value = make_(); });
    return cell->value;
  }

 private:
  struct Cell {
    std::uint64_t generation;
    std::once_flag once{};
    T value{};
  };
  Make make_;
  std::atomic<Cell*> cell_{nullptr};
};

}  // namespace platform

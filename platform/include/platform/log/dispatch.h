#pragma once
// The process-wide subscriber and the path from a log call to the layers.
//
// Until a subscriber is installed nothing is written, and enabled() is one
// relaxed atomic load of the global maximum level (off). Installing sets that
// maximum to the most verbose level any layer can pass, so a call below it
// costs the same single load; a call at or above it runs the layers'
// filters, and only an accepted record is formatted.
//
// install() succeeds once: a process has one logging set-up, and a second
// one is refused rather than silently replacing the first. uninstall()
// exists for tests and orderly shutdown. A subscriber that was ever installed
// is kept alive until the process exits, so a thread that read it just
// before an uninstall finishes its dispatch safely, without any reference
// counting on the logging path.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/log/layer.h"
#include "platform/log/record.h"

namespace platform::log {

class Subscriber {
 public:
  explicit Subscriber(std::vector<std::shared_ptr<Layer>> layers);

  bool enabled(Level level, std::string_view target) const noexcept;
  Level max_level() const noexcept { return max_level_; }
  // Hands the record to every layer that accepts it.
  void dispatch(const Record& record) const noexcept;

 private:
  std::vector<std::shared_ptr<Layer>> layers_;
  Level max_level_ = Level::off;
};

// Installs the process-wide subscriber. Errc::unavailable with "a global log
// subscriber is already installed" when one is; Errc::invalid_argument for
// a null one.
Result<void> install(std::shared_ptr<Subscriber> subscriber);

// Removes the installed subscriber (returned; null when none). Records
// emitted afterwards go nowhere.
std::shared_ptr<Subscriber> uninstall();

bool is_installed() noexcept;

namespace detail {
// Most verbose level of the installed subscriber; off when none.
extern std::atomic<std::uint8_t> g_max_level;
bool subscriber_enabled(Level level, std::string_view target) noexcept;
}  // namespace detail

// The cheap first check: can any record at this level be written at all?
inline bool level_enabled(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

// Would a record of this level and target reach any layer?
inline bool enabled(Level level, std::string_view target) noexcept {
  return level_enabled(level) && detail::subscriber_enabled(level, target);
}

// Stamps time and thread id onto the record (when unset) and dispatches it.
// Does nothing when no subscriber is installed.
void emit(Record record) noexcept;

// Emits a record with an already formatted message.
void emit_message(Level level, std::string_view target, std::string_view module_path,
                  std::string_view message, std::span<const Field> fields = {},
                  std::string_view file = {}, std::uint32_t line = 0) noexcept;

}  // namespace platform::log

#pragma once
// Log files of the process: nothing the core or the SDK logs is written
// anywhere until one of the two set-ups below has run, and each process
// runs at most one of them, once. The log names the set-up was given decide
// which target the core's records carry (log_names.h).
//
// Single log: one daily file, one "target=level" directive.
// Two logs: one size- and date-rolling file per named log, at least the
// common log and optionally the audit log and further logs.
//
// Every file is written by a background thread of its own fed through a
// bounded queue of 128000 lines; a full queue drops lines, so logging never
// blocks the caller. Lines never carry colour codes.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/log/non_blocking.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::common {

// What a completed set-up leaves behind for the life of the process.
struct LogGuard {
  // One per log file; each keeps its file's background writer alive.
  std::vector<platform::log::WriterGuard> guards;
  std::string common_log;
  std::string audit_log;
};

// The process-wide cell holding the LogGuard of the completed set-up. Empty
// until a set-up completes, then never changed; reading it takes no lock.
class LogGuardCell {
 public:
  constexpr LogGuardCell() = default;
  LogGuardCell(const LogGuardCell&) = delete;
  LogGuardCell& operator=(const LogGuardCell&) = delete;

  LogGuard* get() const noexcept { return guard_.load(std::memory_order_acquire); }

 private:
  friend class LogSetup;
  // Never freed: threads may log while the process exits.
  std::atomic<LogGuard*> guard_{nullptr};
};

extern LogGuardCell LOG_GUARD;

// Size limits of the two-log set-up's files.
struct RotationLimits {
  std::uint64_t max_file_size = 31457280;
  // Files of one log kept; 0 keeps all.
  std::uint64_t max_files = 30;
  bool rotate_daily = true;
};

// One log file "<directory>/<file_name_prefix>.<YYYY-MM-DD>" (UTC; the date
// alone when the prefix is empty), a new one each day, old ones kept.
// `directives` is "target=level", or a bare level for the target "common";
// the target becomes the SDK's request log target. The core's own records
// keep the names "common" and "audit", so they reach this file only when
// the target is "common". An empty `directory` does nothing.
//
// Client errors: "initializing rolling file appender failed", "invalid
// tracing log directive", "failed to set global default subscriber".
// Does nothing once a set-up completed; concurrent calls wait for each
// other, and a call after a failed one tries again.
yorv_sdk::Result<void> init_tracing_log(std::string directives, std::string directory,
                                        std::string file_name_prefix);

// One rolling file per log in `directory`, named after the log: the common
// log (`common_log`, "common" when empty, at `common_level`, "warn" when
// empty), then the audit log and every pair of `extra_logs`, each only when
// both name and level are non-empty. The common log name becomes the SDK's
// request log target; `audit_log` becomes the core's audit target even when
// no audit file is set up.
//
// Client errors: the rolling writer's own error text, "invalid tracing log
// directive", "failed to set global default subscriber". Runs once, like
// init_tracing_log.
yorv_sdk::Result<void> init_tracing_logs(
    std::string directory, std::string common_log, std::string common_level, std::string audit_log,
    std::string audit_level, std::vector<std::pair<std::string, std::string>> extra_logs = {},
    std::optional<RotationLimits> rotation_limits = std::nullopt);

// Waits until every line logged so far is handed to its file (to read a log
// back; a completed set-up also runs it when the process exits). Does
// nothing before a set-up.
void flush_tracing_logs();

}  // namespace yorvnativeclient_core::common

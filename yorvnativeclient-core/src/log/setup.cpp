/*
 * Sets up the process's log output, either as one daily file under a single directive or as a set
 * of rolling files, one per log name. Both ways put a background writer in front of each file,
 * give it a filtered layer and install the layers as one subscriber. Only then are the writer
 * guards and log names published through LOG_GUARD. Once that cell is filled, later set-ups return
 * success and change nothing. Flushing goes through the same cell.
 */
#include "yorvnativeclient_core/log/setup.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/log/daily_file.h"
#include "platform/log/dispatch.h"
#include "platform/log/filter.h"
#include "platform/log/format.h"
#include "platform/log/layer.h"
#include "yorv_sdk/client/log_names.h"
#include "yorv_sdk/client/rolling_log.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::common {

// constinit rules out dynamic initialisation, so a static initialiser elsewhere cannot read the
// cell before it is set up.
constinit LogGuardCell LOG_GUARD;

namespace {

constexpr std::string_view kInvalidDirective = "invalid tracing log directive";
constexpr std::string_view kInstallFailed = "failed to set global default subscriber";
constexpr std::string_view kDailyFileFailed = "initializing rolling file appender failed";
constexpr std::size_t kQueuedLines = 128000;

// Serialises set-ups: a second caller waits for the first and then finds
// the cell filled, or tries again when the first failed.
std::mutex& setup_mutex() {
  // Allocated and never freed, so no destructor can run at exit while another thread still uses
  // the mutex.
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

platform::Result<platform::log::NonBlocking> behind_background_writer(
    std::unique_ptr<platform::log::ByteSink> sink, std::string_view log_name) {
  platform::log::NonBlockingOptions options;
  options.capacity = kQueuedLines;
  // When the queue is full a new line is given up, so that logging does not hold up the calling
  // thread.
  options.policy = platform::log::FullQueuePolicy::drop_new;
  options.thread_name = "log-" + std::string(log_name);
  return platform::log::make_non_blocking(std::move(sink), std::move(options));
}

// One file layer that is built but not yet installed.
struct PendingLog {
  platform::log::WriterGuard guard;
  std::shared_ptr<platform::log::Layer> layer;
};

// Copies the layer pointers and leaves the logs whole, because the caller still has to move the
// writer guards out after a successful install.
yorv_sdk::Result<void> install_layers(std::vector<PendingLog>& logs) {
  std::vector<std::shared_ptr<platform::log::Layer>> layers;
  layers.reserve(logs.size());
  for (const PendingLog& log : logs) layers.push_back(log.layer);
  auto subscriber = std::make_shared<platform::log::Subscriber>(std::move(layers));
  if (!platform::log::install(std::move(subscriber))) {
    return std::unexpected(new_yorv_error(kInstallFailed));
  }
  return {};
}

}  // namespace

class LogSetup {
 public:
  // Ownership is given up for good, which keeps the views returned by get_common_log and
  // get_audit_log valid. The release store lets a thread that acquires the pointer see the guards
  // and names written before it.
  static void fill(std::unique_ptr<LogGuard> guard) {
    LOG_GUARD.guard_.store(guard.release(), std::memory_order_release);
  }
};

namespace {

// The guard is complete before it is published, since readers do not take the set-up mutex and may
// use it at once.
void fill_log_guard(std::vector<PendingLog> logs, std::string common_log, std::string audit_log) {
  auto guard = std::make_unique<LogGuard>();
  guard->guards.reserve(logs.size());
  for (PendingLog& log : logs) guard->guards.push_back(std::move(log.guard));
  guard->common_log = std::move(common_log);
  guard->audit_log = std::move(audit_log);
  LogSetup::fill(std::move(guard));
  // The guards are never dropped, and the writer threads end with the
  // process: the lines still queued when it exits would be lost, the last
  // ones before an exit often the ones that tell why.
  std::atexit(flush_tracing_logs);
}

}  // namespace

yorv_sdk::Result<void> init_tracing_log(std::string directives, std::string directory,
                                        std::string file_name_prefix) {
  std::lock_guard lock(setup_mutex());
  // An empty directory means that no log is wanted, which is a success and leaves the cell free
  // for a later set-up.
  if (LOG_GUARD.get() != nullptr || directory.empty()) return {};

  // The file is opened before the directive is parsed, so if both are bad the caller gets the file
  // error.
  auto file = platform::log::DailyFileSink::open(directory, std::move(file_name_prefix));
  if (!file) return std::unexpected(new_yorv_error(kDailyFileFailed));
  auto writer = behind_background_writer(std::move(*file), "file");
  if (!writer) return std::unexpected(new_yorv_error_with_string(writer.error().message));

  auto directive = yorv_sdk::common::parse_single_log_directive(directives);
  if (!directive) return std::unexpected(new_yorv_error(kInvalidDirective));
  auto& [target, level] = *directive;
  yorv_sdk::common::COMMON_LOG_TARGET.set(target);
  auto filter = yorv_sdk::common::build_target_filter(target, level);
  if (!filter) return std::unexpected(new_yorv_error(kInvalidDirective));

  std::vector<PendingLog> logs(1);
  logs[0].guard = std::move(writer->guard);
  logs[0].layer = std::make_shared<platform::log::FormattingLayer>(
      std::move(*filter), platform::log::LineFormat::single_log(), std::move(writer->writer));
  if (auto installed = install_layers(logs); !installed) return installed;
  // These names do not follow the directive: the core's own records go to
  // "common" and "audit" whatever target the file was set up for.
  fill_log_guard(std::move(logs), "common", "audit");
  return {};
}

yorv_sdk::Result<void> init_tracing_logs(
    std::string directory, std::string common_log, std::string common_level, std::string audit_log,
    std::string audit_level, std::vector<std::pair<std::string, std::string>> extra_logs,
    std::optional<RotationLimits> rotation_limits) {
  std::lock_guard lock(setup_mutex());
  if (LOG_GUARD.get() != nullptr) return {};

  const RotationLimits limits = rotation_limits.value_or(RotationLimits{});
  if (common_log.empty()) common_log = "common";
  if (common_level.empty()) common_level = "warn";
  yorv_sdk::common::COMMON_LOG_TARGET.set(common_log);

  // The views point into the string parameters, which must therefore not be moved from before the
  // last use of this list.
  std::vector<std::pair<std::string_view, std::string_view>> wanted;
  wanted.emplace_back(common_log, common_level);
  // The common log is always wanted, with defaults for an empty name or level. The audit and extra
  // logs are left out if either is empty.
  if (!audit_log.empty() && !audit_level.empty()) wanted.emplace_back(audit_log, audit_level);
  for (const auto& [name, level] : extra_logs) {
    if (!name.empty() && !level.empty()) wanted.emplace_back(name, level);
  }

  std::vector<PendingLog> logs;
  logs.reserve(wanted.size());
  for (const auto& [name, level] : wanted) {
    yorv_sdk::log::DualRollingConfig config(directory, std::string(name));
    config.max_file_size = limits.max_file_size;
    config.max_files = static_cast<std::size_t>(limits.max_files);
    config.rotate_daily = limits.rotate_daily;
    auto file = yorv_sdk::log::DualRollingConfig::build(std::move(config));
    // A failure at one name drops the logs built so far. Nothing is installed and the cell is
    // still empty, so a later call can try again.
    if (!file) return std::unexpected(new_yorv_error_with_string(file.error().message));
    auto writer = behind_background_writer(std::move(*file), name);
    if (!writer) return std::unexpected(new_yorv_error_with_string(writer.error().message));
    PendingLog& log = logs.emplace_back();
    log.guard = std::move(writer->guard);

    auto filter = yorv_sdk::common::build_target_filter(name, level);
    if (!filter) return std::unexpected(new_yorv_error(kInvalidDirective));
    log.layer = std::make_shared<platform::log::FormattingLayer>(
        std::move(*filter), platform::log::LineFormat::multi_log(), std::move(writer->writer));
  }
  // Installing comes before filling the cell: filled first, a failed install would make each later
  // set-up return success without any log.
  if (auto installed = install_layers(logs); !installed) return installed;
  fill_log_guard(std::move(logs), std::move(common_log), std::move(audit_log));
  return {};
}

// Does nothing until a set-up has filled the cell. It takes no set-up mutex, so it does not wait
// for a set-up in progress.
void flush_tracing_logs() {
  LogGuard* guard = LOG_GUARD.get();
  if (guard == nullptr) return;
  for (platform::log::WriterGuard& writer : guard->guards) writer.flush();
}

}  // namespace yorvnativeclient_core::common

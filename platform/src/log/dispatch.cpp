/*
 * Holds the one global log subscriber and carries records from any thread to its layers. install
 * publishes a subscriber together with its most verbose level; emit loads the pointer, fills in a
 * missing time and thread id, and calls dispatch. Readers use the atomics without a lock, while
 * the registry mutex orders install and uninstall among themselves. The registry keeps a reference
 * to each installed subscriber, so a thread that loaded the pointer just before uninstall can
 * still use it.
 */
#include "platform/log/dispatch.h"

#include <algorithm>
#include <mutex>

namespace platform::log {

namespace detail {
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::off)};
}  // namespace detail

namespace {

// Does not own its target; Registry::installed does.
std::atomic<const Subscriber*> g_subscriber{nullptr};

struct Registry {
  std::mutex mutex;
  // Every subscriber ever installed: see the header on why none is freed.
  std::vector<std::shared_ptr<Subscriber>> installed;
};

Registry& registry() {
  // Never destroyed: threads may still log while statics are torn down.
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

Subscriber::Subscriber(std::vector<std::shared_ptr<Layer>> layers) : layers_(std::move(layers)) {
  // Nulls go first, because the loop below and later calls dereference each layer without a check.
  std::erase(layers_, nullptr);
  for (const auto& layer : layers_) max_level_ = more_verbose(max_level_, layer->max_level());
}

bool Subscriber::enabled(Level level, std::string_view target) const noexcept {
  return std::any_of(layers_.begin(), layers_.end(),
                     [&](const auto& layer) { return layer->enabled(level, target); });
}

void Subscriber::dispatch(const Record& record) const noexcept {
  for (const auto& layer : layers_) {
    // Asked again for each layer, since enabled is true as soon as one layer wants the record: a
    // debug record meant for one layer must not reach another that stops at warn.
    if (layer->enabled(record.level, record.target)) layer->on_record(record);
  }
}

Result<void> install(std::shared_ptr<Subscriber> subscriber) {
  if (!subscriber)
    return make_error(Errc::invalid_argument, "cannot install a null log subscriber");
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // Relaxed is enough here: the pointer changes only under this mutex.
  if (g_subscriber.load(std::memory_order_relaxed) != nullptr) {
    return make_error(Errc::unavailable, "a global log subscriber is already installed");
  }
  // A subscriber may come back after uninstall, and this keeps it from being listed twice. The
  // list must own it before the pointer is published.
  if (std::find(reg.installed.begin(), reg.installed.end(), subscriber) == reg.installed.end()) {
    reg.installed.push_back(subscriber);
  }
  // Publish the subscriber before the level that lets callers reach it.
  g_subscriber.store(subscriber.get(), std::memory_order_release);
  detail::g_max_level.store(static_cast<std::uint8_t>(subscriber->max_level()),
                            std::memory_order_release);
  return {};
}

std::shared_ptr<Subscriber> uninstall() {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  // The level drops before the pointer is cleared, the reverse of install. Threads that already
  // hold the pointer may still deliver records after this returns.
  detail::g_max_level.store(static_cast<std::uint8_t>(Level::off), std::memory_order_release);
  const Subscriber* previous = g_subscriber.exchange(nullptr, std::memory_order_acq_rel);
  if (previous == nullptr) return nullptr;
  auto kept = std::find_if(reg.installed.begin(), reg.installed.end(),
                           [&](const auto& subscriber) { return subscriber.get() == previous; });
  return kept == reg.installed.end() ? nullptr : *kept;
}

bool is_installed() noexcept {
  return g_subscriber.load(std::memory_order_acquire) != nullptr;
}

namespace detail {
bool subscriber_enabled(Level level, std::string_view target) noexcept {
  const Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  return subscriber != nullptr && subscriber->enabled(level, target);
}
}  // namespace detail

void emit(Record record) noexcept {
  const Subscriber* subscriber = g_subscriber.load(std::memory_order_acquire);
  if (subscriber == nullptr || record.level == Level::off) return;
  // Zero stands for "not set" in both fields, so a caller's own nonzero values are kept.
  if (record.unix_nanos == 0) record.unix_nanos = now_unix_nanos();
  if (record.thread_id == 0) record.thread_id = current_thread_id();
  subscriber->dispatch(record);
}

void emit_message(Level level, std::string_view target, std::string_view module_path,
                  std::string_view message, std::span<const Field> fields, std::string_view file,
                  std::uint32_t line) noexcept {
  Record record;
  record.level = level;
  record.target = target;
  record.module_path = module_path;
  record.message = message;
  record.fields = fields;
  record.file = file;
  record.line = line;
  emit(record);
}

}  // namespace platform::log

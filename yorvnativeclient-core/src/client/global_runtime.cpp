#include "yorvnativeclient_core/client/global_runtime.h"

#include <pthread.h>

#include <mutex>

#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::common {
namespace {

// Never destroyed: the exit stops the runtime (so that no task runs beside
// the exit handlers of the libraries it uses) but does not join it.
struct GlobalRuntimeCell {
  std::mutex mutex;
  std::shared_ptr<platform::Runtime> runtime;
};

GlobalRuntimeCell* fresh_cell();

GlobalRuntimeCell*& cell_slot() {
  static GlobalRuntimeCell* cell = fresh_cell();
  return cell;
}

// A child forked from this process has none of the runtime's threads (and
// its mutex may have been held by one of them): it gets a cell of its own
// and builds its runtime on first use. The parent's cell is left as it is.
void forget_in_child() { cell_slot() = new GlobalRuntimeCell; }

GlobalRuntimeCell* fresh_cell() {
  pthread_atfork(nullptr, nullptr, forget_in_child);
  return new GlobalRuntimeCell;
}

GlobalRuntimeCell& global_runtime_cell() { return *cell_slot(); }

}  // namespace

std::size_t global_runtime_worker_threads() noexcept {
  return platform::available_parallelism();
}

yorv_sdk::Result<std::shared_ptr<platform::Runtime>> init_global_runtime() {
  GlobalRuntimeCell& cell = global_runtime_cell();
  std::lock_guard lock(cell.mutex);
  if (!cell.runtime) {
    platform::RuntimeOptions options;
    options.worker_threads = global_runtime_worker_threads();
    options.name = "yorv-core";
    auto built = platform::Runtime::create(std::move(options));
    if (!built) {
      return std::unexpected(
          new_yorv_error_with_string("build global runtime error: " + built.error().message));
    }
    (*built)->stop_at_exit();
    cell.runtime = std::move(*built);
  }
  return cell.runtime;
}

}  // namespace yorvnativeclient_core::common

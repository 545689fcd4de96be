#pragma once
// The one runtime shared by every core client built to use the process-wide
// runtime instead of one of its own.
#include <cstddef>
#include <memory>

#include "platform/runtime/runtime.h"
#include "yorv_sdk/request/error.h"

namespace yorvnativeclient_core::common {

// Worker threads of the process-wide runtime: the processors this process
// may run on (its CPU affinity), 16 when that cannot be found out.
std::size_t global_runtime_worker_threads() noexcept;

// The process-wide runtime, built on the first call and stopped only by
// the process's exit.
// Concurrent first callers wait for the one that builds it and all get the
// same runtime. When the build fails the call fails with the client error
// "build global runtime error: <reason>" and a later call tries again. A
// process forked after it was built builds one of its own on first use.
yorv_sdk::Result<std::shared_ptr<platform::Runtime>> init_global_runtime();

}  // namespace yorvnativeclient_core::common

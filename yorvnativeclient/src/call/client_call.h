#pragma once
// The calling sequence of every YorvClient method that waits on the core.
#include <Python.h>

#include <type_traits>
#include <utility>

#include "binding/binding.h"
#include "call/wait.h"
#include "client/client.h"
#include "values/errors.h"

namespace yorvnativeclient {

// Runs the operation `make` builds on the client's core with the lock
// released, then hands its value to `build` (nothing for an operation
// without a value), or raises its error.
template <class Make, class Build>
PyObject* run_core(PyObject* self, Make make, Build build) {
  std::shared_ptr<CoreClient> core = core_for_call(binding::payload<ClientState>(self));
  if (!core) return nullptr;
  auto operation = make(*core);
  auto outcome = wait_for(core->runtime, core, std::move(operation));
  if (!outcome) return nullptr;
  if (!*outcome) return raise_error(map_yorv_error(std::move(outcome->error())));
  using Value = typename std::decay_t<decltype(*outcome)>::value_type;
  if constexpr (std::is_void_v<Value>) {
    return build();
  } else {
    return build(std::move(**outcome));
  }
}

}  // namespace yorvnativeclient

#pragma once
// What a stream method acts on: the stream's payload, with the core stream
// its work keeps alive and the runtime its synchronous form waits on.
//
// A State has `stream` (a shared core stream), `runtime`, `pid` (the
// process that opened it) and `static constexpr const char* kWhat` (the
// stream's name in the error of a forked process). A State with a
// `Borrow` type is taken under a borrow by the synchronous form.
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/binding.h"
#include "binding/declare.h"
#include "call/fork.h"
#include "values/errors.h"

namespace yorvnativeclient {

namespace borrowing {

struct NoBorrow {};

template <class State, class = void>
struct BorrowOf {
  using type = NoBorrow;
};
template <class State>
struct BorrowOf<State, std::void_t<typename State::Borrow>> {
  using type = std::optional<typename State::Borrow>;
};

}  // namespace borrowing

template <class State>
struct OnStream {
  using BorrowType = typename borrowing::BorrowOf<State>::type;

  struct Acquired {
    State* state;
    BorrowType borrow;

    State& target() { return *state; }
    std::shared_ptr<void> keep() const { return state->stream; }
    const std::shared_ptr<platform::Runtime>& runtime() const { return state->runtime; }
  };

  // The payload for one call; nothing, with the error raised, in a process
  // forked after the stream was opened (its work ran on threads that do
  // not exist here) or when the object is borrowed already.
  static std::optional<Acquired> acquire(PyObject* self, binding::Access access,
                                         binding::Form form) {
    State& state = binding::payload<State>(self);
    if (state.pid != current_pid()) {
      raise_error(map_string_to_error(std::string(State::kWhat) +
                                      " was opened before this process was forked; open it "
                                      "again in this process"));
      return std::nullopt;
    }
    Acquired acquired{&state, {}};
    if constexpr (requires { typename State::Borrow; }) {
      if (form == binding::Form::sync) {
        acquired.borrow.emplace(state, access == binding::Access::exclusive);
        if (!*acquired.borrow) return std::nullopt;
      }
    }
    return acquired;
  }
};

}  // namespace yorvnativeclient

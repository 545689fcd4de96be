#pragma once
// The Python entries made from a method declaration (binding/declare.h):
// the argument binding and conversion they share, the synchronous entry
// (the work waited for with the interpreter lock released) and the
// asynchronous one (the work handed to the runtime of awaitables, a future
// of the running loop returned).
//
// A Target says what a method acts on and how the call finds it:
//   struct Target {
//     using State = ...;                  // the Python object's payload
//     struct Acquired {                   // held for the call's length
//       X& target();                      // what `call` gets first
//       std::shared_ptr<void> keep();     // what the work needs alive
//       std::shared_ptr<platform::Runtime> runtime();  // where sync waits
//     };
//     static std::optional<Acquired> acquire(PyObject* self, Access, Form);
//   };
#include <Python.h>

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/binding.h"
#include "binding/declare.h"
#include "call/bridge.h"
#include "call/held_object.h"
#include "call/wait.h"
#include "values/errors.h"

namespace yorvnativeclient::binding {

namespace impl {

template <class T>
struct IsAwaitable : std::false_type {};
template <class T>
struct IsAwaitable<asio::awaitable<T>> : std::true_type {};

template <class T>
struct IsResult : std::false_type {};
template <class V>
struct IsResult<yorv_sdk::Result<V>> : std::true_type {};

template <class T>
struct IsEither : std::false_type {};
template <class V>
struct IsEither<Either<V>> : std::true_type {};

// The value type of a call's outcome: void becomes Done, a Result its
// value.
template <class T>
struct ValueOf {
  using type = std::conditional_t<std::is_void_v<T>, Done, T>;
};
template <class V>
struct ValueOf<yorv_sdk::Result<V>> {
  using type = std::conditional_t<std::is_void_v<V>, Done, V>;
};

template <class T>
asio::awaitable<yorv_sdk::Result<typename ValueOf<T>::type>> as_result(
    asio::awaitable<T> operation) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(operation);
    co_return Done{};
  } else if constexpr (IsResult<T>::value) {
    auto outcome = co_await std::move(operation);
    if constexpr (std::is_void_v<typename T::value_type>) {
      if (!outcome) co_return std::unexpected(std::move(outcome.error()));
      co_return Done{};
    } else {
      co_return outcome;
    }
  } else {
    co_return co_await std::move(operation);
  }
}

template <class T>
bool convert_one(const Param<T>& parameter, PyObject* given, Form form, T& out) {
  if (given == nullptr) {
    out = *parameter.fallback;
    return true;
  }
  if (!Convert<T>::from(given, parameter.name, out, form)) return false;
  if constexpr (std::is_same_v<T, std::int64_t>) {
    if (parameter.non_negative && out < 0) return refuse_negative(parameter.name, out);
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    if (parameter.non_negative && out && *out < 0) return refuse_negative(parameter.name, *out);
  }
  return true;
}

// Binds vectorcall arguments to the declared parameters and converts them.
template <class... T>
bool bind(const char* function, const std::tuple<Param<T>...>& parameters, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, Form form, std::tuple<T...>& out) {
  constexpr std::size_t count = sizeof...(T);
  std::array<const char*, count> names{};
  std::size_t required_count = 0;
  std::apply(
      [&](const auto&... parameter) {
        std::size_t index = 0;
        ((names[index++] = parameter.name), ...);
        ((required_count += parameter.fallback ? 0 : 1), ...);
      },
      parameters);
  std::array<PyObject*, count == 0 ? 1 : count> in{};
  if (!parse_fast(function, std::span<const char* const>(names.data(), count), required_count, args,
                  nargs, kwnames, in.data())) {
    return false;
  }
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (convert_one(std::get<I>(parameters), in[I], form, std::get<I>(out)) && ...);
  }(std::index_sequence_for<T...>{});
}

}  // namespace impl

// ---- The synchronous form ----

template <const auto& M>
PyObject* sync_build(auto&& value) {
  return M.build(std::integral_constant<Form, Form::sync>{}, std::move(value));
}

// Runs what a call gave in the synchronous form.
template <const auto& M, class Acquired, class Made>
PyObject* run_sync(Acquired& acquired, Made made) {
  if constexpr (impl::IsAwaitable<Made>::value) {
    auto work = impl::as_result(std::move(made));
    auto outcome = wait_for(acquired.runtime(), acquired.keep(), std::move(work),
                            M.flags.borrows_caller_memory);
    if (!outcome) return nullptr;
    if (!*outcome) return raise_error(map_yorv_error(std::move(outcome->error())));
    return sync_build<M>(std::move(**outcome));
  } else if constexpr (impl::IsEither<Made>::value) {
    if (made.now) return sync_build<M>(std::move(*made.now));
    return run_sync<M>(acquired, std::move(*made.later));
  } else if constexpr (impl::IsResult<Made>::value) {
    if (!made) return raise_error(map_yorv_error(std::move(made.error())));
    return sync_build<M>(std::move(*made));
  } else {
    return sync_build<M>(std::move(made));
  }
}

template <const auto& M>
PyObject* sync_call(PyObject* self, typename std::decay_t<decltype(M)>::Args args) {
  using Method = std::decay_t<decltype(M)>;
  // References runtime threads let go of are dropped by every call too:
  // the interpreter runs its pending calls on the main thread alone, which
  // may be waiting for other threads' work.
  drop_released_references();
  if constexpr (!std::is_same_v<std::decay_t<decltype(M.sync_body)>, std::nullptr_t>) {
    return std::apply([self](auto&&... values) { return M.sync_body(self, std::move(values)...); },
                      std::move(args));
  } else {
    using Target = typename Method::TargetType;
    auto acquired = Target::acquire(self, M.flags.access, Form::sync);
    if (!acquired) return nullptr;
    auto made = std::apply(
        [&](auto&&... values) { return M.call(acquired->target(), std::move(values)...); },
        std::move(args));
    return run_sync<M>(*acquired, std::move(made));
  }
}

template <const auto& M>
PyObject* sync_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    typename std::decay_t<decltype(M)>::Args values;
    if (!impl::bind(M.name, M.parameters, args, nargs, kwnames, Form::sync, values)) {
      return nullptr;
    }
    return sync_call<M>(self, std::move(values));
  });
}

template <const auto& M>
PyObject* sync_noargs(PyObject* self, PyObject*) {
  return guarded([&] { return sync_call<M>(self, {}); });
}

// tp_iternext: null without an error is the end (StopIteration).
template <const auto& M>
PyObject* sync_iternext(PyObject* self) {
  return guarded([&] { return sync_call<M>(self, {}); });
}

// ---- The asynchronous form ----

template <const auto& M, class V>
PyObject* async_deliver(V&& value) {
  return M.build(std::integral_constant<Form, Form::async>{}, std::move(value));
}

template <const auto& M, class Acquired, class Made>
PyObject* run_async(const nb::object& loop, Acquired& acquired, Made made, bridge::End end) {
  if constexpr (impl::IsAwaitable<Made>::value) {
    auto work = impl::as_result(std::move(made));
    using V = typename decltype(work)::value_type::value_type;
    return bridge::submit<V>(loop, acquired.keep(), std::move(work), &async_deliver<M, V>, end);
  } else if constexpr (impl::IsEither<Made>::value) {
    if (made.now) return bridge::resolved(loop, async_deliver<M>(std::move(*made.now)), end);
    return run_async<M>(loop, acquired, std::move(*made.later), end);
  } else if constexpr (impl::IsResult<Made>::value) {
    if (!made) return bridge::resolved(loop, bridge::error_value(made.error()), end);
    return bridge::resolved(loop, async_deliver<M>(std::move(*made)), end);
  } else {
    return bridge::resolved(loop, async_deliver<M>(std::move(made)), end);
  }
}

template <const auto& M, bridge::End E = bridge::End::none>
PyObject* async_call(PyObject* self, typename std::decay_t<decltype(M)>::Args args) {
  using Target = typename std::decay_t<decltype(M)>::TargetType;
  drop_released_references();
  auto acquired = Target::acquire(self, Access::shared, Form::async);
  if (!acquired) return nullptr;
  nb::object loop = bridge::running_loop();
  if (!loop) return nullptr;
  auto made =
      std::apply([&](auto&&... values) { return M.call(acquired->target(), std::move(values)...); },
                 std::move(args));
  return run_async<M>(loop, *acquired, std::move(made), E);
}

template <const auto& M>
PyObject* async_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    typename std::decay_t<decltype(M)>::Args values;
    if (!impl::bind(M.name, M.parameters, args, nargs, kwnames, Form::async, values)) {
      return nullptr;
    }
    return async_call<M>(self, std::move(values));
  });
}

template <const auto& M>
PyObject* async_noargs(PyObject* self, PyObject*) {
  return guarded([&] { return async_call<M>(self, {}); });
}

// am_anext: the end raises StopAsyncIteration through the future.
template <const auto& M>
PyObject* async_anext(PyObject* self) {
  return guarded([&] { return async_call<M, bridge::End::stop_async_iteration>(self, {}); });
}

}  // namespace yorvnativeclient::binding

#pragma once
// One declaration per method, serving both forms of its class.
//
// A method is declared once: its name, the doc of its asynchronous form,
// the stub type of its result, its parameters (C++ type, name, default),
// the call and the conversion of the call's value into a Python object.
// The call runs on the caller's thread with the interpreter lock held, once
// the arguments are converted; it starts nothing itself. It returns either
// the work to run (an asio awaitable, which owns everything it needs except
// the target object that the entry keeps alive for it), or, for a call that
// needs no waiting, its value at once, or an Either of the two. The
// conversion (`build`) gets the form and the value and returns a new
// Python object, or null with the Python error set; null without an error
// is the end of an iteration.
//
// The entries that serve each form are in binding/entries.h; the text
// signature and the typing stub are rendered from the same parameters
// (binding/classes.h).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "binding/convert.h"
#include "platform/runtime/async.h"
#include "yorv_sdk/request/error.h"

namespace yorvnativeclient::binding {

// ---- Parameters ----

template <class T>
struct Param {
  using Type = T;
  const char* name;
  // The value when the argument is left out; none for a required one.
  std::optional<T> fallback;
  // How the default shows in the text signature; null: derived from it.
  const char* shown = nullptr;
  // Refuse values below 0 (ValueError naming the argument).
  bool non_negative = false;

  Param shown_as(const char* text) const {
    Param copy = *this;
    copy.shown = text;
    return copy;
  }
  Param at_least_zero() const {
    Param copy = *this;
    copy.non_negative = true;
    return copy;
  }
};

template <class T>
Param<T> required(const char* name) {
  return Param<T>{name, std::nullopt};
}

template <class T, class D>
Param<T> defaulted(const char* name, D fallback) {
  return Param<T>{name, T(std::move(fallback))};
}

// An optional parameter whose default is None.
template <class T>
Param<std::optional<T>> or_none(const char* name) {
  return Param<std::optional<T>>{name, std::optional<T>()};
}

template <class... T>
std::tuple<Param<T>...> params(Param<T>... list) {
  return {std::move(list)...};
}

// ---- Values of the calls ----

// The value of a call that has none of its own (a Python None).
struct Done {};

// A call that answers at once in some cases and waits in others.
template <class V>
struct Either {
  std::optional<V> now;
  std::optional<asio::awaitable<yorv_sdk::Result<V>>> later;
};

// ---- Methods ----

// How a synchronous call takes the Python object (write streams only).
enum class Access { shared, exclusive };

struct Flags {
  Access access = Access::shared;
  // The work reads memory of the caller (a bytes object read in place):
  // the synchronous form waits for it to end even after an interrupt.
  bool borrows_caller_memory = false;
};

// Target: what the method acts on (binding/entries.h: OnClient, OnStream).
// SyncBody: null, or a function that replaces the generic synchronous
// flow: PyObject* (*)(PyObject* self, T...).
template <class Target, class SyncBody, class Call, class Build, class... T>
struct Method {
  using TargetType = Target;
  using Args = std::tuple<T...>;
  static constexpr std::size_t arity = sizeof...(T);

  const char* name;
  const char* doc;
  // The result's stub type; "%" stands for the class prefix of the form
  // ("" or "Async").
  const char* result;
  std::tuple<Param<T>...> parameters;
  Call call;
  Build build;
  Flags flags;
  SyncBody sync_body;
};

template <class Target, class Call, class Build, class... T>
auto method(const char* name, const char* doc, const char* result,
            std::tuple<Param<T>...> parameters, Call call, Build build, Flags flags = {}) {
  return Method<Target, std::nullptr_t, Call, Build, T...>{
      name, doc, result, std::move(parameters), std::move(call), std::move(build), flags, nullptr};
}

// The same with a synchronous form of its own.
template <class Target, class SyncBody, class Call, class Build, class... T>
auto method_with_sync_body(const char* name, const char* doc, const char* result,
                           std::tuple<Param<T>...> parameters, Call call, Build build,
                           SyncBody sync_body, Flags flags = {}) {
  return Method<Target, SyncBody, Call, Build, T...>{
      name,  doc,      result, std::move(parameters), std::move(call), std::move(build),
      flags, sync_body};
}

// A method that answers at once in both forms (no awaitable): `body` is
// PyObject* (*)(PyObject* self).
struct Immediate {
  const char* name;
  const char* doc;
  const char* result;
  PyObject* (*body)(PyObject* self);
};

// ---- Conversions every declaration shares ----

// None, whatever the value.
inline constexpr auto to_none = [](auto, auto&&...) -> PyObject* { Py_RETURN_NONE; };

}  // namespace yorvnativeclient::binding

#pragma once
// What every class of the module shares: instance boxes, type creation,
// argument parsing and conversion, and building Python values.
//
// Classes are plain heap types made from a type description: final (no subclassing), no
// __dict__, no weak references, read-only attributes, and methods declared
// with the interpreter's own method tables so that each carries its text
// signature. Every function here runs with the interpreter lock held.
#include <Python.h>

#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

namespace yorvnativeclient::binding {

namespace nb = nanobind;

// ---- Instances -------------------------------------------------------------

// A Python object holding one C++ value inline.
template <class T>
struct Box {
  PyObject_HEAD
  T value;
};

template <class T>
T& payload(PyObject* object) {
  return reinterpret_cast<Box<T>*>(object)->value;
}

// A new instance of `type` holding `value`; null with the error set.
template <class T>
PyObject* box_new(PyTypeObject* type, T value) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  new (&payload<T>(object)) T(std::move(value));
  return object;
}

template <class T>
void box_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  payload<T>(object).~T();
  type->tp_free(object);
  Py_DECREF(type);
}

// Sets the Python error of the C++ exception being handled: a Python
// error raised through nanobind is restored, running out of memory is
// MemoryError, anything else a RuntimeError with its text. Call it only
// inside a catch block.
void raise_current_exception() noexcept;

// Runs an entry's body. A C++ exception must not unwind into the
// interpreter, which would end the process: it becomes a Python error and
// the entry returns null.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    raise_current_exception();
    return nullptr;
  }
}

// tp_new of the classes Python code cannot construct.
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// A final heap type named "yorvnativeclient.<name>" from `slots` (ending
// with {0, nullptr}); null with the error set.
PyTypeObject* make_type(const char* qualified_name, int basicsize, PyType_Slot* slots);

// ---- Arguments -------------------------------------------------------------

// Parses vectorcall arguments against `names`, of which the first
// `required` must be given. Fills `out` (one borrowed entry per name, null
// when left out). False with TypeError set on a missing, repeated or
// unexpected argument.
bool parse_fast(const char* function, std::span<const char* const> names, std::size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
inline bool parse_fast(const char* function, std::initializer_list<const char*> names,
                       std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, PyObject** out) {
  return parse_fast(function, std::span<const char* const>(names.begin(), names.size()), required,
                    args, nargs, kwnames, out);
}
// The same for a tuple and a keyword dictionary (constructors).
bool parse_tuple(const char* function, std::span<const char* const> names, std::size_t required,
                 PyObject* args, PyObject* kwargs, PyObject** out);
inline bool parse_tuple(const char* function, std::initializer_list<const char*> names,
                        std::size_t required, PyObject* args, PyObject* kwargs, PyObject** out) {
  return parse_tuple(function, std::span<const char* const>(names.begin(), names.size()),
                     required, args, kwargs, out);
}

// Conversions of one parsed argument; each is false with TypeError or
// OverflowError set naming the argument. `value` null means left out: the
// target keeps its default. The optional forms take None as left out; the
// others refuse None.
bool get_str(PyObject* value, const char* name, std::string& out);
bool get_opt_str(PyObject* value, const char* name, std::optional<std::string>& out);
bool get_i64(PyObject* value, const char* name, std::int64_t& out);
bool get_opt_i64(PyObject* value, const char* name, std::optional<std::int64_t>& out);
bool get_u64(PyObject* value, const char* name, std::uint64_t& out);
bool get_opt_u64(PyObject* value, const char* name, std::optional<std::uint64_t>& out);
bool get_bool(PyObject* value, const char* name, bool& out);
// A sequence that is not a str (nor bytes); a new reference to a list or
// tuple of its items in `out`.
bool get_sequence(PyObject* value, const char* name, nb::object& out);

// Parses a METH_FASTCALL | METH_KEYWORDS call into `in`, returning null
// from the enclosing method on failure.
#define YORV_PARSE(function, required, ...)                                           \
  PyObject* in[16];                                                                   \
  if (!parse_fast(function, {__VA_ARGS__}, required, args, nargs, \
                  kwnames, in)) {                                                     \
    return nullptr;                                                                   \
  }

// One METH_FASTCALL | METH_KEYWORDS entry whose doc is its text signature.
#define YORV_FAST(name, function, signature)                                       \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function)),   \
   METH_FASTCALL | METH_KEYWORDS, signature "\n--\n\n"}

// The pickling entry of a class: its doc is only its text signature, so that
// inspect sees "($self)" like on every other method.
#define YORV_GETNEWARGS(function) \
  {"__getnewargs__", function, METH_NOARGS, "__getnewargs__($self)\n--\n\n"}

// ---- Values ----------------------------------------------------------------

PyObject* new_str(std::string_view text);
PyObject* new_opt_str(const std::optional<std::string>& text);
PyObject* new_i64(std::int64_t value);
PyObject* new_opt_i64(const std::optional<std::int64_t>& value);
PyObject* new_u64(std::uint64_t value);
PyObject* new_bool(bool value);
PyObject* new_str_list(const std::vector<std::string>& items);
// A tuple of the given new references, taking them over; null entries
// (failed conversions) make it fail.
PyObject* new_tuple(std::initializer_list<PyObject*> items);

// ---- Errors ----------------------------------------------------------------

// TypeError "argument '<name>': expected <what>, got <type>".
void argument_type_error(const char* name, const char* expected, PyObject* value);

}  // namespace yorvnativeclient::binding

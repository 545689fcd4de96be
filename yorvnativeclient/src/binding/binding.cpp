/*
 * Shared plumbing between Python calls and C++ code: it turns call arguments into C++ values, C++
 * results into new Python references, and C++ exceptions into Python errors. A call first goes
 * through parse_fast or parse_tuple, which fill one slot per parameter name with a borrowed
 * pointer or null. The get_ functions then convert single slots, and the new_ functions build the
 * value to return. Failure follows the interpreter's convention, a false or null result with a
 * Python error set, so a caller should stop and pass it on.
 */
#include "binding/binding.h"

#include <cstring>
#include <exception>
#include <new>

namespace yorvnativeclient::binding {
namespace {

// Text after the last dot: "yorvnativeclient.Thing" gives "Thing", and a name without a dot comes
// back whole. The result points into tp_name, so nobody frees it.
const char* short_name(PyTypeObject* type) {
  const char* dot = std::strrchr(type->tp_name, '.');
  return dot != nullptr ? dot + 1 : type->tp_name;
}

// Finds the slot by a linear search over the names. A slot that is already filled, by position or
// by an earlier keyword, counts as a repeated argument, which is why both parsers null the slots
// and place the positional arguments first.
bool place(const char* function, std::span<const char* const> names, PyObject* key,
           PyObject* value, PyObject** out) {
  std::size_t index = 0;
  for (const char* name : names) {
    if (PyUnicode_CompareWithASCIIString(key, name) == 0) {
      if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                     name);
        return false;
      }
      out[index] = value;
      return true;
    }
    ++index;
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
  return false;
}

// Has to pass before the positional arguments are copied, because `out` has room for only `count`
// entries.
bool check_positional(const char* function, std::size_t count, Py_ssize_t given) {
  if (static_cast<std::size_t>(given) <= count) return true;
  PyErr_Format(PyExc_TypeError, "%s() takes at most %zu positional arguments (%zd given)",
               function, count, given);
  return false;
}

// Looks only at the first `required` slots, so required parameters must lead the name list. With
// names {a, b} and required 1, a null a fails while a null b is left to its default.
bool check_required(const char* function, std::span<const char* const> names,
                    std::size_t required, PyObject** out) {
  std::size_t index = 0;
  for (const char* name : names) {
    if (index >= required) break;
    if (out[index] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, name);
      return false;
    }
    ++index;
  }
  return true;
}

}  // namespace

void raise_current_exception() noexcept {
  // Rethrowing lets the handlers sort the exception by type. The specific handlers must stay ahead
  // of std::exception, which is a base of std::bad_alloc and would otherwise turn it into a
  // RuntimeError.
  try {
    throw;
  } catch (nb::python_error& error) {
    error.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception");
  }
}

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", short_name(type));
  return nullptr;
}

PyTypeObject* make_type(const char* qualified_name, int basicsize, PyType_Slot* slots) {
  // Py_TPFLAGS_BASETYPE is left out, and that is what makes Python refuse to subclass the type.
  unsigned int flags = Py_TPFLAGS_DEFAULT;
#ifdef Py_TPFLAGS_IMMUTABLETYPE
  // Set only where the Python headers define it; assigning to or deleting attributes of the type
  // then raises TypeError.
  flags |= Py_TPFLAGS_IMMUTABLETYPE;
#endif
  PyType_Spec type_description{qualified_name, basicsize, 0, flags, slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_description));
}

bool parse_fast(const char* function, std::span<const char* const> names, std::size_t required,
                PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = nullptr;
  if (!check_positional(function, names.size(), nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      // Keyword values follow the positional ones in `args`: with nargs 2 and kwnames ("c",), the
      // value of c is args[2].
      if (!place(function, names, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], out)) {
        return false;
      }
    }
  }
  return check_required(function, names, required, out);
}

bool parse_tuple(const char* function, std::span<const char* const> names, std::size_t required,
                 PyObject* args, PyObject* kwargs, PyObject** out) {
  for (std::size_t i = 0; i < names.size(); ++i) out[i] = nullptr;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (!check_positional(function, names.size(), nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // Keys and values come out borrowed, so the entries in `out` stay valid only while the
    // caller's dictionary holds them.
    while (PyDict_Next(kwargs, &position, &key, &value)) {
      // The name comparison in place() requires a str object, so other keys are turned away first.
      if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
        return false;
      }
      if (!place(function, names, key, value, out)) return false;
    }
  }
  return check_required(function, names, required, out);
}

void argument_type_error(const char* name, const char* expected, PyObject* value) {
  PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %s", name, expected,
               Py_TYPE(value)->tp_name);
}

bool get_str(PyObject* value, const char* name, std::string& out) {
  if (value == nullptr) return true;
  if (!PyUnicode_Check(value)) {
    argument_type_error(name, "str", value);
    return false;
  }
  Py_ssize_t size = 0;
  // The buffer belongs to the str object and is copied below by length, so embedded null
  // characters survive. Text that has no UTF-8 form, such as a lone surrogate, fails here with the
  // interpreter's own error.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool get_opt_str(PyObject* value, const char* name, std::optional<std::string>& out) {
  if (value == nullptr || value == Py_None) return true;
  // Converting into a temporary leaves `out` untouched when the conversion fails.
  std::string text;
  if (!get_str(value, name, text)) return false;
  out = std::move(text);
  return true;
}

bool get_i64(PyObject* value, const char* name, std::int64_t& out) {
  if (value == nullptr) return true;
  // bool is a subclass of int, so True passes this check and becomes 1.
  if (!PyLong_Check(value)) {
    argument_type_error(name, "int", value);
    return false;
  }
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  // Overflow is reported through the flag without a Python error being set, so the error is raised
  // here: 2**63 gives overflow 1, and -2**63 - 1 gives -1.
  if (overflow != 0) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': int out of range of a signed 64-bit int",
                 name);
    return false;
  }
  // -1 is also a valid argument; only a pending error tells the two apart.
  if (number == -1 && PyErr_Occurred()) return false;
  out = number;
  return true;
}

bool get_opt_i64(PyObject* value, const char* name, std::optional<std::int64_t>& out) {
  if (value == nullptr || value == Py_None) return true;
  std::int64_t number = 0;
  if (!get_i64(value, name, number)) return false;
  out = number;
  return true;
}

bool get_u64(PyObject* value, const char* name, std::uint64_t& out) {
  if (value == nullptr) return true;
  if (!PyLong_Check(value)) {
    argument_type_error(name, "int", value);
    return false;
  }
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  // The error marker equals 2**64 - 1, a valid value, so the pending error decides. Both -1 and
  // 2**64 raise OverflowError, which is replaced by one naming the argument.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Format(PyExc_OverflowError,
                   "argument '%s': int out of range of an unsigned 64-bit int", name);
    }
    return false;
  }
  out = number;
  return true;
}

bool get_opt_u64(PyObject* value, const char* name, std::optional<std::uint64_t>& out) {
  if (value == nullptr || value == Py_None) return true;
  std::uint64_t number = 0;
  if (!get_u64(value, name, number)) return false;
  out = number;
  return true;
}

bool get_bool(PyObject* value, const char* name, bool& out) {
  if (value == nullptr) return true;
  // Only True and False pass; the ints 0 and 1 are refused.
  if (!PyBool_Check(value)) {
    argument_type_error(name, "bool", value);
    return false;
  }
  out = value == Py_True;
  return true;
}

bool get_sequence(PyObject* value, const char* name, nb::object& out) {
  // Strings and byte strings are sequences too; without these checks "abc" would be taken as the
  // three items "a", "b" and "c". `value` must not be null here, as the checks read its type.
  if (PyUnicode_Check(value) || PyBytes_Check(value) || PyByteArray_Check(value) ||
      !PySequence_Check(value)) {
    argument_type_error(name, "a sequence", value);
    return false;
  }
  // A list or tuple comes back as the same object with one more reference, not as a copy; other
  // sequences are gathered into a new list.
  PyObject* items = PySequence_Fast(value, "expected a sequence");
  if (items == nullptr) return false;
  out = nb::steal(items);
  return true;
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* new_str_list(const std::vector<std::string>& items) {
  nb::object list = nb::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& item : items) {
    nb::object text = nb::steal(new_str(item));
    // The append takes its own reference, so `text` can drop its own at the end of each round. On
    // failure `list` releases the partly filled list.
    if (!text || PyList_Append(list.ptr(), text.ptr()) != 0) return nullptr;
  }
  return list.release().ptr();
}

PyObject* new_opt_str(const std::optional<std::string>& text) {
  if (!text) Py_RETURN_NONE;
  return new_str(*text);
}

PyObject* new_i64(std::int64_t value) { return PyLong_FromLongLong(value); }

PyObject* new_opt_i64(const std::optional<std::int64_t>& value) {
  if (!value) Py_RETURN_NONE;
  return new_i64(*value);
}

PyObject* new_u64(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }

PyObject* new_bool(bool value) { return PyBool_FromLong(value ? 1 : 0); }

PyObject* new_tuple(std::initializer_list<PyObject*> items) {
  bool complete = true;
  // A null item means its conversion failed and left an error set, so no tuple is made and that
  // error reaches the caller.
  for (PyObject* item : items) complete = complete && item != nullptr;
  PyObject* tuple = complete ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
  Py_ssize_t index = 0;
  for (PyObject* item : items) {
    if (tuple != nullptr) {
      // The tuple takes over the reference without a count change. When there is no tuple, the
      // other branch drops each reference instead: for {a, null, c}, a and c are released and null
      // is returned.
      PyTuple_SET_ITEM(tuple, index++, item);
    } else {
      Py_XDECREF(item);
    }
  }
  return tuple;
}

}  // namespace yorvnativeclient::binding

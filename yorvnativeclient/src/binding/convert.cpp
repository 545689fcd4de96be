/*
 * Converts single Python arguments into compound C++ values: byte buffers, string lists, worker
 * layouts, batch items and text pairs. Each conversion checks the outer Python type first and then
 * passes the elements to the get_ helpers, so an error in an element carries the name of the whole
 * argument. The form matters only to tuple_of, where it picks the exception for a wrong length.
 * After a failure the target may be partly filled, so callers should not use it.
 */
#include "binding/convert.h"

#include "call/held_object.h"
#include "call/wait.h"

namespace yorvnativeclient::binding {
namespace {

namespace listing = yorvnativeclient_core::list_stream;
using yorvnativeclient_core::yorv_client::BatchGetItem;

// Copies nothing: the view points into the bytes object and is valid only while that object lives.
std::span<const std::uint8_t> bytes_view(PyObject* bytes) {
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
          static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// A tuple of `size` items; a tuple of another length fails with ValueError
// (asynchronous form) or TypeError (synchronous form), anything else with
// TypeError.
bool tuple_of(PyObject* value, Py_ssize_t size, const char* name, const char* expected, Form form) {
  // Lists are refused even when their length fits, while tuple subclasses such as named tuples
  // pass.
  if (!PyTuple_Check(value)) {
    argument_type_error(name, expected, value);
    return false;
  }
  if (PyTuple_GET_SIZE(value) == size) return true;
  if (form == Form::async) {
    PyErr_Format(PyExc_ValueError, "argument '%s': expected %s, got a tuple of %zd items", name,
                 expected, PyTuple_GET_SIZE(value));
  } else {
    argument_type_error(name, expected, value);
  }
  return false;
}

}  // namespace

// Returns false in every case, so that a conversion can raise the error and fail in one return
// statement.
bool refuse_negative(const char* name, std::int64_t value) {
  PyErr_Format(PyExc_ValueError, "argument '%s': must not be negative, got %lld", name,
               static_cast<long long>(value));
  return false;
}

bool Convert<platform::Bytes>::from(PyObject* value, const char* name, platform::Bytes& out, Form) {
  if (!PyBytes_Check(value)) {
    argument_type_error(name, "bytes", value);
    return false;
  }
  // References other threads let go of are dropped here too, so that they
  // never pile up between the interpreter's pending calls.
  drop_released_references();
  // The view points into the Python object's own buffer, so the owner is handed over together with
  // it.
  out = platform::Bytes::from_owner(held_reference(value), bytes_view(value));
  return true;
}

bool Convert<std::vector<std::string>>::from(PyObject* value, const char* name,
                                             std::vector<std::string>& out, Form form) {
  nb::object items;
  if (!get_sequence(value, name, items)) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  out.clear();
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    std::string text;
    // None or a non-str item fails the whole argument; `out` then still holds the items before it.
    if (!get_str(PySequence_Fast_GET_ITEM(items.ptr(), i), name, text)) return false;
    out.push_back(std::move(text));
  }
  return true;
}

bool Convert<listing::DistributedInfo>::from(PyObject* value, const char* name,
                                             listing::DistributedInfo& out, Form form) {
  if (!tuple_of(value, 4, name, "a tuple of four int", form)) return false;
  std::int64_t numbers[4] = {};
  for (Py_ssize_t i = 0; i < 4; ++i) {
    if (!get_i64(PyTuple_GET_ITEM(value, i), name, numbers[i])) return false;
  }
  // The order is count, index, count, index. (2, 1, 4, 3) passes, while (0, 0, 1, 0) fails here
  // because its first count is below 1.
  if (numbers[0] < 1 || numbers[2] < 1) {
    PyErr_Format(PyExc_ValueError, "argument '%s': the worker counts must be at least 1", name);
    return false;
  }
  // An index outside its count matches no entry: that worker would list
  // nothing and report success.
  if (numbers[1] < 0 || numbers[1] >= numbers[0] || numbers[3] < 0 || numbers[3] >= numbers[2]) {
    PyErr_Format(PyExc_ValueError,
                 "argument '%s': the worker indexes must be at least 0 and below their counts",
                 name);
    return false;
  }
  out = listing::DistributedInfo{numbers[0], numbers[1], numbers[2], numbers[3]};
  return true;
}

bool Convert<std::vector<BatchGetItem>>::from(PyObject* value, const char* name,
                                              std::vector<BatchGetItem>& out, Form form) {
  nb::object items;
  if (!get_sequence(value, name, items)) return false;
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  // Every target starts out default-made, and a None for etag, size or crc64 leaves that field as
  // it is.
  out.assign(static_cast<std::size_t>(count), BatchGetItem{});
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.ptr(), i);
    BatchGetItem& target = out[static_cast<std::size_t>(i)];
    // The length check must come first, since PyTuple_GET_ITEM does not check bounds. The chain
    // stops at the first failure, so the error set by that step is the one reported. Bucket and
    // key must be str; None is accepted only for the last three.
    if (!tuple_of(item, 5, name, "tuples of (bucket, key, etag, size, crc64)", form) ||
        !get_str(PyTuple_GET_ITEM(item, 0), name, target.bucket) ||
        !get_str(PyTuple_GET_ITEM(item, 1), name, target.key) ||
        !get_opt_str(PyTuple_GET_ITEM(item, 2), name, target.etag) ||
        !get_opt_i64(PyTuple_GET_ITEM(item, 3), name, target.size) ||
        !get_opt_u64(PyTuple_GET_ITEM(item, 4), name, target.crc64)) {
      return false;
    }
    // The size is read as a signed number, so a negative one gets through the conversion and is
    // refused here; 0 and a size left as None are accepted.
    if (target.size && *target.size < 0) return refuse_negative(name, *target.size);
  }
  return true;
}

// The && chain keeps the items from being read unless the value is a tuple of exactly two. If the
// second item fails, `out.first` has already been overwritten.
bool Convert<TextPair>::from(PyObject* value, const char* name, TextPair& out, Form form) {
  return tuple_of(value, 2, name, "a tuple of two str", form) &&
         get_str(PyTuple_GET_ITEM(value, 0), name, out.first) &&
         get_str(PyTuple_GET_ITEM(value, 1), name, out.second);
}

}  // namespace yorvnativeclient::binding

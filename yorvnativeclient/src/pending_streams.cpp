// The write stream, whose core is not built yet: registered with its
// attributes and methods; no method of the client opens one yet, and each
// method fails with a YorvException naming what is missing. Also the
// attribute tables the asynchronous streams share.
#include <optional>
#include <string>
#include <vector>

#include "binding.h"
#include "errors.h"
#include "pending_streams.h"

namespace yorvnativeclient {

using namespace binding;

PyTypeObject* write_stream_type = nullptr;

namespace {

// Builds a fresh Python list, so a script that changes the list it was given leaves the C++ vector
// as it was. An empty vector gives an empty list. On failure the result is null, and the
// half-built list is released when its owner goes out of scope.
PyObject* new_str_list(const std::vector<std::string>& items) {
  nb::object list = nb::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& item : items) {
    nb::object text = nb::steal(new_str(item));
    // PyList_Append takes its own reference, so the one held by text is dropped at the end of each
    // round.
    if (!text || PyList_Append(list.ptr(), text.ptr()) != 0) return nullptr;
  }
  return list.release().ptr();
}

// #field makes the Python name equal to the member name, so renaming a member renames the
// attribute. The lambda captures nothing and therefore converts to a plain getter pointer. The
// null after it is the setter, so assignment raises AttributeError. Type must be the payload type
// of the objects the table serves.
#define YORV_FIELD(Type, field, convert)                                                       \
  {#field, [](PyObject* self, void*) -> PyObject* { return convert(payload<Type>(self).field); }, \
   nullptr, nullptr, nullptr}
// CPython reads a getset table up to the row with a null name, so each table has to end with this
// one.
#define YORV_END {nullptr, nullptr, nullptr, nullptr, nullptr}

// The arguments are left unread, so write() without data raises the same YorvException as a
// complete call.
#define YORV_MISSING(cname, what)                                                      \
  PyObject* cname(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {               \
    return raise_error(not_available(what));                                          \
  }
// For METH_NOARGS, CPython itself refuses extra arguments with a TypeError before this body runs.
#define YORV_MISSING_NOARGS(cname, what) \
  PyObject* cname(PyObject*, PyObject*) { return raise_error(not_available(what)); }

// ---- WriteStream ----

YORV_MISSING(write_write, "WriteStream.write")
YORV_MISSING(write_flush, "WriteStream.flush")
YORV_MISSING_NOARGS(write_close, "WriteStream.close")
YORV_MISSING_NOARGS(write_is_closed, "WriteStream.is_closed")
YORV_MISSING_NOARGS(write_abort, "WriteStream.abort")

PyMethodDef write_methods[] = {
    YORV_FAST("write", write_write, "write($self, data)"),
    {"close", write_close, METH_NOARGS, "close($self)\n--\n\n"},
    {"is_closed", write_is_closed, METH_NOARGS, "is_closed($self)\n--\n\n"},
    YORV_FAST("flush", write_flush, "flush($self, flush_to_remote)"),
    {"abort", write_abort, METH_NOARGS, "abort($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyGetSetDef write_stream_getset[] = {
    YORV_FIELD(WriteStreamFields, bucket, new_str),
    YORV_FIELD(WriteStreamFields, key, new_str),
    YORV_FIELD(WriteStreamFields, storage_class, new_opt_str),
    YORV_FIELD(WriteStreamFields, content_type, new_opt_str),
    YORV_FIELD(WriteStreamFields, forbid_overwrite, new_bool),
    YORV_END,
};

PyGetSetDef list_stream_getset[] = {
    YORV_FIELD(ListStreamFields, bucket, new_str),
    YORV_FIELD(ListStreamFields, prefix, new_str),
    YORV_FIELD(ListStreamFields, delimiter, new_str),
    YORV_FIELD(ListStreamFields, delimiter_recursive, new_bool),
    YORV_FIELD(ListStreamFields, max_keys, new_i64),
    YORV_FIELD(ListStreamFields, continuation_token, new_str),
    YORV_FIELD(ListStreamFields, start_after, new_str),
    YORV_FIELD(ListStreamFields, list_background_buffer_count, new_i64),
    YORV_FIELD(ListStreamFields, prefetch_concurrency, new_i64),
    YORV_END,
};

PyGetSetDef walk_stream_getset[] = {
    YORV_FIELD(WalkStreamFields, bucket, new_str),
    YORV_FIELD(WalkStreamFields, prefix, new_str),
    YORV_FIELD(WalkStreamFields, max_keys, new_i64),
    YORV_FIELD(WalkStreamFields, max_depth, new_opt_i64),
    YORV_END,
};

PyGetSetDef iterator_stream_getset[] = {
    YORV_FIELD(IteratorStreamFields, local_files, new_str_list),
    YORV_FIELD(IteratorStreamFields, max_keys, new_i64),
    YORV_FIELD(IteratorStreamFields, list_background_buffer_count, new_i64),
    YORV_FIELD(IteratorStreamFields, prefetch_concurrency, new_i64),
    YORV_END,
};

namespace {

// T sets both the size of the box and its deallocator, so it must be the type that the rows of
// getset read. The getset and methods tables must outlive the type, whose descriptors point into
// them.
template <class T>
PyTypeObject* stream_type(PyTypeObject*& cell, const char* name, PyGetSetDef* getset,
                          PyMethodDef* methods) {
  // A second call returns the same type object, without a new reference. If make_type gives null,
  // the cell stays null and the next call tries again.
  if (cell != nullptr) return cell;
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<T>)},
      {Py_tp_getset, getset},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  cell = make_type(name, sizeof(Box<T>), slots);
  return cell;
}

}  // namespace

PyTypeObject* create_write_stream_type() {
  return stream_type<WriteStreamFields>(write_stream_type, "yorvnativeclient.WriteStream",
                                        write_stream_getset, write_methods);
}

}  // namespace yorvnativeclient

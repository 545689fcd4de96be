/*
 * Wraps a core read stream in a Python object and ties it to the process that opened it. from_core
 * copies the bucket and key and records the process id, and new_read_stream moves that state into
 * a box of the type made by create_read_stream_type, which must have run before. The methods
 * compare the recorded id with the current one before anything else they do with the stream, while
 * the bucket and key attributes need no such check.
 */
#include "read_stream.h"

#include <utility>

#include "binding.h"
#include "errors.h"
#include "fork.h"

namespace yorvnativeclient {

using namespace binding;

PyTypeObject* read_stream_type = nullptr;

// Default length of read(): one chunk of the prefetch pipeline.
constexpr std::int64_t kDefaultReadLength = 1179648;

// In a forked child the stream goes to abandon first, because the threads that ran its fetches
// exist only in the parent.
ReadStreamState::~ReadStreamState() {
  if (pid != current_pid()) abandon(stream);
}

ReadStreamState ReadStreamState::from_core(std::shared_ptr<CoreReadStream> stream) {
  ReadStreamState state;
  // The names are copied before the move below, which leaves the local pointer null. The stream
  // passed in must not be null.
  state.bucket = stream->bucket();
  state.key = stream->key();
  state.stream = std::move(stream);
  state.pid = current_pid();
  return state;
}

PyObject* new_read_stream(ReadStreamState state) {
  return box_new(read_stream_type, std::move(state));
}

namespace {

// The stream for one call; null with the error raised when the stream was
// opened in the parent of this forked process (its fetches ran on threads
// that do not exist here).
CoreReadStream* stream_for_call(PyObject* self) {
  ReadStreamState& state = payload<ReadStreamState>(self);
  // A stream opened in process 100 and used in its forked child 101 fails here, while process 100
  // goes on using it.
  if (state.pid != current_pid()) {
    raise_error(map_string_to_error(
        "read stream was opened before this process was forked; open it again in this process"));
    return nullptr;
  }
  // The pointer is borrowed: the state inside self keeps the stream alive.
  return state.stream.get();
}

PyObject* read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  YORV_PARSE("read", 0, "offset", "length", "read_once");
  std::int64_t offset = 0;
  std::int64_t length = kDefaultReadLength;
  bool read_once = true;
  if (!get_i64(in[0], "offset", offset) || !get_i64(in[1], "length", length) ||
      !get_bool(in[2], "read_once", read_once)) {
    return nullptr;
  }
  // Arguments are checked first, so a bad offset in a forked child gives the argument error, not
  // the fork error.
  if (stream_for_call(self) == nullptr) return nullptr;
  return raise_error(not_available("ReadStream.read"));
}

// The name serves as both the C++ function and the text of the error, as in "ReadStream.close".
#define YORV_STREAM_PLACEHOLDER(name)                          \
  PyObject* name(PyObject* self, PyObject*) {                  \
    if (stream_for_call(self) == nullptr) return nullptr;      \
    return raise_error(not_available("ReadStream." #name));    \
  }

YORV_STREAM_PLACEHOLDER(close)
YORV_STREAM_PLACEHOLDER(is_closed)
YORV_STREAM_PLACEHOLDER(etag)
YORV_STREAM_PLACEHOLDER(size)
YORV_STREAM_PLACEHOLDER(crc64)
YORV_STREAM_PLACEHOLDER(fetch_etag_size_err)

PyObject* get_bucket(PyObject* self, void*) {
  return new_str(payload<ReadStreamState>(self).bucket);
}
PyObject* get_key(PyObject* self, void*) { return new_str(payload<ReadStreamState>(self).key); }

PyGetSetDef read_stream_getset[] = {
    {"bucket", get_bucket, nullptr, nullptr, nullptr},
    {"key", get_key, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython takes the part of a docstring before "--" as the signature that inspect shows.
PyMethodDef read_stream_methods[] = {
    YORV_FAST("read", read, "read($self, offset=0, length=..., read_once=True)"),
    {"close", close, METH_NOARGS, "close($self)\n--\n\n"},
    {"is_closed", is_closed, METH_NOARGS, "is_closed($self)\n--\n\n"},
    {"etag", etag, METH_NOARGS, "etag($self)\n--\n\n"},
    {"size", size, METH_NOARGS, "size($self)\n--\n\n"},
    {"crc64", crc64, METH_NOARGS, "crc64($self)\n--\n\n"},
    {"fetch_etag_size_err", fetch_etag_size_err, METH_NOARGS, "fetch_etag_size_err($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* create_read_stream_type() {
  if (read_stream_type != nullptr) return read_stream_type;
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ReadStreamState>)},
      {Py_tp_getset, read_stream_getset},
      {Py_tp_methods, read_stream_methods},
      {0, nullptr},
  };
  read_stream_type =
      make_type("yorvnativeclient.ReadStream", sizeof(Box<ReadStreamState>), slots);
  return read_stream_type;
}

}  // namespace yorvnativeclient

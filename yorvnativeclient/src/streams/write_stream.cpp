// WriteStream and the client methods that open one: put_object and
// append_object.
//
// write and close take the Python object exclusively for the whole call;
// is_closed, flush and abort share it. A call that cannot get its access
// fails at once with RuntimeError ("Already borrowed", "Already mutably
// borrowed"); it never waits. The borrow count is only touched with the
// interpreter lock held.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "binding/binding.h"
#include "call/fork.h"
#include "call/wait.h"
#include "client/client.h"
#include "streams/stream_fields.h"
#include "values/errors.h"
#include "yorvnativeclient_core/write/write_stream.h"

namespace yorvnativeclient {

using namespace binding;
using CoreWriteStream = yorvnativeclient_core::write_stream::WriteStream;
using yorvnativeclient_core::WriteParameters;

PyTypeObject* write_stream_type = nullptr;

namespace {

struct WriteStreamState {
  WriteStreamFields fields;
  std::shared_ptr<CoreWriteStream> stream;
  std::shared_ptr<platform::Runtime> runtime;
  pid_t pid = 0;
  // Shared borrows in progress, or -1 while one exclusive borrow runs.
  int borrows = 0;

  WriteStreamState() = default;
  WriteStreamState(WriteStreamState&&) = default;
  ~WriteStreamState() {
    if (pid != current_pid()) {
      abandon(stream);
      abandon(runtime);
    }
  }
};

// One borrow of the Python object for the length of a call.
class Borrow {
 public:
  Borrow(WriteStreamState& state, bool exclusive) : state_(state) {
    if (exclusive ? state.borrows != 0 : state.borrows < 0) {
      PyErr_SetString(PyExc_RuntimeError,
                      state.borrows < 0 && !exclusive ? "Already mutably borrowed"
                                                      : "Already borrowed");
      return;
    }
    taken_ = exclusive ? -1 : 1;
    state.borrows = exclusive ? -1 : state.borrows + 1;
  }
  ~Borrow() {
    if (taken_ < 0) state_.borrows = 0;
    if (taken_ > 0) --state_.borrows;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  explicit operator bool() const { return taken_ != 0; }

 private:
  WriteStreamState& state_;
  int taken_ = 0;
};

// The stream for one call; null with the error raised in a process forked
// after it was opened (its uploads ran on threads that do not exist here).
WriteStreamState* state_for_call(PyObject* self) {
  WriteStreamState& state = payload<WriteStreamState>(self);
  if (state.pid != current_pid()) {
    raise_error(map_string_to_error(
        "write stream was opened before this process was forked; open it again in this "
        "process"));
    return nullptr;
  }
  return &state;
}

asio::awaitable<yorv_sdk::Result<bool>> done(asio::awaitable<yorv_sdk::Result<void>> operation) {
  auto outcome = co_await std::move(operation);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return true;
}

// Runs `operation` of the stream under a borrow of the object and returns
// None, or raises.
template <class Make>
PyObject* run_void(PyObject* self, bool exclusive, Make make) {
  WriteStreamState* state = state_for_call(self);
  if (state == nullptr) return nullptr;
  Borrow borrow(*state, exclusive);
  if (!borrow) return nullptr;
  std::shared_ptr<CoreWriteStream> stream = state->stream;
  auto outcome = wait_for(state->runtime, stream, done(make(*stream)));
  if (!outcome) return nullptr;
  if (!*outcome) return raise_error(map_yorv_error(std::move(outcome->error())));
  Py_RETURN_NONE;
}

PyObject* write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  YORV_PARSE("write", 1, "data");
  PyObject* data = in[0];
  if (!PyBytes_Check(data)) {
    argument_type_error("data", "bytes", data);
    return nullptr;
  }
  WriteStreamState* state = state_for_call(self);
  if (state == nullptr) return nullptr;
  Borrow borrow(*state, true);
  if (!borrow) return nullptr;
  std::shared_ptr<CoreWriteStream> stream = state->stream;
  // The core reads the immutable bytes in place; the caller's reference
  // keeps them alive, and even an interrupted write is waited for before
  // returning, so nothing reads them after the call.
  const std::span<const std::uint8_t> view(
      reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data)),
      static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
  auto outcome = wait_for(state->runtime, stream, stream->async_write(view), true);
  if (!outcome) return nullptr;
  if (!*outcome) return raise_error(map_yorv_error(std::move(outcome->error())));
  return new_i64(**outcome);
}

PyObject* close(PyObject* self, PyObject*) {
  return run_void(self, true, [](CoreWriteStream& stream) { return stream.async_close(); });
}

PyObject* is_closed(PyObject* self, PyObject*) {
  WriteStreamState* state = state_for_call(self);
  if (state == nullptr) return nullptr;
  Borrow borrow(*state, false);
  if (!borrow) return nullptr;
  return new_bool(state->stream->is_closed());
}

PyObject* flush(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  YORV_PARSE("flush", 1, "flush_to_remote");
  bool flush_to_remote = false;
  if (!get_bool(in[0], "flush_to_remote", flush_to_remote)) return nullptr;
  return run_void(self, false, [flush_to_remote](CoreWriteStream& stream) {
    return stream.async_flush(flush_to_remote);
  });
}

PyObject* abort(PyObject* self, PyObject*) {
  return run_void(self, false, [](CoreWriteStream& stream) { return stream.async_abort(); });
}

PyMethodDef write_methods[] = {
    YORV_FAST("write", write, "write($self, data)"),
    {"close", close, METH_NOARGS, "close($self)\n--\n\n"},
    {"is_closed", is_closed, METH_NOARGS, "is_closed($self)\n--\n\n"},
    YORV_FAST("flush", flush, "flush($self, flush_to_remote)"),
    {"abort", abort, METH_NOARGS, "abort($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The write parameters and attribute values shared by put_object and
// append_object, from their last four arguments.
bool get_write_options(PyObject** in, WriteStreamFields& fields, WriteParameters& parameters) {
  std::optional<std::int64_t> write_part_size;
  if (!get_opt_str(in[0], "storage_class", fields.storage_class) ||
      !get_opt_i64(in[1], "write_part_size", write_part_size) ||
      !get_opt_str(in[2], "content_type", fields.content_type) ||
      !get_bool(in[3], "forbid_overwrite", fields.forbid_overwrite)) {
    return false;
  }
  if (fields.storage_class) parameters.set_storage_class(*fields.storage_class);
  parameters.write_part_size = write_part_size;
  if (fields.content_type) parameters.set_content_type(*fields.content_type);
  parameters.forbid_overwrite = fields.forbid_overwrite;
  return true;
}

template <class Make>
PyObject* open_stream(PyObject* self, WriteStreamState state, Make make) {
  std::shared_ptr<CoreClient> core = core_for_call(payload<ClientState>(self));
  if (!core) return nullptr;
  auto outcome = wait_for(core->runtime, core, make(*core));
  if (!outcome) return nullptr;
  if (!*outcome) return raise_error(map_yorv_error(std::move(outcome->error())));
  state.stream = std::shared_ptr<CoreWriteStream>(std::move(**outcome));
  state.runtime = core->runtime;
  state.pid = current_pid();
  return box_new(write_stream_type, std::move(state));
}

}  // namespace

PyTypeObject* create_write_stream_type() {
  if (write_stream_type != nullptr) return write_stream_type;
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<WriteStreamState>)},
      {Py_tp_getset, write_stream_getset<WriteStreamState>},
      {Py_tp_methods, write_methods},
      {0, nullptr},
  };
  write_stream_type =
      make_type("yorvnativeclient.WriteStream", sizeof(Box<WriteStreamState>), slots);
  return write_stream_type;
}

PyObject* client_put_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  YORV_PARSE("put_object", 2, "bucket", "key", "storage_class", "write_part_size",
             "content_type", "forbid_overwrite");
  WriteStreamState state;
  WriteParameters parameters;
  if (!get_str(in[0], "bucket", state.fields.bucket) ||
      !get_str(in[1], "key", state.fields.key) ||
      !get_write_options(in + 2, state.fields, parameters)) {
    return nullptr;
  }
  std::string bucket = state.fields.bucket;
  std::string key = state.fields.key;
  return open_stream(self, std::move(state), [&](CoreClient& core) {
    return core.async_put_object(std::move(bucket), std::move(key), std::move(parameters),
                                 std::nullopt);
  });
}

PyObject* client_append_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  YORV_PARSE("append_object", 5, "bucket", "key", "etag", "size", "crc64", "storage_class",
             "write_part_size", "content_type", "forbid_overwrite");
  WriteStreamState state;
  WriteParameters parameters;
  yorvnativeclient_core::write_stream::EtagSize existing;
  if (!get_str(in[0], "bucket", state.fields.bucket) ||
      !get_str(in[1], "key", state.fields.key) || !get_str(in[2], "etag", existing.etag) ||
      !get_i64(in[3], "size", existing.size) || !get_u64(in[4], "crc64", existing.crc64) ||
      !get_write_options(in + 5, state.fields, parameters)) {
    return nullptr;
  }
  std::string bucket = state.fields.bucket;
  std::string key = state.fields.key;
  return open_stream(self, std::move(state), [&](CoreClient& core) {
    return core.async_append_object(std::move(bucket), std::move(key), std::move(parameters),
                                    std::move(existing), std::nullopt);
  });
}

}  // namespace yorvnativeclient

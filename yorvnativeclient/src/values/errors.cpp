/*
 * Turns failures into the Python exception callers see, and defines the record object that
 * exception carries. A failure is first flattened into a PendingError by one of the two map
 * functions, then raise_error boxes a copy of its record and wraps it in an exception. Both types
 * live in globals filled by the create functions, which have to run before anything is raised. The
 * record can also be built from Python, and hands back its own constructor arguments.
 */
#include "values/errors.h"

#include <string>
#include <utility>

#include "binding/binding.h"

namespace yorvnativeclient {

using namespace binding;

PyTypeObject* yorv_error_type = nullptr;
PyObject* yorv_exception_type = nullptr;

// The error is owned here, so its strings are moved out. One that is neither a client nor a server
// error yields an empty record.
PendingError map_yorv_error(yorv_sdk::YorvError error) {
  ErrorRecord record;
  if (yorv_sdk::YorvClientError* client = error.client()) {
    record.message = std::move(client->message);
    if (client->cause) {
      // A cause already worked into the message is not added twice. Otherwise "read failed" with a
      // cause shown as "timed out" becomes "read failed, cause: timed out".
      if (!client->cause->in_message) {
        record.message += ", cause: ";
        record.message += client->cause->display();
      }
      // Only this kind of cause supplies the ec. The move has to come after display() above, which
      // still needs the cause whole.
      if (client->cause->kind == yorv_sdk::GenericErrorKind::DefaultError) {
        record.ec = std::move(client->cause->text);
      }
    }
  } else if (yorv_sdk::YorvServerError* server = error.server()) {
    record.message = std::move(server->message);
    record.status_code = server->status_code;
    record.ec = std::move(server->ec);
    record.request_id = std::move(server->request_id);
  }
  return PendingError{std::move(record)};
}

PendingError map_string_to_error(std::string message) {
  return PendingError{ErrorRecord{std::move(message), std::nullopt, {}, {}}};
}

// Null is returned on success too, so a caller can return this call's result directly. If the
// record or the exception cannot be built, the function stops there and the mapped error is not
// raised.
PyObject* raise_error(const PendingError& error) {
  nb::object record = nb::steal(box_new(yorv_error_type, error.record));
  if (!record) return nullptr;
  PyObject* exception = PyObject_CallOneArg(yorv_exception_type, record.ptr());
  if (exception == nullptr) return nullptr;
  PyErr_SetObject(yorv_exception_type, exception);
  // PyErr_SetObject takes its own reference, so the one from the call is dropped here.
  Py_DECREF(exception);
  return nullptr;
}

namespace {

PyObject* error_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* in[4];
    // Only the first name, message, is required.
    if (!parse_tuple("YorvError", {"message", "status_code", "ec", "request_id"}, 1, args, kwargs,
                     in)) {
      return nullptr;
    }
    ErrorRecord record;
    if (!get_str(in[0], "message", record.message) ||
        !get_opt_i64(in[1], "status_code", record.status_code) ||
        !get_str(in[2], "ec", record.ec) || !get_str(in[3], "request_id", record.request_id)) {
      return nullptr;
    }
    return box_new(type, std::move(record));
  });
}

// The status code picks the form: with 404 the text starts "status_code: 404, request_id: ",
// without one it is just "message: " and the message. An ec taken from a client cause is therefore
// visible only through the attribute.
PyObject* error_str(PyObject* self) {
  return guarded([&] {
    const ErrorRecord& record = payload<ErrorRecord>(self);
    std::string text;
    if (record.status_code) {
      text = "status_code: " + std::to_string(*record.status_code) +
             ", request_id: " + record.request_id + ", ec: " + record.ec +
             ", message: " + record.message;
    } else {
      text = "message: " + record.message;
    }
    return new_str(text);
  });
}

// The order must match the names error_new parses, since these values are its positional
// arguments.
PyObject* error_getnewargs(PyObject* self, PyObject*) {
  const ErrorRecord& record = payload<ErrorRecord>(self);
  return new_tuple({new_str(record.message), new_opt_i64(record.status_code),
                    new_str(record.ec), new_str(record.request_id)});
}

PyObject* get_message(PyObject* self, void*) { return new_str(payload<ErrorRecord>(self).message); }
PyObject* get_status_code(PyObject* self, void*) {
  return new_opt_i64(payload<ErrorRecord>(self).status_code);
}
PyObject* get_ec(PyObject* self, void*) { return new_str(payload<ErrorRecord>(self).ec); }
PyObject* get_request_id(PyObject* self, void*) {
  return new_str(payload<ErrorRecord>(self).request_id);
}

// No entry has a setter, so a record cannot be changed through its attributes.
PyGetSetDef error_getset[] = {
    {"message", get_message, nullptr, nullptr, nullptr},
    {"status_code", get_status_code, nullptr, nullptr, nullptr},
    {"ec", get_ec, nullptr, nullptr, nullptr},
    {"request_id", get_request_id, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef error_methods[] = {
    YORV_GETNEWARGS(error_getnewargs),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* create_yorv_error_type() {
  if (yorv_error_type != nullptr) return yorv_error_type;
  static char doc[] = "YorvError(message, status_code=None, ec=..., request_id=...)\n--\n\n";
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(error_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<ErrorRecord>)},
      {Py_tp_str, reinterpret_cast<void*>(error_str)},
      {Py_tp_getset, error_getset},
      {Py_tp_methods, error_methods},
      {Py_tp_doc, doc},
      {0, nullptr},
  };
  yorv_error_type = make_type("yorvnativeclient.YorvError", sizeof(Box<ErrorRecord>), slots);
  return yorv_error_type;
}

PyObject* create_yorv_exception_type() {
  if (yorv_exception_type != nullptr) return yorv_exception_type;
  yorv_exception_type =
      PyErr_NewException("yorvnativeclient.YorvException", PyExc_Exception, nullptr);
  // This replaces the error PyErr_NewException left. The global stays null, so a later call tries
  // again.
  if (yorv_exception_type == nullptr) {
    PyErr_SetString(PyExc_ImportError, "Failed to initialize new exception type.");
  }
  return yorv_exception_type;
}

}  // namespace yorvnativeclient

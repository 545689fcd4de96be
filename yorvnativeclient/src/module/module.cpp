// The module: its 17 classes, its exception type and its three functions,
// registered in this order.
#include <Python.h>

#include <stdexcept>

#include <nanobind/nanobind.h>

#include "binding/classes.h"
#include "call/wait.h"
#include "client/client.h"
#include "module/functions.h"
#include "streams/list_streams.h"
#include "streams/read_stream.h"
#include "streams/write_stream.h"
#include "values/errors.h"
#include "values/models.h"

namespace nb = nanobind;

namespace yorvnativeclient {
namespace {

struct Registration {
  const char* name;
  PyTypeObject* (*create)();
};

const Registration kClasses[] = {
    {"YorvClient", create_yorv_client_type},
    {"YorvAsyncClient", create_yorv_async_client_type},
    {"ListStream", create_list_stream_type},
    {"AsyncListStream", create_async_list_stream_type},
    {"WalkStream", create_walk_stream_type},
    {"AsyncWalkStream", create_async_walk_stream_type},
    {"IteratorStream", create_iterator_stream_type},
    {"AsyncIteratorStream", create_async_iterator_stream_type},
    {"ListObjectsResult", create_list_objects_result_type},
    {"YorvObject", create_yorv_object_type},
    {"YorvBucket", create_yorv_bucket_type},
    {"YorvInode", create_yorv_inode_type},
    {"WriteStream", create_write_stream_type},
    {"AsyncWriteStream", create_async_write_stream_type},
    {"ReadStream", create_read_stream_type},
    {"AsyncReadStream", create_async_read_stream_type},
    {"YorvError", create_yorv_error_type},
};

void add(nb::module_& module, const char* name, PyObject* object) {
  if (object == nullptr) throw nb::python_error();
  if (PyModule_AddObjectRef(module.ptr(), name, object) != 0) throw nb::python_error();
}

}  // namespace
}  // namespace yorvnativeclient

// The typing stub of the classes made from declarations, for the build's
// stub writer (scripts/write-stub): reached through the module's symbol,
// not through a Python attribute, so that the module's surface stays what
// it is. A new str; call with the lock held, after the import.
extern "C" __attribute__((visibility("default"))) PyObject* yorvnativeclient_stub_classes() {
  const std::string text = yorvnativeclient::binding::render_stub_classes();
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

NB_MODULE(yorvnativeclient, module) {
  using namespace yorvnativeclient;
  // The classes and the exception type are made once per process and
  // belong to the interpreter that made them.
  static PyInterpreterState* owner = nullptr;
  PyInterpreterState* current = PyInterpreterState_Get();
  if (owner != nullptr && owner != current) {
    // Thrown as a C++ exception: the module entry turns its text into the
    // ImportError itself, where a Python error would be wrapped in a generic one.
    throw std::runtime_error(
        "yorvnativeclient does not support sub-interpreters: it is bound to the "
        "first interpreter that imported it");
  }
  owner = current;
  remember_main_thread();
  for (const Registration& registration : kClasses) {
    add(module, registration.name, reinterpret_cast<PyObject*>(registration.create()));
  }
  add(module, "YorvException", create_yorv_exception_type());
  nb::object name = nb::str("yorvnativeclient");
  for (PyMethodDef* def = module_functions; def->ml_name != nullptr; ++def) {
    nb::object function = nb::steal(PyCFunction_NewEx(def, nullptr, name.ptr()));
    add(module, def->ml_name, function.ptr());
  }
}

// The module functions: log files of the process and CPU profiles. They
// keep the interpreter lock: each only starts background work.
#include "module/functions.h"

#include <algorithm>
#include <limits>
#include <string>

#include "binding/binding.h"
#include "yorvnativeclient_core/log/setup.h"
#include "yorvnativeclient_core/profile/cpu_profile.h"

namespace yorvnativeclient {

using namespace binding;

namespace {

// A set-up the core could not complete; nothing is recorded, so a later
// call may try again.
PyObject* setup_result(const yorv_sdk::Result<void>& outcome) {
  if (outcome) Py_RETURN_NONE;
  PyErr_SetString(PyExc_RuntimeError, outcome.error().message().c_str());
  return nullptr;
}

// A path text, refused with a NUL in it: the file system would end the
// path there and reach another file.
bool get_path(PyObject* value, const char* name, std::string& out) {
  if (!get_str(value, name, out)) return false;
  if (out.find('\0') == std::string::npos) return true;
  PyErr_Format(PyExc_ValueError, "argument '%s': embedded null character", name);
  return false;
}

PyObject* async_write_profile(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    YORV_PARSE("async_write_profile", 2, "seconds", "file_path", "image_width");
    std::int64_t seconds = 0;
    std::string file_path;
    std::uint64_t image_width = 1200;
    if (!get_i64(in[0], "seconds", seconds) || !get_path(in[1], "file_path", file_path) ||
        !get_u64(in[2], "image_width", image_width)) {
      return nullptr;
    }
    const auto width = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(image_width, std::numeric_limits<std::uint32_t>::max()));
    // The core logs its own failures; none reaches the caller.
    (void)yorvnativeclient_core::common::async_write_profile(seconds, std::move(file_path), width);
    Py_RETURN_NONE;
  });
}

PyObject* init_tracing_log(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    YORV_PARSE("init_tracing_log", 3, "directives", "directory", "file_name_prefix");
    std::string directives;
    std::string directory;
    std::string prefix;
    if (!get_str(in[0], "directives", directives) || !get_path(in[1], "directory", directory) ||
        !get_path(in[2], "file_name_prefix", prefix)) {
      return nullptr;
    }
    return setup_result(yorvnativeclient_core::common::init_tracing_log(
        std::move(directives), std::move(directory), std::move(prefix)));
  });
}

PyObject* init_tracing_logs(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    YORV_PARSE("init_tracing_logs", 5, "directory", "common_log", "common_level", "audit_log",
               "audit_level");
    std::string texts[5];
    static const char* const names[] = {"directory", "common_log", "common_level", "audit_log",
                                        "audit_level"};
    for (int i = 0; i < 5; ++i) {
      // The levels are not paths; the directory and the two file names are.
      const bool path = i == 0 || i == 1 || i == 3;
      if (!(path ? get_path : get_str)(in[i], names[i], texts[i])) return nullptr;
    }
    return setup_result(yorvnativeclient_core::common::init_tracing_logs(
        std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3]),
        std::move(texts[4]), {}, std::nullopt));
  });
}

}  // namespace

PyMethodDef module_functions[] = {
    YORV_FAST("async_write_profile", async_write_profile,
              "async_write_profile(seconds, file_path, image_width=1200)"),
    YORV_FAST("init_tracing_log", init_tracing_log,
              "init_tracing_log(directives, directory, file_name_prefix)"),
    YORV_FAST("init_tracing_logs", init_tracing_logs,
              "init_tracing_logs(directory, common_log, common_level, audit_log, audit_level)"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace yorvnativeclient

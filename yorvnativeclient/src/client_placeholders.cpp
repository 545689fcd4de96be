// The YorvClient methods whose core operations are not built yet: read
// streams over one object. Each checks its arguments as it will then, so that callers
// meet the same argument errors, and fails with a YorvException naming what
// is missing.
#include <optional>
#include <string>

#include "binding.h"
#include "errors.h"

namespace yorvnativeclient {

using namespace binding;

namespace {

// Checks the parsed arguments: `kinds` has one letter per parameter:
// s str, S optional str, i int, I optional int, u optional unsigned int,
// U unsigned int, b bool.
bool check(PyObject** in, const char* const* names, const char* kinds) {
  for (std::size_t i = 0; kinds[i] != '\0'; ++i) {
    std::string text;
    std::optional<std::string> maybe_text;
    std::int64_t number = 0;
    std::optional<std::int64_t> maybe_number;
    std::uint64_t unsigned_number = 0;
    std::optional<std::uint64_t> maybe_unsigned;
    bool flag = false;
    bool ok = true;
    switch (kinds[i]) {
      case 's': ok = get_str(in[i], names[i], text); break;
      case 'S': ok = get_opt_str(in[i], names[i], maybe_text); break;
      case 'i': ok = get_i64(in[i], names[i], number); break;
      case 'I': ok = get_opt_i64(in[i], names[i], maybe_number); break;
      case 'U': ok = get_u64(in[i], names[i], unsigned_number); break;
      case 'u': ok = get_opt_u64(in[i], names[i], maybe_unsigned); break;
      case 'b': ok = get_bool(in[i], names[i], flag); break;
      default: break;
    }
    if (!ok) return false;
  }
  return true;
}

#define YORV_PLACEHOLDER(cname, pyname, required, kinds, what, ...)                   \
  PyObject* cname(PyObject* self, PyObject* const* args, Py_ssize_t nargs,            \
                  PyObject* kwnames) {                                                \
    YORV_PARSE(pyname, required, __VA_ARGS__);                                        \
    static const char* const names[] = {__VA_ARGS__};                                 \
    if (!check(in, names, kinds)) return nullptr;                                     \
    return raise_error(not_available(what));                                          \
  }

}  // namespace

YORV_PLACEHOLDER(client_get_object, "get_object", 2, "ssSIubbbI", "get_object", "bucket", "key",
                 "etag", "size", "crc64", "preload", "fixed_part_size", "with_sliding_window",
                 "read_part_size")
}  // namespace yorvnativeclient

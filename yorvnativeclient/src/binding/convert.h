#pragma once
// The C++ types a method parameter or an attribute can have, each with its
// conversion from or to Python and its type as the typing stub writes it.
//
// Convert<T>::from(value, name, out, form) converts one given argument
// (never null): false with TypeError or OverflowError naming the argument.
// A tuple of the wrong length fails with ValueError in the asynchronous
// form and with TypeError in the synchronous one, as each form's callers
// were promised. The optional types take None as left out.
//
// Expose<T> makes an attribute's Python value from the stored one.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/binding.h"
#include "platform/base/bytes.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/listing/options.h"

namespace yorvnativeclient::binding {

// Refuses a negative value: ValueError naming the argument; false.
bool refuse_negative(const char* name, std::int64_t value);

// Which class a method entry serves: the one that waits or the one that
// returns awaitables.
enum class Form { sync, async };

template <class T>
struct Convert;

template <>
struct Convert<std::string> {
  static constexpr std::string_view stub = "str";
  static bool from(PyObject* value, const char* name, std::string& out, Form) {
    return get_str(value, name, out);
  }
};

template <>
struct Convert<bool> {
  static constexpr std::string_view stub = "bool";
  static bool from(PyObject* value, const char* name, bool& out, Form) {
    return get_bool(value, name, out);
  }
};

template <>
struct Convert<std::int64_t> {
  static constexpr std::string_view stub = "int";
  static bool from(PyObject* value, const char* name, std::int64_t& out, Form) {
    return get_i64(value, name, out);
  }
};

template <>
struct Convert<std::uint64_t> {
  static constexpr std::string_view stub = "int";
  static bool from(PyObject* value, const char* name, std::uint64_t& out, Form) {
    return get_u64(value, name, out);
  }
};

// Optional[T]: None or a T.
template <class T>
struct Convert<std::optional<T>> {
  static constexpr std::string_view stub_of = Convert<T>::stub;
  static bool from(PyObject* value, const char* name, std::optional<T>& out, Form form) {
    if (value == Py_None) {
      out.reset();
      return true;
    }
    T converted{};
    if (!Convert<T>::from(value, name, converted, form)) return false;
    out = std::move(converted);
    return true;
  }
};

// The bytes of a `bytes` object (or a subclass of it) for the length of a
// call. The synchronous form reads them in place: the caller's reference
// keeps them alive, and the call waits for the work even after an
// interrupt. The asynchronous form copies them, since its work outlives
// the call.
class Data {
 public:
  Data() = default;
  std::span<const std::uint8_t> span() const noexcept { return view_; }

  static bool from(PyObject* value, const char* name, Data& out, Form form);

 private:
  std::span<const std::uint8_t> view_;
  platform::Bytes owned_;
};

template <>
struct Convert<Data> {
  static constexpr std::string_view stub = "bytes";
  static bool from(PyObject* value, const char* name, Data& out, Form form) {
    return Data::from(value, name, out, form);
  }
};

// A copy of a `bytes` object's content (made without the lock when large).
template <>
struct Convert<platform::Bytes> {
  static constexpr std::string_view stub = "bytes";
  static bool from(PyObject* value, const char* name, platform::Bytes& out, Form form);
};

// A sequence of str (not a str itself).
template <>
struct Convert<std::vector<std::string>> {
  static constexpr std::string_view stub = "Sequence[str]";
  static bool from(PyObject* value, const char* name, std::vector<std::string>& out, Form form);
};

// (outer count, outer index, inner count, inner index); counts below 1
// are refused, since the listing divides by them.
template <>
struct Convert<yorvnativeclient_core::list_stream::DistributedInfo> {
  static constexpr std::string_view stub = "_DistributedInfo";
  static bool from(PyObject* value, const char* name,
                   yorvnativeclient_core::list_stream::DistributedInfo& out, Form form);
};

// (bucket, key, etag, size, crc64) items; a negative size is refused.
template <>
struct Convert<std::vector<yorvnativeclient_core::yorv_client::BatchGetItem>> {
  static constexpr std::string_view stub = "Sequence[_BatchItem]";
  static bool from(PyObject* value, const char* name,
                   std::vector<yorvnativeclient_core::yorv_client::BatchGetItem>& out, Form form);
};

// The (product, version) pair of the user agent.
using TextPair = std::pair<std::string, std::string>;
template <>
struct Convert<TextPair> {
  static constexpr std::string_view stub = "tuple[str, str]";
  static bool from(PyObject* value, const char* name, TextPair& out, Form form);
};

// The stub type of a parameter of type T.
template <class T>
std::string stub_type() {
  if constexpr (requires { Convert<T>::stub_of; }) {
    return "Optional[" + std::string(Convert<T>::stub_of) + "]";
  } else {
    return std::string(Convert<T>::stub);
  }
}

// ---- Attribute values ----

template <class T>
struct Expose;

template <>
struct Expose<std::string> {
  static constexpr std::string_view stub = "str";
  static PyObject* make(const std::string& value) { return new_str(value); }
};
template <>
struct Expose<std::optional<std::string>> {
  static constexpr std::string_view stub = "Optional[str]";
  static PyObject* make(const std::optional<std::string>& value) { return new_opt_str(value); }
};
template <>
struct Expose<std::int64_t> {
  static constexpr std::string_view stub = "int";
  static PyObject* make(std::int64_t value) { return new_i64(value); }
};
template <>
struct Expose<std::optional<std::int64_t>> {
  static constexpr std::string_view stub = "Optional[int]";
  static PyObject* make(const std::optional<std::int64_t>& value) { return new_opt_i64(value); }
};
template <>
struct Expose<bool> {
  static constexpr std::string_view stub = "bool";
  static PyObject* make(bool value) { return new_bool(value); }
};
template <>
struct Expose<std::vector<std::string>> {
  static constexpr std::string_view stub = "list[str]";
  static PyObject* make(const std::vector<std::string>& value) { return new_str_list(value); }
};
template <>
struct Expose<TextPair> {
  static constexpr std::string_view stub = "tuple[str, str]";
  static PyObject* make(const TextPair& value) {
    return new_tuple({new_str(value.first), new_str(value.second)});
  }
};

}  // namespace yorvnativeclient::binding

#pragma once
// The fields of the write and listing stream classes, shared by their
// synchronous and asynchronous forms.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binding/binding.h"

namespace yorvnativeclient {

struct WriteStreamFields {
  std::string bucket;
  std::string key;
  std::optional<std::string> storage_class;
  std::optional<std::string> content_type;
  bool forbid_overwrite = false;
};

struct ListStreamFields {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  bool delimiter_recursive = false;
  std::int64_t max_keys = 1000;
  std::string continuation_token;
  std::string start_after;
  std::int64_t list_background_buffer_count = 1;
  std::int64_t prefetch_concurrency = 0;
};

struct WalkStreamFields {
  std::string bucket;
  std::string prefix;
  std::int64_t max_keys = 1000;
  std::optional<std::int64_t> max_depth;
};

struct IteratorStreamFields {
  std::vector<std::string> local_files;
  std::int64_t max_keys = 1000;
  std::int64_t list_background_buffer_count = 1;
  std::int64_t prefetch_concurrency = 0;
};

// The fields of an instance whose payload is `State`: the payload itself
// (the asynchronous classes) or its `fields` member (the synchronous ones).
template <class State>
auto& stream_fields(PyObject* self) {
  State& state = binding::payload<State>(self);
  if constexpr (requires(State& held) { held.fields; }) {
    return state.fields;
  } else {
    return state;
  }
}

// The attribute tables, one per class form.
#define YORV_STREAM_FIELD(field, convert)                                      \
  {#field,                                                                     \
   [](PyObject* self, void*) -> PyObject* {                                    \
     return binding::convert(stream_fields<State>(self).field);                \
   },                                                                          \
   nullptr, nullptr, nullptr}
#define YORV_STREAM_FIELDS_END {nullptr, nullptr, nullptr, nullptr, nullptr}

template <class State>
inline PyGetSetDef write_stream_getset[] = {
    YORV_STREAM_FIELD(bucket, new_str),
    YORV_STREAM_FIELD(key, new_str),
    YORV_STREAM_FIELD(storage_class, new_opt_str),
    YORV_STREAM_FIELD(content_type, new_opt_str),
    YORV_STREAM_FIELD(forbid_overwrite, new_bool),
    YORV_STREAM_FIELDS_END,
};

template <class State>
inline PyGetSetDef list_stream_getset[] = {
    YORV_STREAM_FIELD(bucket, new_str),
    YORV_STREAM_FIELD(prefix, new_str),
    YORV_STREAM_FIELD(delimiter, new_str),
    YORV_STREAM_FIELD(delimiter_recursive, new_bool),
    YORV_STREAM_FIELD(max_keys, new_i64),
    YORV_STREAM_FIELD(continuation_token, new_str),
    YORV_STREAM_FIELD(start_after, new_str),
    YORV_STREAM_FIELD(list_background_buffer_count, new_i64),
    YORV_STREAM_FIELD(prefetch_concurrency, new_i64),
    YORV_STREAM_FIELDS_END,
};

template <class State>
inline PyGetSetDef walk_stream_getset[] = {
    YORV_STREAM_FIELD(bucket, new_str),
    YORV_STREAM_FIELD(prefix, new_str),
    YORV_STREAM_FIELD(max_keys, new_i64),
    YORV_STREAM_FIELD(max_depth, new_opt_i64),
    YORV_STREAM_FIELDS_END,
};

template <class State>
inline PyGetSetDef iterator_stream_getset[] = {
    YORV_STREAM_FIELD(local_files, new_str_list),
    YORV_STREAM_FIELD(max_keys, new_i64),
    YORV_STREAM_FIELD(list_background_buffer_count, new_i64),
    YORV_STREAM_FIELD(prefetch_concurrency, new_i64),
    YORV_STREAM_FIELDS_END,
};

#undef YORV_STREAM_FIELD
#undef YORV_STREAM_FIELDS_END

extern PyTypeObject* write_stream_type;
extern PyTypeObject* list_stream_type;
extern PyTypeObject* walk_stream_type;
extern PyTypeObject* iterator_stream_type;

PyTypeObject* create_write_stream_type();
PyTypeObject* create_list_stream_type();
PyTypeObject* create_walk_stream_type();
PyTypeObject* create_iterator_stream_type();

}  // namespace yorvnativeclient

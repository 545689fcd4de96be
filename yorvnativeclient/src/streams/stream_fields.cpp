// The attribute tables of the asynchronous write and listing streams.
#include <optional>
#include <string>
#include <vector>

#include "binding/binding.h"
#include "streams/stream_fields.h"

namespace yorvnativeclient {

using namespace binding;

// The attribute takes its Python name from the member through #field, so renaming a member renames
// the attribute too. The lambda captures nothing, which lets it decay to the plain getter pointer
// the table needs, and the null after it is the setter slot: the attribute is read-only.
#define YORV_FIELD(Type, field, convert)                                                       \
  {#field, [](PyObject* self, void*) -> PyObject* { return convert(payload<Type>(self).field); }, \
   nullptr, nullptr, nullptr}
// CPython walks a getset table until it meets a null name, so this entry has to stay last.
#define YORV_END {nullptr, nullptr, nullptr, nullptr, nullptr}

// The two optional members go through new_opt_str, which is given the optional itself, so an unset
// value is not flattened into an empty string first.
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

// max_depth is passed as an optional, keeping an unset depth apart from a depth of 0.
PyGetSetDef walk_stream_getset[] = {
    YORV_FIELD(WalkStreamFields, bucket, new_str),
    YORV_FIELD(WalkStreamFields, prefix, new_str),
    YORV_FIELD(WalkStreamFields, max_keys, new_i64),
    YORV_FIELD(WalkStreamFields, max_depth, new_opt_i64),
    YORV_END,
};

// local_files is converted again on each read, so the cost of a read grows with the list.
PyGetSetDef iterator_stream_getset[] = {
    YORV_FIELD(IteratorStreamFields, local_files, new_str_list),
    YORV_FIELD(IteratorStreamFields, max_keys, new_i64),
    YORV_FIELD(IteratorStreamFields, list_background_buffer_count, new_i64),
    YORV_FIELD(IteratorStreamFields, prefetch_concurrency, new_i64),
    YORV_END,
};

}  // namespace yorvnativeclient

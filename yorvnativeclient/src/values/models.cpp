/*
 * Converts objects, buckets, inodes and listing results into Python value objects. Core data is
 * first moved into a plain value struct by inner_new or from_core, then boxed by a new_ function
 * into the matching Python type, whose getters convert a member each time it is read. Objects,
 * buckets and inodes can also be constructed from Python, and their getnewargs functions return
 * the arguments that rebuild them. The type globals are shared by all of this, so each create
 * function must run before the new_ function that boxes into its type.
 */
#include "values/models.h"

#include <utility>

#include "binding/binding.h"
#include "platform/text/time.h"
#include "yorv_sdk/records/enumeration.h"

namespace yorvnativeclient {

using namespace binding;

// Null until the matching create function has run; value_type fills these cells through a
// reference.
PyTypeObject* list_objects_result_type = nullptr;
PyTypeObject* yorv_object_type = nullptr;
PyTypeObject* yorv_bucket_type = nullptr;
PyTypeObject* yorv_inode_type = nullptr;

// The time becomes text once, when the core value is converted, so Python reads a string and not a
// time object. A missing time stays missing.
std::optional<std::string> format_last_modified(const yorvnativeclient_core::OptionalTime& time) {
  if (!time) return std::nullopt;
  return platform::format_rfc1123(*time);
}

// Takes the core object by value so that its strings can be moved rather than copied; a caller
// that is done with its own should pass it with std::move.
ObjectValue ObjectValue::inner_new(yorvnativeclient_core::YorvObject object) {
  ObjectValue value;
  value.bucket = std::move(object.bucket);
  value.key = std::move(object.key);
  value.etag = std::move(object.etag);
  value.object_type = std::move(object.object_type);
  value.last_modified = format_last_modified(object.last_modified);
  // The core holds an enumeration here while Python gets its text. Without a storage class the
  // member stays unset.
  if (object.storage_class) {
    value.storage_class = std::string(yorv_sdk::as_text(*object.storage_class));
  }
  value.size = object.size;
  value.crc64 = object.crc64;
  return value;
}

InodeValue InodeValue::inner_new(yorvnativeclient_core::YorvInode inode) {
  InodeValue value;
  value.bucket = std::move(inode.bucket);
  value.key = std::move(inode.key);
  value.etag = std::move(inode.etag);
  value.last_modified = format_last_modified(inode.last_modified);
  value.size = inode.size;
  value.crc64 = inode.crc64;
  value.is_file = inode.is_file;
  return value;
}

// Keeps the objects in the order given. Each one is moved from in the loop, which is fine because
// the vector belongs to this call.
ListObjectsResultValue ListObjectsResultValue::from_core(
    std::vector<yorvnativeclient_core::YorvObject> objects,
    std::optional<std::vector<std::string>> common_prefixes) {
  ListObjectsResultValue value;
  value.contents.reserve(objects.size());
  for (auto& object : objects) value.contents.push_back(ObjectValue::inner_new(std::move(object)));
  // A missing prefix list leaves the member at its default, so Python reads a list either way and
  // cannot tell the two cases apart by type.
  if (common_prefixes) value.common_prefixes = std::move(*common_prefixes);
  return value;
}

PyObject* new_yorv_object(ObjectValue value) { return box_new(yorv_object_type, std::move(value)); }
PyObject* new_yorv_inode(InodeValue value) { return box_new(yorv_inode_type, std::move(value)); }
PyObject* new_yorv_bucket(BucketValue value) { return box_new(yorv_bucket_type, std::move(value)); }
PyObject* new_list_objects_result(ListObjectsResultValue value) {
  return box_new(list_objects_result_type, std::move(value));
}

namespace {

// A getter of one field, converted afresh on every read.
#define YORV_GETTER(Type, field, convert)                 \
  [](PyObject* self, void*) -> PyObject* {                \
    return convert(payload<Type>(self).field);            \
  }
// As each entry has a null setter, the attributes are read-only, and the Python name is the
// member's own name.
#define YORV_ATTR(Type, field, convert) \
  {#field, YORV_GETTER(Type, field, convert), nullptr, nullptr, nullptr}
#define YORV_END_ATTRS {nullptr, nullptr, nullptr, nullptr, nullptr}

// ---- YorvObject ----

PyObject* object_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // The steps are parse, convert, box: the Python object is made only after each argument has been
  // converted, so a bad argument leaves no half-filled object behind.
  return guarded([&]() -> PyObject* {
    // One slot for each name passed to parse_tuple; adding a parameter means growing both, along
    // with the indexes used below.
    PyObject* in[8];
    // The 5 is the number of required arguments: bucket to crc64 must be given, the last three may
    // be left out.
    if (!parse_tuple("YorvObject",
                     {"bucket", "key", "size", "etag", "crc64", "last_modified", "object_type",
                      "storage_class"},
                     5, args, kwargs, in)) {
      return nullptr;
    }
    ObjectValue value;
    // The chain stops at the first conversion that fails, so the error raised is about the
    // earliest bad argument in this order.
    if (!get_str(in[0], "bucket", value.bucket) || !get_str(in[1], "key", value.key) ||
        !get_i64(in[2], "size", value.size) || !get_str(in[3], "etag", value.etag) ||
        !get_u64(in[4], "crc64", value.crc64) ||
        !get_opt_str(in[5], "last_modified", value.last_modified) ||
        !get_str(in[6], "object_type", value.object_type) ||
        !get_opt_str(in[7], "storage_class", value.storage_class)) {
      return nullptr;
    }
    return box_new(type, std::move(value));
  });
}

// Must list the values in the order object_new parses them. A swap of two strings, such as key and
// etag, would go unnoticed by the type checks and rebuild a wrong object.
PyObject* object_getnewargs(PyObject* self, PyObject*) {
  const ObjectValue& v = payload<ObjectValue>(self);
  // crc64 goes out as unsigned and is read back with get_u64, so a checksum above the signed
  // 64-bit maximum survives the round trip.
  return new_tuple({new_str(v.bucket), new_str(v.key), new_i64(v.size), new_str(v.etag),
                    new_u64(v.crc64), new_opt_str(v.last_modified), new_str(v.object_type),
                    new_opt_str(v.storage_class)});
}

PyGetSetDef object_getset[] = {
    YORV_ATTR(ObjectValue, bucket, new_str),
    YORV_ATTR(ObjectValue, key, new_str),
    YORV_ATTR(ObjectValue, size, new_i64),
    YORV_ATTR(ObjectValue, etag, new_str),
    YORV_ATTR(ObjectValue, crc64, new_u64),
    YORV_ATTR(ObjectValue, last_modified, new_opt_str),
    YORV_ATTR(ObjectValue, object_type, new_str),
    YORV_ATTR(ObjectValue, storage_class, new_opt_str),
    YORV_END_ATTRS,
};

PyMethodDef object_methods[] = {
    YORV_GETNEWARGS(object_getnewargs),
    {nullptr, nullptr, 0, nullptr},
};

// ---- YorvBucket ----

PyObject* bucket_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* in[4];
    // All four names are required, so a bucket has no optional part.
    if (!parse_tuple("YorvBucket", {"name", "bucket_type", "az_redundancy", "project_name"}, 4,
                     args, kwargs, in)) {
      return nullptr;
    }
    BucketValue value;
    if (!get_str(in[0], "name", value.name) || !get_str(in[1], "bucket_type", value.bucket_type) ||
        !get_str(in[2], "az_redundancy", value.az_redundancy) ||
        !get_str(in[3], "project_name", value.project_name)) {
      return nullptr;
    }
    return box_new(type, std::move(value));
  });
}

// Same order as the names in bucket_new. All four are strings, so no type check would catch a
// mix-up.
PyObject* bucket_getnewargs(PyObject* self, PyObject*) {
  const BucketValue& v = payload<BucketValue>(self);
  return new_tuple({new_str(v.name), new_str(v.bucket_type), new_str(v.az_redundancy),
                    new_str(v.project_name)});
}

PyGetSetDef bucket_getset[] = {
    YORV_ATTR(BucketValue, name, new_str),
    YORV_ATTR(BucketValue, bucket_type, new_str),
    YORV_ATTR(BucketValue, az_redundancy, new_str),
    YORV_ATTR(BucketValue, project_name, new_str),
    YORV_END_ATTRS,
};

PyMethodDef bucket_methods[] = {
    YORV_GETNEWARGS(bucket_getnewargs),
    {nullptr, nullptr, 0, nullptr},
};

// ---- YorvInode ----

PyObject* inode_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* in[7];
    // Six of the seven are required, so is_file has to come before the optional last_modified. The
    // sixth positional argument thus differs between the classes: is_file here, last_modified in
    // YorvObject.
    if (!parse_tuple("YorvInode",
                     {"bucket", "key", "size", "etag", "crc64", "is_file", "last_modified"}, 6,
                     args, kwargs, in)) {
      return nullptr;
    }
    InodeValue value;
    if (!get_str(in[0], "bucket", value.bucket) || !get_str(in[1], "key", value.key) ||
        !get_i64(in[2], "size", value.size) || !get_str(in[3], "etag", value.etag) ||
        !get_u64(in[4], "crc64", value.crc64) || !get_bool(in[5], "is_file", value.is_file) ||
        !get_opt_str(in[6], "last_modified", value.last_modified)) {
      return nullptr;
    }
    return box_new(type, std::move(value));
  });
}

// Follows the parameter order of inode_new, with is_file ahead of last_modified.
PyObject* inode_getnewargs(PyObject* self, PyObject*) {
  const InodeValue& v = payload<InodeValue>(self);
  return new_tuple({new_str(v.bucket), new_str(v.key), new_i64(v.size), new_str(v.etag),
                    new_u64(v.crc64), new_bool(v.is_file), new_opt_str(v.last_modified)});
}

PyGetSetDef inode_getset[] = {
    YORV_ATTR(InodeValue, bucket, new_str),
    YORV_ATTR(InodeValue, key, new_str),
    YORV_ATTR(InodeValue, size, new_i64),
    YORV_ATTR(InodeValue, etag, new_str),
    YORV_ATTR(InodeValue, crc64, new_u64),
    YORV_ATTR(InodeValue, is_file, new_bool),
    YORV_ATTR(InodeValue, last_modified, new_opt_str),
    YORV_END_ATTRS,
};

PyMethodDef inode_methods[] = {
    YORV_GETNEWARGS(inode_getnewargs),
    {nullptr, nullptr, 0, nullptr},
};

// ---- ListObjectsResult ----

PyObject* result_contents(PyObject* self, void*) {
  // Builds a new list of new objects on each read, copying each value. Changing the returned list
  // does not change the result, and a loop that reads the attribute on each pass pays for the
  // whole copy each time.
  return guarded([&]() -> PyObject* {
    const ListObjectsResultValue& v = payload<ListObjectsResultValue>(self);
    // PyList_New leaves the slots null, so the list must not reach Python code before the loop has
    // filled them.
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(v.contents.size())));
    if (!list) return nullptr;
    Py_ssize_t index = 0;
    for (const ObjectValue& object : v.contents) {
      PyObject* item = new_yorv_object(object);
      // Returning here drops the list through its owner, which also frees the items already
      // stored; slots still null are skipped.
      if (item == nullptr) return nullptr;
      // PyList_SET_ITEM steals the reference, so the item must not be released here.
      PyList_SET_ITEM(list.ptr(), index++, item);
    }
    // Gives up ownership, so that the caller receives the reference and the destructor does not
    // drop it.
    return list.release().ptr();
  });
}

// Like contents, a new list on each read, empty when the result holds no prefixes.
PyObject* result_common_prefixes(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    const ListObjectsResultValue& v = payload<ListObjectsResultValue>(self);
    nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(v.common_prefixes.size())));
    if (!list) return nullptr;
    Py_ssize_t index = 0;
    for (const std::string& prefix : v.common_prefixes) {
      PyObject* item = new_str(prefix);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.ptr(), index++, item);
    }
    return list.release().ptr();
  });
}

PyGetSetDef result_getset[] = {
    {"contents", result_contents, nullptr, nullptr, nullptr},
    {"common_prefixes", result_common_prefixes, nullptr, nullptr, nullptr},
    YORV_END_ATTRS,
};

// Makes a type once and stores it in the caller's global, so repeated calls return the same type.
// T has to be the struct the constructor boxes and the getters read, since it also fixes the
// deallocator and the object size.
template <class T>
PyTypeObject* value_type(PyTypeObject*& cell, const char* name, newfunc constructor,
                         PyGetSetDef* getset, PyMethodDef* methods, char* doc) {
  if (cell != nullptr) return cell;
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<T>)},
      {Py_tp_getset, getset},
      {methods != nullptr ? Py_tp_methods : 0, methods},
      {doc != nullptr ? Py_tp_doc : 0, doc},
      {0, nullptr},
  };
  // Slots with id 0 end the list early: keep the present ones first.
  PyType_Slot packed[6];
  // With methods and doc present, five slots and the terminator fill all six places. For
  // ListObjectsResult both are null, so three slots are kept and the terminator lands at index 3.
  // Another slot above needs a larger array here.
  int count = 0;
  for (const PyType_Slot& slot : slots) {
    if (slot.slot != 0) packed[count++] = slot;
  }
  packed[count] = {0, nullptr};
  // The size must be that of the same Box that box_dealloc was instantiated for.
  cell = make_type(name, sizeof(Box<T>), packed);
  return cell;
}

}  // namespace

PyTypeObject* create_list_objects_result_type() {
  // This type gets no argument parser, no getnewargs and no doc; its values come from
  // new_list_objects_result.
  return value_type<ListObjectsResultValue>(list_objects_result_type,
                                            "yorvnativeclient.ListObjectsResult", no_constructor,
                                            result_getset, nullptr, nullptr);
}

PyTypeObject* create_yorv_object_type() {
  // CPython takes the text before the "--" line as the call signature. It has to be kept in step
  // with object_new by hand: five plain parameters, then three with defaults.
  static char doc[] =
      "YorvObject(bucket, key, size, etag, crc64, last_modified=None, object_type=..., "
      "storage_class=None)\n--\n\n";
  return value_type<ObjectValue>(yorv_object_type, "yorvnativeclient.YorvObject", object_new,
                                 object_getset, object_methods, doc);
}

PyTypeObject* create_yorv_bucket_type() {
  static char doc[] = "YorvBucket(name, bucket_type, az_redundancy, project_name)\n--\n\n";
  return value_type<BucketValue>(yorv_bucket_type, "yorvnativeclient.YorvBucket", bucket_new,
                                 bucket_getset, bucket_methods, doc);
}

PyTypeObject* create_yorv_inode_type() {
  // The order and the single default mirror the names and the count of 6 in inode_new.
  static char doc[] =
      "YorvInode(bucket, key, size, etag, crc64, is_file, last_modified=None)\n--\n\n";
  return value_type<InodeValue>(yorv_inode_type, "yorvnativeclient.YorvInode", inode_new,
                                inode_getset, inode_methods, doc);
}

}  // namespace yorvnativeclient

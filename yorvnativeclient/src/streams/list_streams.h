#pragma once
// The listing streams, each in a synchronous form (a Python iterator) and
// an asynchronous one (an asynchronous iterator): ListStream
// (list_objects), IteratorStream (list_objects_from_local_files) and
// WalkStream (walk), over one core stream whose background lister
// produces the pages.
#include <Python.h>
#include <sys/types.h>

#include <memory>
#include <utility>

#include "binding/convert.h"
#include "call/fork.h"
#include "platform/runtime/runtime.h"
#include "streams/stream_fields.h"
#include "yorvnativeclient_core/listing/iterator_stream.h"
#include "yorvnativeclient_core/listing/list_stream.h"
#include "yorvnativeclient_core/listing/walk_stream.h"

namespace yorvnativeclient {

using CoreListStream = yorvnativeclient_core::list_stream::ListStream;
using CoreIteratorStream = yorvnativeclient_core::iterator_stream::IteratorStream;
using CoreWalkStream = yorvnativeclient_core::walk_stream::WalkStream;

// The payload of a listing stream of either form: the attribute values,
// the core stream, and the runtime its synchronous calls wait on (the
// opening client's).
template <class Fields, class Core>
struct ListingState {
  Fields fields;
  std::shared_ptr<Core> stream;
  std::shared_ptr<platform::Runtime> runtime;
  pid_t pid = 0;

  ListingState() = default;
  ListingState(ListingState&&) = default;
  ~ListingState() {
    if (pid != current_pid()) {
      abandon(stream);
      abandon(runtime);
    }
  }
};

struct ListState : ListingState<ListStreamFields, CoreListStream> {
  static constexpr const char* kWhat = "ListStream";
};
struct IteratorState : ListingState<IteratorStreamFields, CoreIteratorStream> {
  static constexpr const char* kWhat = "IteratorStream";
};
struct WalkState : ListingState<WalkStreamFields, CoreWalkStream> {
  static constexpr const char* kWhat = "WalkStream";
};

PyTypeObject* create_list_stream_type();
PyTypeObject* create_async_list_stream_type();
PyTypeObject* create_iterator_stream_type();
PyTypeObject* create_async_iterator_stream_type();
PyTypeObject* create_walk_stream_type();
PyTypeObject* create_async_walk_stream_type();

// New stream objects of `form`; null with the error set.
PyObject* new_listing(binding::Form form, ListState state);
PyObject* new_listing(binding::Form form, IteratorState state);
PyObject* new_listing(binding::Form form, WalkState state);

}  // namespace yorvnativeclient

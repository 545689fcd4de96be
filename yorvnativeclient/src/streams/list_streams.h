#pragma once
// The listing streams, each in a synchronous form (a Python iterator) and
// an asynchronous one (an asynchronous iterator): ListStream
// (list_objects), IteratorStream (list_objects_from_local_files) and
// WalkStream (walk), over one core stream whose background lister
// produces the pages.
#include <Python.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/convert.h"
#include "call/fork.h"
#include "platform/runtime/runtime.h"
#include "streams/handed_pages.h"
#include "streams/stream_fields.h"
#include "values/models.h"
#include "yorvnativeclient_core/listing/iterator_stream.h"
#include "yorvnativeclient_core/listing/list_stream.h"
#include "yorvnativeclient_core/listing/walk_stream.h"

namespace yorvnativeclient {

using CoreListStream = yorvnativeclient_core::list_stream::ListStream;
using CoreIteratorStream = yorvnativeclient_core::iterator_stream::IteratorStream;
using CoreWalkStream = yorvnativeclient_core::walk_stream::WalkStream;

// A page of ListStream or IteratorStream, ready for Python.
struct PageValue {
  ListObjectsResultValue result;
  std::optional<yorvnativeclient_core::list_stream::ReadStreams> read_streams;
  std::optional<PagePosition> position;  // ListStream's pages only
};

// A page of WalkStream, ready for Python.
struct WalkValue {
  std::string prefix;
  ListObjectsResultValue result;
};

// The payload of a listing stream of either form: the attribute values,
// the core stream, the runtime its synchronous calls wait on (the opening
// client's), and its pages on their way to Python.
template <class Fields, class Core, class Page>
struct ListingState {
  Fields fields;
  std::shared_ptr<Core> stream;
  std::shared_ptr<platform::Runtime> runtime;
  std::shared_ptr<HandedPages<Page>> pages = std::make_shared<HandedPages<Page>>();
  pid_t pid = 0;

  ListingState() = default;
  ListingState(ListingState&&) = default;
  ~ListingState() {
    if (pid != current_pid()) {
      abandon(stream);
      abandon(runtime);
      abandon(pages);
    }
  }
};

struct ListState : ListingState<ListStreamFields, CoreListStream, PageValue> {
  static constexpr const char* kWhat = "ListStream";
};
struct IteratorState : ListingState<IteratorStreamFields, CoreIteratorStream, PageValue> {
  static constexpr const char* kWhat = "IteratorStream";
};
struct WalkState : ListingState<WalkStreamFields, CoreWalkStream, WalkValue> {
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

// The listing streams and the client methods that open them: ListStream
// (list_objects), IteratorStream (list_objects_from_local_files) and
// WalkStream (walk). Each is a Python iterator over one core stream whose
// background lister produces the pages.
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding.h"
#include "call/fork.h"
#include "call/wait.h"
#include "client/client.h"
#include "streams/read_stream.h"
#include "streams/stream_fields.h"
#include "values/errors.h"
#include "values/models.h"
#include "yorvnativeclient_core/listing/iterator_stream.h"
#include "yorvnativeclient_core/listing/list_stream.h"
#include "yorvnativeclient_core/listing/walk_stream.h"

namespace yorvnativeclient {

using namespace binding;
namespace listing = yorvnativeclient_core::list_stream;
using CoreListStream = listing::ListStream;
using CoreIteratorStream = yorvnativeclient_core::iterator_stream::IteratorStream;
using CoreWalkStream = yorvnativeclient_core::walk_stream::WalkStream;

PyTypeObject* list_stream_type = nullptr;
PyTypeObject* walk_stream_type = nullptr;
PyTypeObject* iterator_stream_type = nullptr;

namespace {

// A Python listing stream: the attribute values, the core stream, and the
// runtime its calls wait on (the opening client's).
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

using ListState = ListingState<ListStreamFields, CoreListStream>;
using IteratorState = ListingState<IteratorStreamFields, CoreIteratorStream>;
using WalkState = ListingState<WalkStreamFields, CoreWalkStream>;

// The state for one call; null with the error raised in a process forked
// after the stream was opened (its lister ran on threads that do not exist
// here).
template <class State>
State* state_for_call(PyObject* self, const char* name) {
  State& state = payload<State>(self);
  if (state.pid != current_pid()) {
    raise_error(map_string_to_error(std::string(name) +
                                    " was opened before this process was forked; open it "
                                    "again in this process"));
    return nullptr;
  }
  return &state;
}

asio::awaitable<yorv_sdk::Result<bool>> closing(asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return true;
}

std::vector<yorvnativeclient_core::YorvObject> to_vector(
    std::deque<yorvnativeclient_core::YorvObject>& objects) {
  return {std::make_move_iterator(objects.begin()), std::make_move_iterator(objects.end())};
}

// A page as Python sees it: (ListObjectsResult, list of ReadStream or None).
PyObject* page_item(std::deque<yorvnativeclient_core::YorvObject>& objects,
                    std::optional<std::vector<std::string>> common_prefixes,
                    std::optional<listing::ReadStreams>& read_streams) {
  nb::object result = nb::steal(new_list_objects_result(
      ListObjectsResultValue::from_core(to_vector(objects), std::move(common_prefixes))));
  if (!result) return nullptr;
  nb::object streams = nb::none();
  if (read_streams) {
    streams = nb::steal(PyList_New(0));
    if (!streams) return nullptr;
    for (auto& stream : *read_streams) {
      nb::object item =
          nb::steal(new_read_stream(ReadStreamState::from_core(std::move(stream))));
      if (!item || PyList_Append(streams.ptr(), item.ptr()) != 0) return nullptr;
    }
  }
  return new_tuple({result.release().ptr(), streams.release().ptr()});
}

PyObject* self_iter(PyObject* self) { return Py_NewRef(self); }

// ---- ListStream ----

PyObject* list_next(PyObject* self) {
  ListState* state = state_for_call<ListState>(self, "ListStream");
  if (state == nullptr) return nullptr;
  auto outcome = wait_for(state->runtime, state->stream, state->stream->async_next());
  if (!outcome) return nullptr;
  if (!*outcome) return raise_error(map_yorv_error(std::move(outcome->error())));
  std::optional<listing::ListPage>& page = **outcome;
  if (!page) return nullptr;  // the end: StopIteration
  return page_item(page->objects, std::move(page->common_prefixes), page->read_streams);
}

PyObject* list_close(PyObject* self, PyObject*) {
  ListState* state = state_for_call<ListState>(self, "ListStream");
  if (state == nullptr) return nullptr;
  auto outcome = wait_for(state->runtime, state->stream, closing(state->stream->async_close()));
  if (!outcome) return nullptr;
  Py_RETURN_NONE;
}

template <asio::awaitable<yorv_sdk::Result<std::optional<std::string>>> (CoreListStream::*query)()>
PyObject* list_query(PyObject* self, PyObject*) {
  ListState* state = state_for_call<ListState>(self, "ListStream");
  if (state == nullptr) return nullptr;
  auto outcome = wait_for(state->runtime, state->stream, ((*state->stream).*query)());
  if (!outcome) return nullptr;
  if (!*outcome) return raise_error(map_yorv_error(std::move(outcome->error())));
  return new_opt_str(**outcome);
}

// ---- IteratorStream ----

PyObject* iterator_next(PyObject* self) {
  IteratorState* state = state_for_call<IteratorState>(self, "IteratorStream");
  if (state == nullptr) return nullptr;
  auto outcome = wait_for(state->runtime, state->stream, state->stream->async_next());
  if (!outcome) return nullptr;
  if (!*outcome) return raise_error(map_yorv_error(std::move(outcome->error())));
  auto& page = **outcome;
  if (!page) return nullptr;
  return page_item(page->objects, std::nullopt, page->read_streams);
}

PyObject* iterator_close(PyObject* self, PyObject*) {
  IteratorState* state = state_for_call<IteratorState>(self, "IteratorStream");
  if (state == nullptr) return nullptr;
  auto outcome = wait_for(state->runtime, state->stream, closing(state->stream->async_close()));
  if (!outcome) return nullptr;
  Py_RETURN_NONE;
}

// ---- WalkStream ----

PyObject* walk_next(PyObject* self) {
  WalkState* state = state_for_call<WalkState>(self, "WalkStream");
  if (state == nullptr) return nullptr;
  auto outcome = wait_for(state->runtime, state->stream, state->stream->async_next());
  if (!outcome) return nullptr;
  if (!*outcome) return raise_error(map_yorv_error(std::move(outcome->error())));
  auto& item = **outcome;
  if (!item) return nullptr;
  PyObject* result = new_list_objects_result(ListObjectsResultValue::from_core(
      to_vector(item->page.objects), std::move(item->page.common_prefixes)));
  return new_tuple({new_str(item->prefix), result});
}

PyObject* walk_close(PyObject* self, PyObject*) {
  WalkState* state = state_for_call<WalkState>(self, "WalkStream");
  if (state == nullptr) return nullptr;
  auto outcome = wait_for(state->runtime, state->stream, closing(state->stream->async_close()));
  if (!outcome) return nullptr;
  Py_RETURN_NONE;
}

// ---- Types ----

PyMethodDef list_methods[] = {
    {"close", list_close, METH_NOARGS, "close($self)\n--\n\n"},
    {"current_prefix", list_query<&CoreListStream::async_current_prefix>, METH_NOARGS,
     "current_prefix($self)\n--\n\n"},
    {"current_continuation_token", list_query<&CoreListStream::async_current_continuation_token>,
     METH_NOARGS, "current_continuation_token($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef walk_methods[] = {
    {"close", walk_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};
PyMethodDef iterator_methods[] = {
    {"close", iterator_close, METH_NOARGS, "close($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

template <class State>
PyTypeObject* listing_type(PyTypeObject*& cell, const char* name, PyGetSetDef* getset,
                           PyMethodDef* methods, iternextfunc next) {
  if (cell != nullptr) return cell;
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(box_dealloc<State>)},
      {Py_tp_getset, getset},
      {Py_tp_methods, methods},
      {Py_tp_iter, reinterpret_cast<void*>(self_iter)},
      {Py_tp_iternext, reinterpret_cast<void*>(next)},
      {0, nullptr},
  };
  cell = make_type(name, sizeof(Box<State>), slots);
  return cell;
}

bool get_distributed_info(PyObject* value, std::optional<listing::DistributedInfo>& out) {
  if (value == nullptr || value == Py_None) return true;
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 4) {
    argument_type_error("distributed_info", "a tuple of four int", value);
    return false;
  }
  std::int64_t numbers[4] = {};
  for (Py_ssize_t i = 0; i < 4; ++i) {
    if (!get_i64(PyTuple_GET_ITEM(value, i), "distributed_info", numbers[i])) return false;
  }
  out = listing::DistributedInfo{numbers[0], numbers[1], numbers[2], numbers[3]};
  return true;
}

template <class State>
PyObject* new_listing(PyTypeObject* type, State state, const std::shared_ptr<CoreClient>& core) {
  state.runtime = core->runtime;
  state.pid = current_pid();
  return box_new(type, std::move(state));
}

}  // namespace

PyTypeObject* create_list_stream_type() {
  return listing_type<ListState>(list_stream_type, "yorvnativeclient.ListStream", list_stream_getset<ListState>,
                                 list_methods, list_next);
}

PyTypeObject* create_walk_stream_type() {
  return listing_type<WalkState>(walk_stream_type, "yorvnativeclient.WalkStream", walk_stream_getset<WalkState>,
                                 walk_methods, walk_next);
}

PyTypeObject* create_iterator_stream_type() {
  return listing_type<IteratorState>(iterator_stream_type, "yorvnativeclient.IteratorStream",
                                     iterator_stream_getset<IteratorState>, iterator_methods, iterator_next);
}

// ---- The client methods that open them ----

PyObject* client_list_objects(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  YORV_PARSE("list_objects", 1, "bucket", "prefix", "max_keys", "delimiter", "continuation_token",
             "start_after", "list_background_buffer_count", "prefetch_concurrency",
             "distributed_info", "fixed_part_size", "delimiter_recursive");
  ListState state;
  ListStreamFields& f = state.fields;
  listing::ListOptions options;
  if (!get_str(in[0], "bucket", f.bucket) || !get_str(in[1], "prefix", f.prefix) ||
      !get_i64(in[2], "max_keys", f.max_keys) || !get_str(in[3], "delimiter", f.delimiter) ||
      !get_str(in[4], "continuation_token", f.continuation_token) ||
      !get_str(in[5], "start_after", f.start_after) ||
      !get_i64(in[6], "list_background_buffer_count", f.list_background_buffer_count) ||
      !get_i64(in[7], "prefetch_concurrency", f.prefetch_concurrency) ||
      !get_distributed_info(in[8], options.distributed_info) ||
      !get_bool(in[9], "fixed_part_size", options.fixed_part_size) ||
      !get_bool(in[10], "delimiter_recursive", f.delimiter_recursive)) {
    return nullptr;
  }
  std::shared_ptr<CoreClient> core = core_for_call(payload<ClientState>(self));
  if (!core) return nullptr;
  options.list_background_buffer_count = f.list_background_buffer_count;
  options.prefetch_concurrency = f.prefetch_concurrency;
  // Sends nothing: the lister starts at the first page asked for.
  state.stream = core->list_objects(f.bucket, f.prefix, f.max_keys, f.delimiter,
                                    f.delimiter_recursive, f.continuation_token, f.start_after,
                                    options);
  return new_listing(list_stream_type, std::move(state), core);
}

PyObject* client_list_objects_from_local_files(PyObject* self, PyObject* const* args,
                                               Py_ssize_t nargs, PyObject* kwnames) {
  YORV_PARSE("list_objects_from_local_files", 1, "local_files", "max_keys",
             "list_background_buffer_count", "prefetch_concurrency", "distributed_info",
             "fixed_part_size");
  IteratorState state;
  IteratorStreamFields& f = state.fields;
  listing::ListOptions options;
  nb::object files;
  if (!get_sequence(in[0], "local_files", files)) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(files.ptr()); ++i) {
    std::string path;
    if (!get_str(PySequence_Fast_GET_ITEM(files.ptr(), i), "local_files", path)) return nullptr;
    f.local_files.push_back(std::move(path));
  }
  if (!get_i64(in[1], "max_keys", f.max_keys) ||
      !get_i64(in[2], "list_background_buffer_count", f.list_background_buffer_count) ||
      !get_i64(in[3], "prefetch_concurrency", f.prefetch_concurrency) ||
      !get_distributed_info(in[4], options.distributed_info) ||
      !get_bool(in[5], "fixed_part_size", options.fixed_part_size)) {
    return nullptr;
  }
  std::shared_ptr<CoreClient> core = core_for_call(payload<ClientState>(self));
  if (!core) return nullptr;
  options.list_background_buffer_count = f.list_background_buffer_count;
  options.prefetch_concurrency = f.prefetch_concurrency;
  state.stream = core->list_objects_from_local_files(f.local_files, f.max_keys, options);
  return new_listing(iterator_stream_type, std::move(state), core);
}

PyObject* client_walk(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  YORV_PARSE("walk", 2, "bucket", "prefix", "max_keys", "max_depth");
  WalkState state;
  WalkStreamFields& f = state.fields;
  if (!get_str(in[0], "bucket", f.bucket) || !get_str(in[1], "prefix", f.prefix) ||
      !get_i64(in[2], "max_keys", f.max_keys) || !get_opt_i64(in[3], "max_depth", f.max_depth)) {
    return nullptr;
  }
  std::shared_ptr<CoreClient> core = core_for_call(payload<ClientState>(self));
  if (!core) return nullptr;
  state.stream = core->walk(f.bucket, f.prefix, f.max_keys, f.max_depth);
  return new_listing(walk_stream_type, std::move(state), core);
}

}  // namespace yorvnativeclient

// The listing streams of both forms, made from one declaration per method:
// the next page (__next__ of the synchronous form; next and __anext__ of
// the asynchronous one), close, and the position queries of ListStream.
// A page's values are made on the runtime, its Python objects with the
// interpreter lock.
#include "streams/list_streams.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/binding.h"
#include "binding/classes.h"
#include "binding/declare.h"
#include "streams/read_stream.h"
#include "streams/stream_target.h"
#include "values/models.h"

namespace yorvnativeclient {

using namespace binding;
namespace listing = yorvnativeclient_core::list_stream;

namespace {

// Moves the objects one by one through move iterators, so their strings are not copied. The deque
// keeps its length but its elements are moved-from: after a page of 3 objects it still holds 3,
// whose contents must not be used.
std::vector<yorvnativeclient_core::YorvObject> to_vector(
    std::deque<yorvnativeclient_core::YorvObject>& objects) {
  return {std::make_move_iterator(objects.begin()), std::make_move_iterator(objects.end())};
}

using HandedPage = HandedPages<PageValue>::Handed;
using HandedWalk = HandedPages<WalkValue>::Handed;

// Empties the core page into a value that can wait for the interpreter lock. It leaves position
// unset; the ListStream overload of core_page fills that in afterwards.
template <class CorePage>
PageValue page_value(CorePage& page) {
  std::optional<std::vector<std::string>> common_prefixes;
  // Tested at compile time, so a page type without common_prefixes still compiles. The result then
  // carries no value at all, which is different from an empty list of prefixes.
  if constexpr (requires { page.common_prefixes; }) {
    common_prefixes = std::move(page.common_prefixes);
  }
  PageValue value;
  value.result =
      ListObjectsResultValue::from_core(to_vector(page.objects), std::move(common_prefixes));
  value.read_streams = std::move(page.read_streams);
  return value;
}

// Asks the core stream for one page and keeps three outcomes apart: an error, an empty optional
// for the end, and a page. The stream is taken by value so that the coroutine frame owns a
// reference while it is suspended, even if the Python object goes away in the meantime.
template <class Core>
asio::awaitable<yorv_sdk::Result<std::optional<PageValue>>> core_page(
    std::shared_ptr<Core> stream) {
  auto next = co_await stream->async_next();
  if (!next) co_return std::unexpected(std::move(next.error()));
  std::optional<PageValue> value;
  // The condition tests the optional itself, which is bound by reference so that page_value can
  // move out of it.
  if (auto& page = *next) value = page_value(*page);
  co_return value;
}

// A ListStream's pages carry their position, which the stream reports for
// a page Python does not have yet.
asio::awaitable<yorv_sdk::Result<std::optional<PageValue>>> core_page(
    std::shared_ptr<CoreListStream> stream) {
  // This overload is not a template, so it wins over the generic one for a CoreListStream. It
  // calls the variant that also reports where the page lies; with plain async_next the pages would
  // have no position and HandedPages::remember would skip them.
  auto next = co_await stream->async_next_with_prefix();
  if (!next) co_return std::unexpected(std::move(next.error()));
  std::optional<PageValue> value;
  if (auto& taken = *next) {
    value = page_value(taken->page);
    // Set after page_value, which moves only out of taken->page and leaves the prefix and token
    // intact. The index is what HandedPages uses to put pages taken by concurrent calls back in
    // listing order.
    value->position =
        PagePosition{std::move(taken->prefix), std::move(taken->continuation_token), taken->index};
  }
  co_return value;
}

// The walk form of core_page. An item pairs a page with the prefix it belongs to, and it carries
// neither read streams nor a position, so WalkStream has no position queries.
asio::awaitable<yorv_sdk::Result<std::optional<WalkValue>>> core_walk_page(
    std::shared_ptr<CoreWalkStream> stream) {
  auto next = co_await stream->async_next();
  if (!next) co_return std::unexpected(std::move(next.error()));
  std::optional<WalkValue> value;
  if (auto& item = *next) {
    // The optional must hold a value before its members are assigned; writing through an empty one
    // is undefined.
    value.emplace();
    value->prefix = std::move(item->prefix);
    value->result = ListObjectsResultValue::from_core(to_vector(item->page.objects),
                                                      std::move(item->page.common_prefixes));
  }
  co_return value;
}

// The prefix (or the token) a listing resumed from the stream must start
// at, from the pages counted on their way to Python: the core stream's own
// position may already be past a page Python does not have yet. Before the
// first page is counted, where the stream was asked to start, once started.
asio::awaitable<yorv_sdk::Result<std::optional<std::string>>> resume_position(
    std::shared_ptr<HandedPages<PageValue>> pages, std::shared_ptr<CoreListStream> stream,
    bool token) {
  // Say Python has page 0, page 1 came back from a dropped call and page 2 was taken by another
  // call. The earliest page Python lacks is 1, so its prefix or token is reported and a resumed
  // listing lists page 1 again. Once Python has all three, the last page taken, 2, is reported.
  if (auto at = pages->resume_from()) {
    std::string text = token ? std::move(at->continuation_token) : std::move(at->prefix);
    co_return std::optional<std::string>(std::move(text));
  }
  // Asked even when the token is wanted, because the answer tells whether the listing has started.
  // An error or an empty answer is passed on as it is, and a present value is not used.
  auto started = co_await stream->async_current_prefix();
  if (!started || !*started) co_return started;
  // No page is counted yet, so the answer is the starting point the stream was given and not the
  // core's current position, which a call still in progress may have moved.
  co_return std::optional<std::string>(token ? stream->continuation_token() : stream->prefix());
}

// The next page of a stream: one a dropped call gave back first.
template <class State>
asio::awaitable<yorv_sdk::Result<HandedPage>> next_page(State& state) {
  // Not a coroutine itself: state is read only during this call. The awaitable keeps its own
  // shared pointers to the pages and the stream, so it does not depend on the reference once this
  // returns. The type of state.stream selects the core_page overload.
  return HandedPages<PageValue>::next(state.pages,
                                      [stream = state.stream] { return core_page(stream); });
}

asio::awaitable<yorv_sdk::Result<HandedWalk>> next_walk_page(WalkState& state) {
  // The same hand-out rules apply to walk pages: one given back by a dropped call goes out before
  // the core stream is asked again.
  return HandedPages<WalkValue>::next(state.pages,
                                      [stream = state.stream] { return core_walk_page(stream); });
}

// A page as Python sees it: (ListObjectsResult, list of read streams or
// None); null without an error at the end.
PyObject* page_item(Form form, std::optional<PageValue> page) {
  // Null stands for two things, told apart by the Python error state: with no exception set it is
  // the end of the listing, with one set a conversion failed.
  if (!page) return nullptr;
  // steal takes over the new reference, so an early return below releases the result object
  // without further code.
  nb::object result = nb::steal(new_list_objects_result(std::move(page->result)));
  if (!result) return nullptr;
  // None tells Python that the page came without read streams. A page whose vector is present but
  // empty still goes through new_read_stream_list.
  nb::object streams = nb::none();
  if (page->read_streams) {
    streams = nb::steal(new_read_stream_list(form, std::move(*page->read_streams)));
    if (!streams) return nullptr;
  }
  // release gives both references away to the tuple; without it the two holders would drop them a
  // second time on return.
  return new_tuple({result.release().ptr(), streams.release().ptr()});
}

PyObject* walk_item(std::optional<WalkValue> item) {
  if (!item) return nullptr;
  return new_tuple({new_str(item->prefix), new_list_objects_result(std::move(item->result))});
}

constexpr const char* kNextDoc = "Return an awaitable for the next page, or None at end of stream.";
constexpr const char* kCloseDoc = "Return an awaitable that closes the stream.";
// The item types of the iterator protocol. They lack the Optional that the results of next have,
// because a loop ends by stopping and does not yield None.
constexpr const char* kPage = "tuple[ListObjectsResult, Optional[list[%ReadStream]]]";
constexpr const char* kWalkPage = "tuple[str, ListObjectsResult]";

// ---- ListStream ----

const auto list_next = method<OnStream<ListState>>(
    "next", kNextDoc, "Optional[tuple[ListObjectsResult, Optional[list[%ReadStream]]]]", params(),
    [](ListState& state) { return next_page(state); },
    [](auto form, HandedPage page) { return page_item(form(), page.take()); });

// Goes straight to the core stream and leaves the handed pages alone, so a page that came back
// earlier is still given out by a later next before the core stream is asked.
const auto list_close = method<OnStream<ListState>>(
    "close", kCloseDoc, "None", params(),
    [](ListState& state) { return state.stream->async_close(); }, to_none);

// The last argument of resume_position selects the text: false for the prefix, true for the token.
// Both queries read the same page position, so without a next in between they describe the same
// place.
const auto list_current_prefix = method<OnStream<ListState>>(
    "current_prefix", "Return an awaitable that resolves to the current prefix.", "Optional[str]",
    params(), [](ListState& state) { return resume_position(state.pages, state.stream, false); },
    [](auto, std::optional<std::string> text) { return new_opt_str(text); });

const auto list_current_continuation_token = method<OnStream<ListState>>(
    "current_continuation_token",
    "Return an awaitable that resolves to the current continuation token.", "Optional[str]",
    params(), [](ListState& state) { return resume_position(state.pages, state.stream, true); },
    [](auto, std::optional<std::string> text) { return new_opt_str(text); });

// ---- IteratorStream ----

const auto iterator_next = method<OnStream<IteratorState>>(
    "next", kNextDoc, "Optional[tuple[ListObjectsResult, Optional[list[%ReadStream]]]]", params(),
    [](IteratorState& state) { return next_page(state); },
    [](auto form, HandedPage page) { return page_item(form(), page.take()); });

// to_none drops the empty result of the close, so the caller sees None.
const auto iterator_close = method<OnStream<IteratorState>>(
    "close", kCloseDoc, "None", params(),
    [](IteratorState& state) { return state.stream->async_close(); }, to_none);

// ---- WalkStream ----

const auto walk_next = method<OnStream<WalkState>>(
    "next", kNextDoc, "Optional[tuple[str, ListObjectsResult]]", params(),
    [](WalkState& state) { return next_walk_page(state); },
    [](auto, HandedWalk item) { return walk_item(item.take()); });

const auto walk_close = method<OnStream<WalkState>>(
    "close", kCloseDoc, "None", params(),
    [](WalkState& state) { return state.stream->async_close(); }, to_none);

// ---- Types ----

PyObject* self_iter(PyObject* self) {
  // The slot must return an owned reference, so the stream adds one for the caller.
  return Py_NewRef(self);
}

// The iterator protocol of the form, driven by `next`.
template <class State, const auto& Next>
void add_protocol(ClassBuilder<State>& builder, const std::string& name, const char* page) {
  // The page text is resolved for the builder's form once and used in the stub line of whichever
  // protocol is added.
  const std::string item = impl::stub_result(page, builder.form(), false);
  // The two forms fill different slots: the synchronous one the tp_iter pair for a plain for loop,
  // the other the am_aiter pair for async for. Next is a template argument because a slot function
  // receives no extra data and must know its method at compile time.
  if (builder.form() == Form::sync) {
    builder.slot(Py_tp_iter, reinterpret_cast<void*>(self_iter),
                 "def __iter__(self) -> " + name + ": ...");
    builder.slot(Py_tp_iternext, reinterpret_cast<void*>(&sync_iternext<Next>),
                 "def __next__(self) -> " + item + ": ...");
  } else {
    builder.slot(Py_am_aiter, reinterpret_cast<void*>(self_iter),
                 "def __aiter__(self) -> " + name + ": ...");
    builder.slot(Py_am_anext, reinterpret_cast<void*>(&async_anext<Next>),
                 "def __anext__(self) -> Awaitable[" + item + "]: ...");
  }
}

// Describes both classes at once, so an attribute or method added here appears in ListStream and
// AsyncListStream alike unless it is put under a test of the form.
PyTypeObject* list_type_of(Form form) {
  const bool async = form == Form::async;
  const char* name = async ? "AsyncListStream" : "ListStream";
  ClassBuilder<ListState> builder(
      name, form, async ? "Python async wrapper around a YORV list stream." : nullptr);
  builder.attribute<&ListStreamFields::bucket>("bucket")
      .attribute<&ListStreamFields::prefix>("prefix")
      .attribute<&ListStreamFields::delimiter>("delimiter")
      .attribute<&ListStreamFields::delimiter_recursive>("delimiter_recursive")
      .attribute<&ListStreamFields::max_keys>("max_keys")
      .attribute<&ListStreamFields::continuation_token>("continuation_token")
      .attribute<&ListStreamFields::start_after>("start_after")
      .attribute<&ListStreamFields::list_background_buffer_count>("list_background_buffer_count")
      .attribute<&ListStreamFields::prefetch_concurrency>("prefetch_concurrency");
  // The synchronous class has no next method; its pages come through __next__, which add_protocol
  // builds from the same list_next declaration.
  if (async) builder.method<list_next>();
  builder.method<list_close>()
      .method<list_current_prefix>()
      .method<list_current_continuation_token>();
  add_protocol<ListState, list_next>(builder, name, kPage);
  return builder.build();
}

// Has no current_prefix or continuation token methods: this stream's pages go through the generic
// core_page, which gives them no position to report.
PyTypeObject* iterator_type_of(Form form) {
  const bool async = form == Form::async;
  const char* name = async ? "AsyncIteratorStream" : "IteratorStream";
  ClassBuilder<IteratorState> builder(
      name, form, async ? "Python async wrapper around a local-file iterator stream." : nullptr);
  builder.attribute<&IteratorStreamFields::local_files>("local_files")
      .attribute<&IteratorStreamFields::max_keys>("max_keys")
      .attribute<&IteratorStreamFields::list_background_buffer_count>(
          "list_background_buffer_count")
      .attribute<&IteratorStreamFields::prefetch_concurrency>("prefetch_concurrency");
  if (async) builder.method<iterator_next>();
  builder.method<iterator_close>();
  add_protocol<IteratorState, iterator_next>(builder, name, kPage);
  return builder.build();
}

// Uses kWalkPage for the protocol, since a walk yields the prefix with the result where the other
// two streams yield the result with read streams.
PyTypeObject* walk_type_of(Form form) {
  const bool async = form == Form::async;
  const char* name = async ? "AsyncWalkStream" : "WalkStream";
  ClassBuilder<WalkState> builder(
      name, form, async ? "Python async wrapper around a recursive walk stream." : nullptr);
  builder.attribute<&WalkStreamFields::bucket>("bucket")
      .attribute<&WalkStreamFields::prefix>("prefix")
      .attribute<&WalkStreamFields::max_keys>("max_keys")
      .attribute<&WalkStreamFields::max_depth>("max_depth");
  if (async) builder.method<walk_next>();
  builder.method<walk_close>();
  add_protocol<WalkState, walk_next>(builder, name, kWalkPage);
  return builder.build();
}

// One cell per class and form, private to this file. They are filled by the create functions and
// read by new_listing, so a class must be created before the first stream of its kind is boxed.
PyTypeObject* list_stream_type = nullptr;
PyTypeObject* async_list_stream_type = nullptr;
PyTypeObject* iterator_stream_type = nullptr;
PyTypeObject* async_iterator_stream_type = nullptr;
PyTypeObject* walk_stream_type = nullptr;
PyTypeObject* async_walk_stream_type = nullptr;

// Calls make the first time and returns the stored type afterwards. A null result is not
// remembered as done, so a later call tries again.
PyTypeObject* once(PyTypeObject*& cell, PyTypeObject* (*make)(Form), Form form) {
  if (cell == nullptr) cell = make(form);
  return cell;
}

}  // namespace

// The cell, the maker and the form must belong together: a wrong cell would give new_listing a
// type built for another state.
PyTypeObject* create_list_stream_type() {
  return once(list_stream_type, list_type_of, Form::sync);
}
PyTypeObject* create_async_list_stream_type() {
  return once(async_list_stream_type, list_type_of, Form::async);
}
PyTypeObject* create_iterator_stream_type() {
  return once(iterator_stream_type, iterator_type_of, Form::sync);
}
PyTypeObject* create_async_iterator_stream_type() {
  return once(async_iterator_stream_type, iterator_type_of, Form::async);
}
PyTypeObject* create_walk_stream_type() {
  return once(walk_stream_type, walk_type_of, Form::sync);
}
PyTypeObject* create_async_walk_stream_type() {
  return once(async_walk_stream_type, walk_type_of, Form::async);
}

// The overload is picked by the state's type and the class by the form. The state is moved into
// the new Python object, so the caller's copy must not be used afterwards.
PyObject* new_listing(Form form, ListState state) {
  return box_new(form == Form::async ? async_list_stream_type : list_stream_type, std::move(state));
}
PyObject* new_listing(Form form, IteratorState state) {
  return box_new(form == Form::async ? async_iterator_stream_type : iterator_stream_type,
                 std::move(state));
}
// Each overload names the cells whose types were built for its own state, which keeps the box
// layout and the type in step.
PyObject* new_listing(Form form, WalkState state) {
  return box_new(form == Form::async ? async_walk_stream_type : walk_stream_type, std::move(state));
}

}  // namespace yorvnativeclient

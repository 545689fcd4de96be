// WriteStream and AsyncWriteStream: write, close, is_closed, flush and
// abort, each one call of the core stream, declared once for both classes.
#include "streams/write_stream.h"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "binding/binding.h"
#include "binding/classes.h"
#include "binding/declare.h"
#include "call/fork.h"
#include "streams/stream_target.h"
#include "values/errors.h"

namespace yorvnativeclient {

using namespace binding;

WriteStreamState::~WriteStreamState() {
  if (pid != current_pid()) {
    abandon(stream);
    abandon(runtime);
  }
}

WriteStreamState::Borrow::Borrow(WriteStreamState& state, bool exclusive) : state_(&state) {
  if (exclusive ? state.borrows != 0 : state.borrows < 0) {
    PyErr_SetString(PyExc_RuntimeError, state.borrows < 0 && !exclusive ? "Already mutably borrowed"
                                                                        : "Already borrowed");
    return;
  }
  taken_ = exclusive ? -1 : 1;
  state.borrows = exclusive ? -1 : state.borrows + 1;
}

WriteStreamState::Borrow::~Borrow() {
  if (taken_ < 0) state_->borrows = 0;
  if (taken_ > 0) --state_->borrows;
}

asio::awaitable<yorv_sdk::Result<WriteStreamState>> open_write_stream(
    asio::awaitable<yorv_sdk::Result<std::unique_ptr<CoreWriteStream>>> opening,
    WriteStreamFields fields, std::shared_ptr<platform::Runtime> runtime) {
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  WriteStreamState state;
  state.fields = std::move(fields);
  state.stream = std::shared_ptr<CoreWriteStream>(std::move(*opened));
  state.runtime = std::move(runtime);
  state.pid = current_pid();
  co_return state;
}

namespace {

using Target = OnStream<WriteStreamState>;

// A write's count, and what it took the bytes into: bytes taken cannot be
// given back, so a write whose caller saw it cancelled after it took them
// fails the stream rather than let a later close commit them. A close or
// flush asked since may be committing them already: the stream is left
// alone then, since failing it could fail a close that committed.
struct Written {
  std::int64_t count = 0;
  std::shared_ptr<CoreWriteStream> stream;
  std::shared_ptr<platform::Runtime> runtime;
  std::shared_ptr<std::uint64_t> commits_asked;
  std::uint64_t commits_before = 0;

  void unclaimed() {
    if (count == 0 || *commits_asked != commits_before) return;
    stream->writer().upload_context()->cancel_detached(
        runtime, "a write was cancelled after its bytes were taken");
  }
};

// The immutable bytes are kept, not copied: the stream holds a reference
// to them as the bytes of the parts they fill (pieces too short to be worth
// a reference are copied), until those parts are sent. The write is asked
// of the stream at the call, which gives it its turn among the stream's
// writes: one cancelled before it ran never goes behind a later one.
// `taken` keeps the stream the awaitable runs on alive until it ends.
asio::awaitable<yorv_sdk::Result<Written>> write_data(
    Written taken, asio::awaitable<yorv_sdk::Result<std::int64_t>> write) {
  auto written = co_await std::move(write);
  if (!written) co_return std::unexpected(std::move(written.error()));
  taken.count = *written;
  co_return std::move(taken);
}

const auto write_method = method<Target>(
    "write", "Return an awaitable that writes bytes to the stream.", "int",
    params(required<platform::Bytes>("data")),
    [](WriteStreamState& state, platform::Bytes data) {
      auto write = state.stream->async_write_kept(std::move(data));
      return write_data(
          Written{0, state.stream, state.runtime, state.commits_asked, *state.commits_asked},
          std::move(write));
    },
    [](auto, Written written) { return new_i64(written.count); },
    Flags{.access = Access::exclusive});

const auto close_method = method<Target>(
    "close", "Return an awaitable that closes the stream.", "None", params(),
    [](WriteStreamState& state) {
      ++*state.commits_asked;
      return state.stream->async_close();
    },
    to_none,
    Flags{.access = Access::exclusive});

PyObject* is_closed(PyObject* self) {
  auto acquired = Target::acquire(self, Access::shared, Form::sync);
  if (!acquired) return nullptr;
  return new_bool(acquired->state->stream->is_closed());
}

const Immediate is_closed_method{"is_closed", "Return whether the stream has been closed.", "bool",
                                 &is_closed};

const auto flush_method = method<Target>(
    "flush", "Return an awaitable that flushes buffered bytes.", "None",
    params(required<bool>("flush_to_remote")),
    [](WriteStreamState& state, bool flush_to_remote) {
      if (flush_to_remote) ++*state.commits_asked;
      return state.stream->async_flush(flush_to_remote);
    },
    to_none);

const auto abort_method = method<Target>(
    "abort", "Return an awaitable that aborts the stream.", "None", params(),
    [](WriteStreamState& state) { return state.stream->async_abort(); }, to_none);

PyTypeObject* write_stream_type = nullptr;
PyTypeObject* async_write_stream_type = nullptr;

PyTypeObject* make_type_of(Form form) {
  const bool async = form == Form::async;
  ClassBuilder<WriteStreamState> builder(
      async ? "AsyncWriteStream" : "WriteStream", form,
      async ? "Python async wrapper around a YORV write stream." : nullptr);
  builder.attribute<&WriteStreamFields::bucket>("bucket")
      .attribute<&WriteStreamFields::key>("key")
      .attribute<&WriteStreamFields::storage_class>("storage_class")
      .attribute<&WriteStreamFields::content_type>("content_type")
      .attribute<&WriteStreamFields::forbid_overwrite>("forbid_overwrite")
      .method<write_method>()
      .method<close_method>()
      .immediate<is_closed_method>()
      .method<flush_method>()
      .method<abort_method>();
  return builder.build();
}

}  // namespace

PyTypeObject* create_write_stream_type() {
  if (write_stream_type == nullptr) write_stream_type = make_type_of(Form::sync);
  return write_stream_type;
}

PyTypeObject* create_async_write_stream_type() {
  if (async_write_stream_type == nullptr) async_write_stream_type = make_type_of(Form::async);
  return async_write_stream_type;
}

PyObject* new_write_stream(Form form, WriteStreamState state) {
  return box_new(form == Form::async ? async_write_stream_type : write_stream_type,
                 std::move(state));
}

}  // namespace yorvnativeclient

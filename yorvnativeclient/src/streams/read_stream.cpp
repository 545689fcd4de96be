// ReadStream and AsyncReadStream: read, close and the object's facts, each
// one call of the core stream, declared once at the end of this file for
// both classes.
//
// Every method shares the Python object: any number of threads (or
// awaitables) may call one stream at once, and the core stream orders
// their reads.
//
// The synchronous read has a body of its own. Reads shorter than a chunk
// are the costly case: a trip to the runtime
// costs more than copying a few KiB. Such a read asks the core for a whole
// chunk and keeps what it did not return (core bytes, not a Python
// object); the reads that follow it are served from there until it is
// used up. The core still sees one sequential pass, so its prefetching and
// its CRC-64 check of a whole pass are those of the reads it serves.
//
// A sequential reader also has the next chunk asked for in the background
// as soon as a read is answered: the read that reaches it finds the answer
// there (bytes, the end of the object with its CRC-64 check, or the error)
// instead of waiting for the runtime. Any other read waits for that one
// first, so that the core still sees the reads in order.
#include "streams/read_stream.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "binding/binding.h"
#include "binding/classes.h"
#include "binding/declare.h"
#include "call/fork.h"
#include "call/wait.h"
#include "streams/stream_target.h"
#include "values/errors.h"
#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient {

using namespace binding;
using yorvnativeclient_core::read_stream::BytesResult;

namespace {

// Default length of read(): one chunk of the prefetch pipeline.
constexpr std::int64_t kDefaultReadLength = 1179648;
// A read_once read shorter than this asks the core for this much.
constexpr std::int64_t kReadAhead = kDefaultReadLength;
// The most bytes a read_once read can return: one chunk.
constexpr std::int64_t kChunkLimit = yorvnativeclient_core::read_stream::kMaxReadLength;
// A read expected to return at most this much gets its bytes object before
// the wait, so that the copy into it runs without the lock in the same
// release; a larger one is made after the wait at the answer's size, and
// filled in a second release. Made before at the most a read can return, a
// large object is mostly shrunk afterwards: malloc then serves every read
// from fresh pages (its threshold for mapped blocks never rises to the size
// asked), and the page faults cost more than the reader's copy.
constexpr std::int64_t kMadeBeforeLimit = 64 << 10;

}  // namespace

ReadStreamState::~ReadStreamState() {
  if (pid != current_pid()) {
    // The stream's tasks, its runtime's threads and the buffer pool behind
    // `ahead` belong to the parent of this forked process.
    abandon(stream);
    abandon(runtime);
    abandon(pending);
    if (!ahead.empty()) new platform::Bytes(std::move(ahead));
    return;
  }
  // Nobody waits for the read running ahead any more.
  if (pending) pending->handle.abort();
}

ReadStreamState ReadStreamState::from_core(std::shared_ptr<CoreReadStream> stream) {
  ReadStreamState state;
  state.bucket = stream->bucket();
  state.key = stream->key();
  state.runtime = stream->client()->runtime;
  state.stream = std::move(stream);
  state.pid = current_pid();
  return state;
}

namespace {

// The state for one call; null with the error raised when the stream was
// opened in the parent of this forked process (its fetches ran on threads
// that do not exist here).
ReadStreamState* state_for_call(PyObject* self) {
  ReadStreamState& state = payload<ReadStreamState>(self);
  if (state.pid != current_pid()) {
    raise_error(map_string_to_error(
        "read stream was opened before this process was forked; open it again in this process"));
    return nullptr;
  }
  return &state;
}

std::uint8_t* bytes_data(PyObject* bytes) {
  return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes));
}

// glibc serves a block at or above its mapping threshold with fresh pages,
// and gives its heap's top back to the system past twice that threshold;
// both start low (128 KiB) and rise only when a large mapped block is freed.
// Reads hand out blocks of up to 1 MiB that the caller soon drops: at the
// starting values every one of them costs a page fault per page, more than
// the copy into it. Freeing one 16 MiB block raises both, as the first
// large free of any program does; called before the first large read.
void raise_allocation_thresholds() {
  [[maybe_unused]] static const bool raised = [] {
    void* volatile block = std::malloc(16 << 20);
    std::free(block);
    return true;
  }();
}

// Shrinks a fresh bytes object to `size`; null with the error set when
// that fails (the object is then gone).
PyObject* shrink(PyObject* bytes, std::size_t size) {
  if (static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)) == size) return bytes;
  if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(size)) != 0) return nullptr;
  return bytes;
}

// What a read's core call brought, sorted out without the lock.
struct Fetched {
  // Bytes of the core's answer copied into the bytes object made before.
  std::size_t copied = 0;
  // The answer's bytes when they did not fit that object.
  std::optional<BytesResult> unplaced;
  // The bytes past the part asked for, kept for the next reads.
  platform::Bytes rest;
};

using CoreAnswer = yorv_sdk::Result<std::optional<BytesResult>>;

// A bytes object holding `piece`. A large one is filled without the lock
// (the slice keeps its buffer alive whatever other threads do meanwhile).
PyObject* bytes_of(const platform::Bytes& piece) {
  if (piece.size() <= static_cast<std::size_t>(kMadeBeforeLimit)) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(piece.data()),
                                     static_cast<Py_ssize_t>(piece.size()));
  }
  raise_allocation_thresholds();
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(piece.size()));
  if (out == nullptr) return nullptr;
  {
    Unlocked unlocked;
    std::memcpy(bytes_data(out), piece.data(), piece.size());
  }
  return out;
}

// `first` followed by `second`, in one buffer.
platform::Bytes joined(const platform::Bytes& first, const platform::Bytes& second) {
  platform::BytesMut both(first.size() + second.size());
  both.append(first.span());
  both.append(second.span());
  return std::move(both).freeze();
}

// Notes where the bytes a read returned end, and after a sequential read
// starts the next core read in the background where the bytes at hand
// end, unless one runs already or the object ends before.
void read_on(ReadStreamState& state, std::int64_t from, std::int64_t end) {
  const bool sequential = from == state.last_end;
  state.last_end = end;
  if (!sequential || state.pending) return;
  const CoreReadStream& stream = *state.stream;
  if (stream.is_closed() || !state.runtime || state.runtime->is_shut_down()) return;
  const std::int64_t at =
      state.ahead.empty() ? end : state.ahead_offset + static_cast<std::int64_t>(state.ahead.size());
  // Past the end there is nothing to read; at the end the read still runs,
  // as it closes the pass (and checks its CRC-64).
  const std::optional<std::int64_t> size = state.stream->object_info()->try_get_size();
  if (!size || *size < 0 || at > *size) return;
  auto pending = std::make_shared<PendingRead>();
  pending->offset = at;
  pending->slot = std::make_shared<detail::WaitSlot<std::optional<BytesResult>>>();
  pending->handle = state.runtime->spawn(detail::run_and_post<std::optional<BytesResult>>(
      state.stream->async_read_chunks(at, kReadAhead, true), pending->slot, state.stream));
  state.pending = std::move(pending);
}

// Takes the read running ahead out of the state and waits for its answer
// (lock released, only when it has not come yet). Nothing when the task
// ended without one; false when a signal handler raised (the read is then
// left running ahead).
bool settle(ReadStreamState& state, std::int64_t& offset, std::optional<CoreAnswer>& answer) {
  std::shared_ptr<PendingRead> pending = std::move(state.pending);
  offset = pending->offset;
  bool done = false;
  {
    std::lock_guard lock(pending->slot->mutex);
    done = pending->slot->done;
  }
  if (!done && !detail::wait_cell(*pending->slot,
                                  [&pending] { return pending->handle.is_finished(); })) {
    // Another thread may have started a read ahead while this one waited.
    if (!state.pending) state.pending = std::move(pending);
    return false;
  }
  std::lock_guard lock(pending->slot->mutex);
  if (pending->slot->value) answer.emplace(std::move(*pending->slot->value));
  return true;
}

// The synchronous read (its arguments converted by the declaration below).
PyObject* read(PyObject* self, std::int64_t offset, std::int64_t length, bool read_once) {
  ReadStreamState* state = state_for_call(self);
  if (state == nullptr) return nullptr;
  std::shared_ptr<CoreReadStream> stream = state->stream;
  // A closed stream serves nothing from the bytes at hand: its reads fail
  // in the core.
  const bool closed = stream->is_closed();
  if (closed) state->pending.reset();

  // The part of the read that the bytes read ahead hold.
  platform::Bytes held;
  for (;;) {
    held = {};
    if (!closed && !state->ahead.empty() && length > 0 && offset >= state->ahead_offset) {
      const std::int64_t ahead_end =
          state->ahead_offset + static_cast<std::int64_t>(state->ahead.size());
      if (offset < ahead_end) {
        const auto from = static_cast<std::size_t>(offset - state->ahead_offset);
        const auto count = static_cast<std::size_t>(std::min(length, ahead_end - offset));
        if (read_once || static_cast<std::int64_t>(count) == length) {
          const platform::Bytes piece = state->ahead.slice(from, count);
          const bool used_up = from + count == state->ahead.size();
          const std::uint8_t* const whole = state->ahead.data();
          // A large piece is copied without the lock: another read may
          // have replaced the bytes at hand meanwhile.
          PyObject* out = bytes_of(piece);
          if (out == nullptr) return nullptr;
          if (used_up && state->ahead.data() == whole) state->ahead = {};
          read_on(*state, offset, offset + static_cast<std::int64_t>(count));
          return out;
        }
        held = state->ahead.slice(from, count);
      }
    }
    if (!state->pending) break;
    // The read running ahead goes first: this read needs its answer, or
    // moves elsewhere, after it, as the core must see them in that order.
    const std::int64_t next = offset + static_cast<std::int64_t>(held.size());
    std::int64_t at = 0;
    std::optional<CoreAnswer> answer;
    if (!settle(*state, at, answer)) return nullptr;
    if (!answer) break;
    if (next == at && length > 0) {
      // The answer of a read from here, as the core gave it.
      if (!*answer) return raise_error(map_yorv_error(std::move(answer->error())));
      std::optional<platform::Bytes> bytes;
      if (**answer) bytes = (**answer)->take();
      if (!bytes || bytes->empty()) {
        // The object ends here.
        if (held.empty()) Py_RETURN_NONE;
        state->ahead = {};
        read_on(*state, offset, next);
        return bytes_of(held);
      }
      if (held.empty()) {
        state->ahead_offset = at;
        state->ahead = std::move(*bytes);
      } else {
        state->ahead_offset = offset;
        state->ahead = joined(held, *bytes);
      }
      continue;
    }
    // A read elsewhere: the bytes stay when they may serve it, the end or
    // an error of a read it does not make is dropped.
    if (*answer && **answer) {
      std::optional<platform::Bytes> bytes = (**answer)->take();
      if (bytes && offset >= at && offset < at + static_cast<std::int64_t>(bytes->size())) {
        state->ahead_offset = at;
        state->ahead = std::move(*bytes);
        continue;
      }
    }
    break;
  }

  const std::int64_t next = offset + static_cast<std::int64_t>(held.size());
  // Bytes held from what was read ahead reach its end: it is used up. Left
  // in place, the next read ahead would start at its end, behind the core
  // stream, as a seek that leaves the pass unchecked.
  if (!held.empty()) state->ahead = {};
  const std::int64_t wanted = length - static_cast<std::int64_t>(held.size());
  const bool reads_ahead = read_once && wanted > 0 && wanted < kReadAhead;
  const std::int64_t asked = reads_ahead ? kReadAhead : wanted;

  // The most the answer can hold for this read.
  std::int64_t most = std::max<std::int64_t>(wanted, 0);
  if (read_once) most = std::min(most, kChunkLimit);
  if (const std::optional<std::int64_t> size = stream->object_info()->try_get_size();
      size && *size >= 0) {
    most = std::clamp<std::int64_t>(*size - next, 0, most);
  }
  PyObject* out = nullptr;
  if (most <= kMadeBeforeLimit && (most > 0 || !held.empty())) {
    out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(held.size() + most));
    if (out == nullptr) return nullptr;
  }
  nb::object owned = nb::steal(out);
  std::uint8_t* const placed = out != nullptr ? bytes_data(out) : nullptr;

  Fetched fetched;
  auto outcome = wait_for<std::optional<BytesResult>>(
      state->runtime, stream, stream->async_read_chunks(next, asked, read_once), false,
      [&](yorv_sdk::Result<std::optional<BytesResult>>& answer) {
        if (placed != nullptr && !held.empty()) std::memcpy(placed, held.data(), held.size());
        if (!answer || !*answer) return;
        BytesResult& result = **answer;
        const auto used = static_cast<std::size_t>(std::min(result.total(), wanted));
        if (placed != nullptr && used <= static_cast<std::size_t>(most)) {
          fetched.copied = result.copy_to(std::span<std::uint8_t>(placed + held.size(), used));
        } else {
          fetched.unplaced = std::move(result);
          return;
        }
        if (reads_ahead && result.total() > wanted && result.count() == 1) {
          if (std::optional<platform::Bytes> whole = result.take()) {
            fetched.rest = whole->slice(used);
          }
        }
      });
  if (!outcome) return nullptr;
  if (!*outcome) return raise_error(map_yorv_error(std::move(outcome->error())));
  if (!fetched.rest.empty()) {
    state->ahead_offset = next + static_cast<std::int64_t>(fetched.copied);
    state->ahead = std::move(fetched.rest);
  }

  if (placed == nullptr || fetched.unplaced) {
    // More than expected, or a read too long to make its object before:
    // a bytes object of the answer's size, filled without the lock.
    const std::size_t used =
        fetched.unplaced
            ? static_cast<std::size_t>(std::min(fetched.unplaced->total(), wanted))
            : 0;
    if (held.empty() && used == 0) Py_RETURN_NONE;
    raise_allocation_thresholds();
    nb::object joined_bytes =
        nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(held.size() + used)));
    if (!joined_bytes) return nullptr;
    std::uint8_t* target = bytes_data(joined_bytes.ptr());
    {
      Unlocked unlocked;
      if (!held.empty()) std::memcpy(target, held.data(), held.size());
      if (used > 0) {
        fetched.unplaced->copy_to(std::span<std::uint8_t>(target + held.size(), used));
      }
    }
    read_on(*state, offset, offset + static_cast<std::int64_t>(held.size() + used));
    return joined_bytes.release().ptr();
  }
  const std::size_t total = held.size() + fetched.copied;
  if (total == 0) Py_RETURN_NONE;
  read_on(*state, offset, offset + static_cast<std::int64_t>(total));
  return shrink(owned.release().ptr(), total);
}

// ---- The declarations both classes are made from ----

using Target = OnStream<ReadStreamState>;

// The bytes object an asynchronous read resolves to, made on the loop's
// thread. Large ones come from the heap's reused pages, as the synchronous
// reads' do, not from fresh mappings faulted in page by page.
PyObject* bytes_of_result(std::optional<BytesResult> result) {
  if (!result || result->total() <= 0) Py_RETURN_NONE;
  const auto size = static_cast<std::size_t>(result->total());
  if (size > static_cast<std::size_t>(kMadeBeforeLimit)) raise_allocation_thresholds();
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (out == nullptr) return nullptr;
  result->copy_to(std::span<std::uint8_t>(bytes_data(out), size));
  return out;
}

const auto read_method = method_with_sync_body<Target>(
    "read", "Return an awaitable that reads bytes from the stream.", "Optional[bytes]",
    params(defaulted<std::int64_t>("offset", 0).at_least_zero(),
           defaulted<std::int64_t>("length", kDefaultReadLength).shown_as("...").at_least_zero(),
           defaulted<bool>("read_once", true)),
    [](ReadStreamState& state, std::int64_t offset, std::int64_t length, bool read_once) {
      return state.stream->async_read_chunks(offset, length, read_once);
    },
    [](auto, std::optional<BytesResult> result) { return bytes_of_result(std::move(result)); },
    &read);

const auto close_method = method<Target>(
    "close", "Return an awaitable that closes the stream.", "None", params(),
    [](ReadStreamState& state) {
      // What was read ahead goes back to the pool at once; a read still
      // running ahead ends with the stream.
      state.ahead = {};
      state.pending.reset();
      return state.stream->async_close();
    },
    to_none);

PyObject* is_closed(PyObject* self) {
  ReadStreamState* state = state_for_call(self);
  if (state == nullptr) return nullptr;
  bool closed = false;
  {
    Unlocked unlocked;
    closed = state->stream->is_closed();
  }
  return new_bool(closed);
}

const Immediate is_closed_method{"is_closed", "Return whether the stream has been closed.", "bool",
                                 &is_closed};

const auto etag_method = method<Target>(
    "etag", "Return an awaitable that resolves to the object etag.", "str", params(),
    [](ReadStreamState& state) { return state.stream->async_etag(); },
    [](auto, std::string text) { return new_str(text); });

const auto size_method = method<Target>(
    "size", "Return an awaitable that resolves to the object size.", "int", params(),
    [](ReadStreamState& state) { return state.stream->async_size(); },
    [](auto, std::int64_t value) { return new_i64(value); });

const auto crc64_method = method<Target>(
    "crc64", "Return an awaitable that resolves to the object crc64.", "int", params(),
    [](ReadStreamState& state) { return state.stream->async_crc64(); },
    [](auto, std::uint64_t value) { return new_u64(value); });

const auto fetch_etag_size_err_method = method<Target>(
    "fetch_etag_size_err",
    "Return an awaitable that resolves to the etag/size preload error, if any.", "Optional[str]",
    params(), [](ReadStreamState& state) { return state.stream->async_fetch_etag_size_err(); },
    [](auto, std::optional<yorv_sdk::YorvError> error) -> PyObject* {
      if (!error) Py_RETURN_NONE;
      return new_str(error->to_string());
    });

PyTypeObject* read_stream_type = nullptr;
PyTypeObject* async_read_stream_type = nullptr;

PyTypeObject* make_type_of(Form form) {
  const bool async = form == Form::async;
  ClassBuilder<ReadStreamState> builder(async ? "AsyncReadStream" : "ReadStream", form,
                                        async ? "Python async wrapper around a YORV read stream."
                                              : nullptr);
  builder.attribute<&ReadStreamState::bucket>("bucket")
      .attribute<&ReadStreamState::key>("key")
      .method<read_method>()
      .method<close_method>()
      .immediate<is_closed_method>()
      .method<etag_method>()
      .method<size_method>()
      .method<crc64_method>()
      .method<fetch_etag_size_err_method>();
  return builder.build();
}

}  // namespace

PyTypeObject* create_read_stream_type() {
  if (read_stream_type == nullptr) read_stream_type = make_type_of(Form::sync);
  return read_stream_type;
}

PyTypeObject* create_async_read_stream_type() {
  if (async_read_stream_type == nullptr) async_read_stream_type = make_type_of(Form::async);
  return async_read_stream_type;
}

PyObject* new_read_stream(Form form, ReadStreamState state) {
  return box_new(form == Form::async ? async_read_stream_type : read_stream_type,
                 std::move(state));
}

PyObject* new_read_stream_list(Form form, std::vector<std::shared_ptr<CoreReadStream>> streams) {
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(streams.size())));
  if (!list) return nullptr;
  Py_ssize_t index = 0;
  for (auto& stream : streams) {
    PyObject* item = new_read_stream(form, ReadStreamState::from_core(std::move(stream)));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.ptr(), index++, item);
  }
  return list.release().ptr();
}

}  // namespace yorvnativeclient

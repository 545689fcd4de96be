// ReadStream and AsyncReadStream: read, close and the object's facts, each
// one call of the core stream, declared once at the end of this file for
// both classes.
//
// Every method shares the Python object: any number of threads (or
// awaitables) may call one stream at once, and the core stream orders
// their reads.
//
// The synchronous read has a body of its own: a read whose bytes have
// arrived is served on the calling thread by the core (try_read_now), with
// no trip to the runtime; only a read whose bytes have not arrived waits
// for the core's read, the interpreter lock released, and has its bytes
// object made before the wait and filled before the lock is taken back
// (read_waiting). The core's own read-ahead keeps the next bytes coming
// for a sequential reader, and a read shorter than a chunk takes its part
// of the chunk at hand.
//
// A read of one chunk's length (the default) lends the HTTP clients bytes
// objects of 1 MiB ahead of the bytes it wants: an answer with that much
// left to send fills one in place and hands it to its fetch task whole, as
// one chunk. A read that takes such a chunk returns the bytes object itself,
// without a copy, and the page faults of its fresh memory are taken by the
// threads that receive. A read that stops inside one makes the next stop at
// its end, so that the reads after it take them whole again.
//
// The asynchronous read keeps the copy into the bytes object off the
// loop's thread: a read of known size up to 1 MiB has its bytes object made
// at the call and filled by the read's task; a larger one has it made when
// its bytes have arrived (so that only the reads being copied hold fresh
// memory) and filled on a runtime thread before the loop resolves it. The
// page faults of the fresh memory are taken there too, and many reads copy
// at once instead of one after the other on the loop.
#include "streams/read_stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include "binding/binding.h"
#include "binding/classes.h"
#include "binding/declare.h"
#include "call/fork.h"
#include "call/held_object.h"
#include "call/wait.h"
#include "streams/stream_target.h"
#include "values/errors.h"
#include "platform/http/receive_donations.h"
#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient {

using namespace binding;
using yorvnativeclient_core::read_stream::BytesResult;

namespace {

// Default length of read(): one chunk of the prefetch pipeline.
constexpr std::int64_t kDefaultReadLength = 1179648;
// Up to this size a read's bytes are copied with the interpreter lock
// held: releasing it would cost more than the copy.
constexpr std::int64_t kCopiedLocked = 64 << 10;

// Client objects of this process not closed yet; with the lock. A forked
// child counts its own: the objects it inherited are counted as they go.
std::size_t lending_clients = 0;

}  // namespace

LendingClient::LendingClient() { ++lending_clients; }

LendingClient::LendingClient(LendingClient&& other) noexcept
    : counted_(std::exchange(other.counted_, false)) {}

void LendingClient::end() {
  if (!counted_) return;
  counted_ = false;
  if (lending_clients > 0 && --lending_clients == 0) {
    platform::http::shared_receive_donations()->clear();
  }
}

ReadStreamState::~ReadStreamState() {
  if (pid != current_pid()) {
    // The stream's tasks and its runtime's threads belong to the parent of
    // this forked process.
    abandon(stream);
    abandon(runtime);
  }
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

// A block fresh from the system takes a page fault, one trap, for each page
// the copy first writes; the kernel faults the same pages in for about a
// third less when asked for them all at once. Only the whole pages inside
// `memory` are asked for (they belong to it alone). A block that reuses
// freed memory has its pages in place, and walking them again would cost
// more than it saves: its last page tells which it is, as fresh memory
// comes at the heap's end. A kernel that does not know the request is
// asked once. Smaller blocks than kCopiedLocked are left to fault: a few
// pages, and the block mostly comes from freed memory.
void fault_in(std::span<std::uint8_t> memory) {
  static std::atomic<bool> unsupported{false};
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (memory.size() <= static_cast<std::size_t>(kCopiedLocked) ||
      unsupported.load(std::memory_order_relaxed)) {
    return;
  }
  const auto start = reinterpret_cast<std::uintptr_t>(memory.data());
  const std::uintptr_t first = (start + page - 1) & ~(page - 1);
  const std::uintptr_t end = (start + memory.size()) & ~(page - 1);
  if (end <= first) return;
  unsigned char resident = 0;
  if (mincore(reinterpret_cast<void*>(end - page), page, &resident) != 0 || (resident & 1) != 0) {
    return;
  }
#ifdef MADV_POPULATE_WRITE
  if (madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE) != 0 &&
      errno == EINVAL) {
    unsupported.store(true, std::memory_order_relaxed);
  }
#else
  unsupported.store(true, std::memory_order_relaxed);
#endif
}

using CoreAnswer = yorv_sdk::Result<std::optional<BytesResult>>;

// The bytes object behind `bytes` when `bytes` is the whole of one: a lent
// receive buffer, filled and now read whole. Null otherwise.
PyObject* lent_bytes_object(const platform::Bytes& bytes) {
  PyObject* object = held_object(bytes.owner());
  if (object == nullptr || !PyBytes_CheckExact(object)) return nullptr;
  return object;
}

// The lent buffer `result` is the whole of, or null. Needs no lock: the
// result holds a reference, and a bytes object's type, size and address
// never change.
PyObject* whole_lent_buffer(const BytesResult& result) {
  std::optional<platform::Bytes> run = result.one_run();
  if (!run) return nullptr;
  PyObject* object = lent_bytes_object(*run);
  if (object == nullptr || bytes_data(object) != run->data() ||
      PyBytes_GET_SIZE(object) != static_cast<Py_ssize_t>(run->size())) {
    return nullptr;
  }
  return object;
}

// Reads that may take a lent buffer whole: one chunk's worth of the
// prefetch pipeline (a longer read joins chunks into a bytes object of its
// own anyway), from an object known to fill one: a stream whose object's
// size is not known yet lends once its first read has learnt it, and one
// of small objects never lends.
bool lends_for(CoreReadStream& stream, bool read_once, std::int64_t length) {
  constexpr std::int64_t kLent = yorvnativeclient_core::read_stream::kMaxReadLength;
  if (!read_once || length < kLent) return false;
  const std::optional<std::int64_t> size = stream.object_info()->try_get_size();
  return size && *size >= kLent;
}

// Keeps the process's box of lent receive buffers full: bytes objects made
// here, with the lock, that transfers fill in place, so that a read that
// takes one whole hands it out without a copy. The box lets go of them
// when the last client object is closed or gone (LendingClient), with the
// lock: never from a runtime thread while the interpreter exits. With the
// lock.
void lend_receive_buffers() {
  // A stream that outlived every client: nothing would let go of the box.
  if (lending_clients == 0) return;
  const auto& box = platform::http::shared_receive_donations();
  for (std::size_t held = box->held(); held < box->max_held(); ++held) {
    raise_allocation_thresholds();
    nb::object bytes = nb::steal(
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(box->buffer_bytes())));
    if (!bytes) {
      PyErr_Clear();
      return;
    }
    if (!box->lend(held_reference(bytes.ptr()), bytes_data(bytes.ptr()))) return;
  }
}

// A bytes object holding a read's bytes; None for the end of the object.
// A large one is filled without the interpreter lock (the result keeps its
// chunks alive whatever other threads do meanwhile).
PyObject* bytes_of_result(std::optional<BytesResult> result) {
  if (!result || result->total() <= 0) Py_RETURN_NONE;
  if (PyObject* whole = whole_lent_buffer(*result)) return Py_NewRef(whole);
  const auto size = static_cast<std::size_t>(result->total());
  if (result->total() > kCopiedLocked) raise_allocation_thresholds();
  PyObject* out = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
  if (out == nullptr) return nullptr;
  if (result->total() <= kCopiedLocked) {
    result->copy_to(std::span<std::uint8_t>(bytes_data(out), size));
  } else {
    Unlocked unlocked;
    const std::span<std::uint8_t> memory(bytes_data(out), size);
    fault_in(memory);
    result->copy_to(memory);
  }
  return out;
}

// ---- The asynchronous read ----

// A result above this size is copied off the loop even when its bytes have
// arrived (one chunk, the most a read_once read gives, is not: the runtime
// trip would cost the loop about what the copy does). A read of known size
// up to this size has its bytes object made at the call.
constexpr std::int64_t kCopiedOnLoop = 1 << 20;

// A bytes object of a read's size, made on the loop's thread and filled off
// it. The reference is let go of under the interpreter lock whichever
// thread drops it, so a task aborted mid-read (a cancelled future) frees it
// as well.
struct Landing {
  std::shared_ptr<const void> owner;
  PyObject* bytes = nullptr;
  std::span<std::uint8_t> memory;
  bool filled = false;
};

// With the lock: an empty landing when the bytes object cannot be made
// (the read then copies on the loop, as a small one does).
Landing make_landing(std::int64_t size) {
  if (size > kCopiedLocked) raise_allocation_thresholds();
  nb::object bytes = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!bytes) {
    PyErr_Clear();
    return {};
  }
  Landing landing;
  landing.owner = held_reference(bytes.ptr());
  landing.bytes = bytes.ptr();
  landing.memory = std::span<std::uint8_t>(bytes_data(bytes.ptr()), static_cast<std::size_t>(size));
  return landing;
}

// What the asynchronous read's task gives the loop: the bytes object it
// filled, or the chunks still to copy.
struct AsyncRead {
  std::optional<BytesResult> result;
  Landing landing;

  // Without the lock: the chunks go into the landing when they fill it
  // exactly (a stream whose object turned out shorter than it was told
  // gives fewer; those are copied on the loop).
  void fill() {
    if (landing.bytes == nullptr || landing.filled || !result ||
        result->total() != static_cast<std::int64_t>(landing.memory.size()) ||
        whole_lent_buffer(*result) != nullptr) {
      return;
    }
    fault_in(landing.memory);
    result->copy_to(landing.memory);
    result.reset();
    landing.filled = true;
  }

  // With the lock, on the loop's thread as the read is delivered: a large
  // result gets its bytes object, for fill() to run off the loop.
  bool prepare() {
    if (landing.filled || !result || result->total() <= kCopiedOnLoop ||
        whole_lent_buffer(*result) != nullptr) {
      return false;
    }
    landing = make_landing(result->total());
    return landing.bytes != nullptr;
  }
};

AsyncRead land(std::optional<BytesResult> result, Landing landing) {
  AsyncRead read{std::move(result), std::move(landing)};
  read.fill();
  return read;
}

asio::awaitable<yorv_sdk::Result<AsyncRead>> landed(asio::awaitable<CoreAnswer> reading,
                                                     Landing landing) {
  CoreAnswer answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return land(std::move(*answer), std::move(landing));
}

asio::awaitable<yorv_sdk::Result<AsyncRead>> landed_now(BytesResult result, Landing landing) {
  co_return land(std::move(result), std::move(landing));
}

// With the lock, at the call.
Either<AsyncRead> start_async_read(ReadStreamState& state, std::int64_t offset,
                                   std::int64_t length, bool read_once) {
  Either<AsyncRead> made;
  CoreReadStream& stream = *state.stream;
  if (lends_for(stream, read_once, length)) lend_receive_buffers();
  std::optional<CoreAnswer> answer = stream.try_read_now(offset, length, read_once);
  if (answer && *answer) {
    // Arrived: resolves at once, as the synchronous read returns at once,
    // unless its copy is better made off the loop. A lent buffer taken
    // whole needs no copy.
    std::optional<BytesResult> result = std::move(**answer);
    if (result && result->total() > kCopiedOnLoop && whole_lent_buffer(*result) == nullptr) {
      if (Landing landing = make_landing(result->total()); landing.bytes != nullptr) {
        made.later.emplace(landed_now(std::move(*result), std::move(landing)));
        return made;
      }
    }
    made.now.emplace(AsyncRead{std::move(result), {}});
    return made;
  }
  // The size of a read that is not read_once is known once the object's is:
  // up to `length` bytes, to the object's end.
  Landing landing;
  if (!read_once) {
    if (std::optional<std::int64_t> size = stream.object_info()->try_get_size()) {
      const std::int64_t expected = std::min(length, *size - offset);
      if (expected > 0 && expected <= kCopiedOnLoop) landing = make_landing(expected);
    }
  }
  made.later.emplace(
      landed(stream.async_read_chunks(offset, length, read_once), std::move(landing)));
  return made;
}

// With the lock, on the loop's thread.
PyObject* async_read_value(AsyncRead read) {
  if (read.landing.filled) return Py_NewRef(read.landing.bytes);
  return bytes_of_result(std::move(read.result));
}

asio::awaitable<yorv_sdk::Result<Done>> closing(asio::awaitable<void> operation) {
  co_await std::move(operation);
  co_return Done{};
}

// Where the lent buffer a read's bytes stop inside ends, as an object
// offset; -1 when they end a buffer, or not in a lent one.
std::int64_t lent_end_after(const BytesResult& result, std::int64_t offset) {
  const platform::Bytes last = result.last_bytes();
  PyObject* object = lent_bytes_object(last);
  if (object == nullptr) return -1;
  const std::uint8_t* buffer_end = bytes_data(object) + PyBytes_GET_SIZE(object);
  const std::uint8_t* read_end = last.data() + last.size();
  if (read_end >= buffer_end || read_end < bytes_data(object)) return -1;
  return offset + result.total() + (buffer_end - read_end);
}

// The most a read that waits can give, when it is known and small enough
// for its bytes object to be made before the wait: up to `length` bytes,
// one chunk's worth with read_once, to the object's end once its size is
// known.
std::optional<std::int64_t> landing_bound(CoreReadStream& stream, std::int64_t offset,
                                          std::int64_t length, bool read_once) {
  std::int64_t bound = length;
  if (read_once) bound = std::min(bound, yorvnativeclient_core::read_stream::kMaxReadLength);
  if (std::optional<std::int64_t> size = stream.object_info()->try_get_size(); size && *size >= 0) {
    bound = std::min(bound, *size - offset);
  }
  if (bound <= 0 || bound > kDefaultReadLength) return std::nullopt;
  return bound;
}

// A read whose bytes have not arrived waits with the lock released. Its
// bytes object is made before the wait, as large as the read can give, and
// filled on the calling thread as soon as the chunks are there, before the
// lock is taken back: the copy is no part of the lock's hold, and a large
// read needs no second release for it. The object is then cut to the
// read's size (a block the allocator splits, not a copy). A read that gives
// more than the bytes object holds (or nothing) takes the usual way.
PyObject* read_waiting(ReadStreamState& state, const std::shared_ptr<CoreReadStream>& stream,
                       std::int64_t offset, std::int64_t length, bool read_once) {
  std::optional<std::int64_t> bound = landing_bound(*stream, offset, length, read_once);
  nb::object landing;
  if (bound) {
    if (*bound > kCopiedLocked) raise_allocation_thresholds();
    landing = nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(*bound)));
    if (!landing) PyErr_Clear();
  }
  std::int64_t filled = 0;
  std::int64_t lent_end = -1;
  std::function<void(CoreAnswer&)> fill;
  if (landing) {
    const std::span<std::uint8_t> memory(bytes_data(landing.ptr()),
                                         static_cast<std::size_t>(*bound));
    // Without the lock: touches the object's memory only, never its header.
    fill = [memory, &filled, &lent_end, offset](CoreAnswer& answer) {
      if (!answer || !*answer || (*answer)->total() <= 0 ||
          (*answer)->total() > static_cast<std::int64_t>(memory.size()) ||
          whole_lent_buffer(**answer) != nullptr) {
        return;
      }
      const auto size = static_cast<std::size_t>((*answer)->total());
      lent_end = lent_end_after(**answer, offset);
      const std::span<std::uint8_t> used = memory.first(size);
      fault_in(used);
      (*answer)->copy_to(used);
      filled = (*answer)->total();
      // The chunks go back to their pool here too, not under the lock.
      answer->reset();
    };
  }
  std::optional<CoreAnswer> answer =
      wait_for(state.runtime, stream, stream->async_read_chunks(offset, length, read_once), false,
               fill);
  if (!answer) return nullptr;
  if (!*answer) return raise_error(map_yorv_error(std::move(answer->error())));
  if (filled == 0) {
    if (**answer) state.lent_end = lent_end_after(***answer, offset);
    return bytes_of_result(std::move(**answer));
  }
  state.lent_end = lent_end;
  PyObject* out = landing.release().ptr();
  if (filled < *bound && _PyBytes_Resize(&out, static_cast<Py_ssize_t>(filled)) != 0) {
    return nullptr;
  }
  return out;
}

PyObject* read(PyObject* self, std::int64_t offset, std::int64_t length, bool read_once) {
  ReadStreamState* state = state_for_call(self);
  if (state == nullptr) return nullptr;
  std::shared_ptr<CoreReadStream> stream = state->stream;
  const bool lent = lends_for(*stream, read_once, length);
  if (lent) lend_receive_buffers();
  if (read_once && state->lent_end > offset) length = std::min(length, state->lent_end - offset);
  state->lent_end = -1;
  std::optional<CoreAnswer> answer = stream->try_read_now(offset, length, read_once);
  if (!answer) {
    PyObject* out = read_waiting(*state, stream, offset, length, read_once);
    // The first read of an object learns its size while it waits.
    if (out != nullptr && !lent && lends_for(*stream, read_once, length)) {
      lend_receive_buffers();
    }
    return out;
  }
  if (!*answer) return raise_error(map_yorv_error(std::move(answer->error())));
  if (**answer) state->lent_end = lent_end_after(***answer, offset);
  return bytes_of_result(std::move(**answer));
}

// ---- The declarations both classes are made from ----

using Target = OnStream<ReadStreamState>;

const auto read_method = method_with_sync_body<Target>(
    "read", "Return an awaitable that reads bytes from the stream.", "Optional[bytes]",
    params(defaulted<std::int64_t>("offset", 0).at_least_zero(),
           defaulted<std::int64_t>("length", kDefaultReadLength).shown_as("...").at_least_zero(),
           defaulted<bool>("read_once", true)),
    &start_async_read, [](auto, AsyncRead read) { return async_read_value(std::move(read)); },
    &read);

// A stream none of whose fetches still runs closes on the calling thread;
// the others wait for their fetches to stop.
PyObject* close(PyObject* self) {
  ReadStreamState* state = state_for_call(self);
  if (state == nullptr) return nullptr;
  std::shared_ptr<CoreReadStream> stream = state->stream;
  if (stream->try_close_now()) Py_RETURN_NONE;
  auto outcome = wait_for(state->runtime, stream, closing(stream->async_close()));
  if (!outcome) return nullptr;
  if (!*outcome) return raise_error(map_yorv_error(std::move(outcome->error())));
  Py_RETURN_NONE;
}

const auto close_method = method_with_sync_body<Target>(
    "close", "Return an awaitable that closes the stream.", "None", params(),
    [](ReadStreamState& state) {
      // A stream none of whose fetches still runs resolves at once.
      Either<Done> made;
      if (state.stream->try_close_now()) {
        made.now.emplace();
      } else {
        made.later.emplace(closing(state.stream->async_close()));
      }
      return made;
    },
    to_none, &close);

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

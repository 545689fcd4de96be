#pragma once
// ReadStream and AsyncReadStream: the Python faces of one core read stream.
#include <Python.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binding/convert.h"
#include "call/wait.h"
#include "platform/base/bytes.h"
#include "platform/runtime/runtime.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient {

using CoreReadStream = yorvnativeclient_core::read_stream::ReadStream;

// The core read started in the background at `offset` once a sequential
// read has been answered, so that the read that reaches `offset` finds its
// answer (bytes, the end, or an error) without waiting for a trip to the
// runtime.
struct PendingRead {
  std::int64_t offset = 0;
  std::shared_ptr<detail::WaitSlot<std::optional<yorvnativeclient_core::read_stream::BytesResult>>>
      slot;
  platform::JoinHandle<void> handle;
};

// The payload of both classes; the bytes read ahead and the read running
// ahead serve the synchronous reads only.
struct ReadStreamState {
  static constexpr const char* kWhat = "read stream";

  std::string bucket;
  std::string key;
  std::shared_ptr<CoreReadStream> stream;
  // The runtime the stream's calls wait on: its client's.
  std::shared_ptr<platform::Runtime> runtime;
  // The process that opened the stream; it cannot be used in another.
  pid_t pid = 0;
  // Bytes that the last short read took from the core beyond what it
  // returned, starting at object offset `ahead_offset`: the reads that
  // follow it are served from here without a trip to the runtime. Touched
  // only with the interpreter lock held.
  std::int64_t ahead_offset = 0;
  platform::Bytes ahead;
  // The read running ahead, if any: it starts where `ahead` ends (where
  // the last read ended when `ahead` is empty). The core sees it before
  // any later read of this stream.
  std::shared_ptr<PendingRead> pending;
  // Where the bytes of the last read ended: a read starting there (or at 0
  // first) is sequential and starts the next one ahead.
  std::int64_t last_end = 0;

  ReadStreamState() = default;
  ReadStreamState(ReadStreamState&&) = default;
  ~ReadStreamState();

  // Copies the bucket and key of the core stream; needs no lock.
  static ReadStreamState from_core(std::shared_ptr<CoreReadStream> stream);
};

PyTypeObject* create_read_stream_type();
PyTypeObject* create_async_read_stream_type();
// A new ReadStream (synchronous form) or AsyncReadStream; null with the
// error set.
PyObject* new_read_stream(binding::Form form, ReadStreamState state);
// A list of them, one per core stream in order; null with the error set.
PyObject* new_read_stream_list(binding::Form form,
                               std::vector<std::shared_ptr<CoreReadStream>> streams);

}  // namespace yorvnativeclient

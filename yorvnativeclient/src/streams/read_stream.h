#pragma once
// ReadStream: the Python face of one core read stream.
#include <Python.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "platform/base/bytes.h"
#include "platform/runtime/runtime.h"
#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient {

using CoreReadStream = yorvnativeclient_core::read_stream::ReadStream;

struct ReadStreamState {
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

  ReadStreamState() = default;
  ReadStreamState(ReadStreamState&&) = default;
  ~ReadStreamState();

  // Copies the bucket and key of the core stream; needs no lock.
  static ReadStreamState from_core(std::shared_ptr<CoreReadStream> stream);
};

extern PyTypeObject* read_stream_type;
PyTypeObject* create_read_stream_type();
PyObject* new_read_stream(ReadStreamState state);

}  // namespace yorvnativeclient

#pragma once
// ReadStream: the Python face of one core read stream.
#include <Python.h>
#include <sys/types.h>

#include <memory>
#include <string>

#include "yorvnativeclient_core/read/read_stream.h"

namespace yorvnativeclient {

using CoreReadStream = yorvnativeclient_core::read_stream::ReadStream;

struct ReadStreamState {
  std::string bucket;
  std::string key;
  std::shared_ptr<CoreReadStream> stream;
  // The process that opened the stream; it cannot be used in another.
  pid_t pid = 0;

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

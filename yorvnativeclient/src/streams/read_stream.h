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

// The payload of both classes.
struct ReadStreamState {
  static constexpr const char* kWhat = "read stream";

  std::string bucket;
  std::string key;
  std::shared_ptr<CoreReadStream> stream;
  // The runtime the stream's calls wait on: its client's.
  std::shared_ptr<platform::Runtime> runtime;
  // The process that opened the stream; it cannot be used in another.
  pid_t pid = 0;
  // Where the lent receive buffer the last read stopped inside ends, as an
  // object offset (-1: none). The next read stops there too, so that the
  // reads after it take lent buffers whole.
  std::int64_t lent_end = -1;

  ReadStreamState() = default;
  ReadStreamState(ReadStreamState&&) = default;
  ~ReadStreamState();

  // Copies the bucket and key of the core stream; needs no lock.
  static ReadStreamState from_core(std::shared_ptr<CoreReadStream> stream);
};

// Held by every client object of this process: the receive buffers its
// read streams lend (see read_stream.cpp) are let go of, with the
// interpreter lock, once the last client is closed or gone. Made, moved
// and ended with the lock held.
class LendingClient {
 public:
  LendingClient();
  LendingClient(LendingClient&& other) noexcept;
  LendingClient& operator=(LendingClient&&) = delete;
  ~LendingClient() { end(); }
  void end();

 private:
  bool counted_ = true;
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

#pragma once
// WriteStream and AsyncWriteStream: the Python faces of one core write
// stream, and the opening that put_object and append_object share.
#include <Python.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/convert.h"
#include "platform/runtime/runtime.h"
#include "streams/stream_fields.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/write/write_stream.h"

namespace yorvnativeclient {

using CoreWriteStream = yorvnativeclient_core::write_stream::WriteStream;

// The payload of both classes.
//
// The synchronous write and close take the Python object exclusively for
// the whole call; is_closed, flush and abort share it. A call that cannot
// get its access fails at once with RuntimeError ("Already borrowed",
// "Already mutably borrowed"); it never waits. The asynchronous form takes
// no borrow: its calls only start their work. The borrow count is only
// touched with the interpreter lock held.
struct WriteStreamState {
  static constexpr const char* kWhat = "write stream";

  class Borrow {
   public:
    Borrow(WriteStreamState& state, bool exclusive);
    Borrow(Borrow&& other) noexcept
        : state_(other.state_), taken_(std::exchange(other.taken_, 0)) {}
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow();
    explicit operator bool() const noexcept { return taken_ != 0; }

   private:
    WriteStreamState* state_;
    int taken_ = 0;
  };

  WriteStreamFields fields;
  std::shared_ptr<CoreWriteStream> stream;
  std::shared_ptr<platform::Runtime> runtime;
  pid_t pid = 0;
  // Closes and flushes to the service asked so far, touched with the lock
  // held: a write cancelled after it took its bytes fails the stream only
  // while none was asked after it (that one may be committing them).
  std::shared_ptr<std::uint64_t> commits_asked = std::make_shared<std::uint64_t>(0);
  // Shared borrows in progress, or -1 while one exclusive borrow runs.
  int borrows = 0;

  WriteStreamState() = default;
  WriteStreamState(WriteStreamState&&) = default;
  ~WriteStreamState();
};

PyTypeObject* create_write_stream_type();
PyTypeObject* create_async_write_stream_type();
// A new WriteStream (synchronous form) or AsyncWriteStream; null with the
// error set.
PyObject* new_write_stream(binding::Form form, WriteStreamState state);

// The work of put_object and append_object: the stream `opening` gives,
// with the attributes `fields`.
asio::awaitable<yorv_sdk::Result<WriteStreamState>> open_write_stream(
    asio::awaitable<yorv_sdk::Result<std::unique_ptr<CoreWriteStream>>> opening,
    WriteStreamFields fields, std::shared_ptr<platform::Runtime> runtime);

}  // namespace yorvnativeclient

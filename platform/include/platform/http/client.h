#pragma once
// An HTTP/1.1 and HTTP/2 client on libcurl's multi interface, driven by the
// runtime's event loop.
//
// The client holds a few curl multi handles, each with its own connection
// pool and its own strand; a request runs on the one of its task's worker,
// elsewhere on the least busy one. A multi handle opens on the first
// request routed to it: each holds descriptors of curl's own, so a client
// that sent nothing holds none. Requests can be sent from any task,
// concurrently. send() completes as soon as the response head is complete;
// the body is then read from the response.
//
// The client can be destroyed while requests and responses are still under
// way: each transfer keeps its multi handle (and the runtime) alive, and a
// multi handle closes after its last transfer. Since a transfer keeps the
// runtime alive, a task still waiting on one when the runtime is shut down
// is not reclaimed before the process ends (unlike a task parked on the
// platform's primitives, which the runtime's destruction reclaims).
//
// Body chunks are slices of receive buffers that the client reuses: a
// buffer returns to the client's pool when its last chunk is dropped. The
// pool keeps enough idle buffers for one full body queue per multi handle
// and frees the rest; chunks kept after the client is gone stay valid and
// free their buffer themselves.
//
// A caller may also lend buffers of its own (receive_donations.h): a body
// that still declares at least a lent buffer's size fills one, and its
// reader gets it as one chunk viewing it whole.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/runtime/async.h"
#include "platform/base/error.h"
#include "platform/http/error.h"
#include "platform/http/options.h"
#include "platform/http/request.h"
#include "platform/http/resolver.h"
#include "platform/http/response.h"
#include "platform/runtime/runtime.h"

namespace platform::http {

// The client's pool of receive buffers (response body chunks are slices of
// them), for tests and diagnostics.
struct ReceiveBufferStats {
  std::uint64_t allocated = 0;  // buffers made because none was idle
  std::uint64_t reused = 0;     // buffers taken from the pool
  std::size_t idle = 0;         // buffers waiting in the pool now
  std::size_t idle_limit = 0;   // most buffers the pool keeps
};

class Client {
 public:
  // Fails with Errc::invalid_argument for unusable options (a user agent
  // with a line break, a proxy URL that does not parse, a root certificate
  // that is not DER, an identity without certificate or key).
  static Result<std::shared_ptr<Client>> create(std::shared_ptr<Runtime> runtime,
                                                ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and waits for the response head. A request that
  // cannot be sent as given (method, URL, header, body length) fails with
  // Errc::invalid_argument before anything goes out; transport failures
  // are described in http_error.h. Cancelling the awaiting task stops the
  // transfer. A multi handle that cannot be opened fails the request with
  // Errc::unavailable.
  asio::awaitable<Result<Response>> send(Request request);

  // The most multi handles the client opens.
  std::size_t multi_handle_count() const noexcept;
  // Transfers started and not yet torn down, over all multi handles.
  std::size_t active_transfers() const noexcept;
  ReceiveBufferStats receive_buffer_stats() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::http

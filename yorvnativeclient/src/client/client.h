#pragma once
// The state behind YorvClient and YorvAsyncClient: the 24 options as the
// caller gave them, and the core client built from them.
#include <Python.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "binding/declare.h"
#include "streams/read_stream.h"
#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient {

namespace binding {
template <class State>
class ClassBuilder;
}  // namespace binding

using CoreClient = yorvnativeclient_core::yorv_client::YorvClient;

// Product word and version of the user agent when the caller gives none.
inline constexpr const char* kDefaultUserAgentProduct = "yorvnativeclient";
inline constexpr const char* kDefaultUserAgentVersion = "1.0.0";

struct ClientOptions {
  std::string region;
  std::string endpoint;
  std::string ak;
  std::string sk;
  std::int64_t part_size = 8388608;
  std::int64_t max_retry_count = 3;
  std::int64_t max_prefetch_tasks = 3;
  std::int64_t shared_prefetch_tasks = 32;
  bool enable_crc = true;
  std::int64_t max_upload_part_tasks = 3;
  std::int64_t shared_upload_part_tasks = 32;
  bool dns_cache_async_refresh = false;
  bool use_global_runtime = false;
  std::int64_t max_upload_part_copy_tasks = 3;
  std::int64_t shared_upload_part_copy_tasks = 32;
  std::int64_t connection_timeout = 10000;
  std::int64_t request_timeout = 120000;
  // The pair used: the default one when the caller gave none.
  std::pair<std::string, std::string> user_agent_conf{kDefaultUserAgentProduct,
                                                      kDefaultUserAgentVersion};
  std::optional<std::string> security_token;
  std::optional<std::string> cloud_type;
  std::optional<std::string> service_name;
  std::optional<std::string> idc;
  std::optional<std::string> cluster;
  std::optional<std::string> addr_family;
};

struct ClientState {
  ClientOptions options;
  std::shared_ptr<CoreClient> core;
  // The process that built `core`.
  pid_t pid = 0;
  // Set by close: a forked child must not build a new core for a closed
  // client.
  bool closed = false;
  LendingClient lending;

  ClientState() = default;
  ClientState(ClientState&&) = default;
  ~ClientState();
};

// The core client for one call, rebuilt from the options in a process
// forked after it was built. Null with the Python error set when the
// rebuild fails. Call with the lock held.
std::shared_ptr<CoreClient> core_for_call(ClientState& state);

// The options as the core construction takes them.
yorvnativeclient_core::yorv_client::YorvClientOptions core_options(const ClientOptions& options);

// What a client method acts on: the core client for the call.
struct OnClient {
  struct Acquired {
    std::shared_ptr<CoreClient> core;

    CoreClient& target() { return *core; }
    std::shared_ptr<void> keep() const { return core; }
    const std::shared_ptr<platform::Runtime>& runtime() const { return core->runtime; }
  };
  static std::optional<Acquired> acquire(PyObject* self, binding::Access, binding::Form);
};

// The same without building a core in a forked process (close).
struct OnClientState {
  struct Acquired {
    ClientState* state;

    ClientState& target() { return *state; }
    std::shared_ptr<void> keep() const { return state->core; }
    std::shared_ptr<platform::Runtime> runtime() const {
      return state->core ? state->core->runtime : nullptr;
    }
  };
  static std::optional<Acquired> acquire(PyObject* self, binding::Access, binding::Form);
};

// Adds the constructor and the 24 option attributes, with __getnewargs__,
// to a client class; the class doc (with the constructor's text
// signature) for `build`.
std::string add_client_options(binding::ClassBuilder<ClientState>& builder, const char* doc);
// tp_new of both client classes: parses the options, applies the binding's
// rules and builds the core.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);

PyTypeObject* create_yorv_client_type();
PyTypeObject* create_yorv_async_client_type();

}  // namespace yorvnativeclient

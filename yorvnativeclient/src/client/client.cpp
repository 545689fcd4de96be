// YorvClient construction, attributes, pickling and the fork rule.
#include "client/client.h"

#include <utility>

#include "binding/binding.h"
#include "call/fork.h"
#include "values/errors.h"
#include "yorvnativeclient_core/client/global_runtime.h"

namespace yorvnativeclient {

using namespace binding;
namespace core_client = yorvnativeclient_core::yorv_client;

PyTypeObject* yorv_client_type = nullptr;

const char kClientSignature[] =
    "(region=..., endpoint=..., ak=..., sk=..., part_size=8388608, max_retry_count=3, "
    "max_prefetch_tasks=3, shared_prefetch_tasks=32, enable_crc=True, max_upload_part_tasks=3, "
    "shared_upload_part_tasks=32, dns_cache_async_refresh=False, use_global_runtime=False, "
    "max_upload_part_copy_tasks=3, shared_upload_part_copy_tasks=32, connection_timeout=10000, "
    "request_timeout=120000, user_agent_conf=None, security_token=None, cloud_type=None, "
    "service_name=None, idc=None, cluster=None, addr_family=None)";

namespace {

constexpr std::int64_t kDefaultConnectTimeoutMs = 10000;
constexpr std::int64_t kDefaultRequestTimeoutMs = 120000;

std::uint8_t backend_code(const std::optional<std::string>& cloud_type) {
  if (cloud_type == "qorvel_yorv") return 2;
  if (cloud_type == "drell") return 1;
  return 0;
}

bool get_user_agent(PyObject* value, std::pair<std::string, std::string>& out) {
  if (value == nullptr || value == Py_None) return true;
  if (!PyTuple_Check(value) || PyTuple_GET_SIZE(value) != 2) {
    argument_type_error("user_agent_conf", "a tuple of two str", value);
    return false;
  }
  return get_str(PyTuple_GET_ITEM(value, 0), "user_agent_conf", out.first) &&
         get_str(PyTuple_GET_ITEM(value, 1), "user_agent_conf", out.second);
}

// Builds the core client; the lock stays held, as construction sends no
// request and must not let another thread see a half-built client.
yorv_sdk::Result<std::shared_ptr<CoreClient>> build_core(const ClientOptions& options) {
  return CoreClient::with_cloud_type(core_options(options));
}

}  // namespace

core_client::YorvClientOptions core_options(const ClientOptions& options) {
  core_client::YorvClientOptions built;
  built.cloud_type = backend_code(options.cloud_type);
  built.auth_type =
      core_client::AuthType::AccessKey{options.ak, options.sk, options.security_token};
  if (options.service_name) {
    built.service_domain_type = core_client::ServiceDomainType::Quib{
        *options.service_name, options.idc,        options.cluster,
        std::nullopt,          options.addr_family, true};
  } else {
    built.service_domain_type = core_client::ServiceDomainType::Endpoint{
        options.region, options.endpoint.empty() ? std::nullopt
                                                 : std::optional<std::string>(options.endpoint)};
  }
  built.part_sizes = {options.part_size, options.part_size, options.part_size};
  built.max_retry_count = options.max_retry_count;
  built.max_prefetch_tasks = options.max_prefetch_tasks;
  built.shared_prefetch_tasks = options.shared_prefetch_tasks;
  built.enable_crc = options.enable_crc;
  built.max_upload_part_tasks = options.max_upload_part_tasks;
  built.shared_upload_part_tasks = options.shared_upload_part_tasks;
  built.max_upload_part_copy_tasks = options.max_upload_part_copy_tasks;
  built.shared_upload_part_copy_tasks = options.shared_upload_part_copy_tasks;
  built.runtime_threads = 0;
  built.dns_cache_async_refresh = options.dns_cache_async_refresh;
  built.timeouts = core_client::Timeouts{
      options.connection_timeout >= 1 ? options.connection_timeout : kDefaultConnectTimeoutMs,
      options.request_timeout >= 1 ? options.request_timeout : kDefaultRequestTimeoutMs, 10000};
  built.user_agent = options.user_agent_conf;
  built.buffer_quota = 0;
  built.rate_limit_capacity = 0;
  built.rate_limit_rate = 0;
  return built;
}

ClientState::~ClientState() {
  if (pid != current_pid()) abandon(core);
}

std::shared_ptr<CoreClient> core_for_call(ClientState& state) {
  if (state.pid == current_pid() && state.core) return state.core;
  // Forked since the core was built: the parent's core stays untouched and
  // this process gets one of its own, as an unpickled client would.
  abandon(state.core);
  ClientOptions& options = state.options;
  yorv_sdk::Result<std::shared_ptr<CoreClient>> built;
  if (options.use_global_runtime) {
    auto runtime = yorvnativeclient_core::common::init_global_runtime();
    if (!runtime) {
      raise_error(map_yorv_error(std::move(runtime.error())));
      return nullptr;
    }
    auto settings = core_options(options);
    settings.shared_runtime = std::move(*runtime);
    built = CoreClient::with_cloud_type(std::move(settings));
  } else {
    built = build_core(options);
  }
  if (!built) {
    raise_error(map_yorv_error(std::move(built.error())));
    return nullptr;
  }
  state.core = std::move(*built);
  state.pid = current_pid();
  return state.core;
}

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* in[24];
  const char* name = type == yorv_client_type ? "YorvClient" : "YorvAsyncClient";
  if (!parse_tuple(name,
                   {"region",
                    "endpoint",
                    "ak",
                    "sk",
                    "part_size",
                    "max_retry_count",
                    "max_prefetch_tasks",
                    "shared_prefetch_tasks",
                    "enable_crc",
                    "max_upload_part_tasks",
                    "shared_upload_part_tasks",
                    "dns_cache_async_refresh",
                    "use_global_runtime",
                    "max_upload_part_copy_tasks",
                    "shared_upload_part_copy_tasks",
                    "connection_timeout",
                    "request_timeout",
                    "user_agent_conf",
                    "security_token",
                    "cloud_type",
                    "service_name",
                    "idc",
                    "cluster",
                    "addr_family"},
                   0, args, kwargs, in)) {
    return nullptr;
  }
  ClientState state;
  ClientOptions& o = state.options;
  if (!get_str(in[0], "region", o.region) || !get_str(in[1], "endpoint", o.endpoint) ||
      !get_str(in[2], "ak", o.ak) || !get_str(in[3], "sk", o.sk) ||
      !get_i64(in[4], "part_size", o.part_size) ||
      !get_i64(in[5], "max_retry_count", o.max_retry_count) ||
      !get_i64(in[6], "max_prefetch_tasks", o.max_prefetch_tasks) ||
      !get_i64(in[7], "shared_prefetch_tasks", o.shared_prefetch_tasks) ||
      !get_bool(in[8], "enable_crc", o.enable_crc) ||
      !get_i64(in[9], "max_upload_part_tasks", o.max_upload_part_tasks) ||
      !get_i64(in[10], "shared_upload_part_tasks", o.shared_upload_part_tasks) ||
      !get_bool(in[11], "dns_cache_async_refresh", o.dns_cache_async_refresh) ||
      !get_bool(in[12], "use_global_runtime", o.use_global_runtime) ||
      !get_i64(in[13], "max_upload_part_copy_tasks", o.max_upload_part_copy_tasks) ||
      !get_i64(in[14], "shared_upload_part_copy_tasks", o.shared_upload_part_copy_tasks) ||
      !get_i64(in[15], "connection_timeout", o.connection_timeout) ||
      !get_i64(in[16], "request_timeout", o.request_timeout) ||
      !get_user_agent(in[17], o.user_agent_conf) ||
      !get_opt_str(in[18], "security_token", o.security_token) ||
      !get_opt_str(in[19], "cloud_type", o.cloud_type) ||
      !get_opt_str(in[20], "service_name", o.service_name) ||
      !get_opt_str(in[21], "idc", o.idc) || !get_opt_str(in[22], "cluster", o.cluster) ||
      !get_opt_str(in[23], "addr_family", o.addr_family)) {
    return nullptr;
  }
  if (!o.endpoint.empty() && o.service_name) {
    return raise_error(map_string_to_error("both endpoint and service_name are set"));
  }
  state.pid = current_pid();
  if (!core_for_call(state)) return nullptr;
  return box_new(type, std::move(state));
}

void client_dealloc(PyObject* self) { box_dealloc<ClientState>(self); }

namespace {

PyObject* user_agent_value(const std::pair<std::string, std::string>& pair) {
  return new_tuple({new_str(pair.first), new_str(pair.second)});
}

}  // namespace

PyObject* client_getnewargs(PyObject* self, PyObject*) {
  const ClientOptions& o = payload<ClientState>(self).options;
  return new_tuple({new_str(o.region),
                    new_str(o.endpoint),
                    new_str(o.ak),
                    new_str(o.sk),
                    new_i64(o.part_size),
                    new_i64(o.max_retry_count),
                    new_i64(o.max_prefetch_tasks),
                    new_i64(o.shared_prefetch_tasks),
                    new_bool(o.enable_crc),
                    new_i64(o.max_upload_part_tasks),
                    new_i64(o.shared_upload_part_tasks),
                    new_bool(o.dns_cache_async_refresh),
                    new_bool(o.use_global_runtime),
                    new_i64(o.max_upload_part_copy_tasks),
                    new_i64(o.shared_upload_part_copy_tasks),
                    new_i64(o.connection_timeout),
                    new_i64(o.request_timeout),
                    user_agent_value(o.user_agent_conf),
                    new_opt_str(o.security_token),
                    new_opt_str(o.cloud_type),
                    new_opt_str(o.service_name),
                    new_opt_str(o.idc),
                    new_opt_str(o.cluster),
                    new_opt_str(o.addr_family)});
}

namespace {

#define YORV_OPTION(field, convert)                                                     \
  {#field,                                                                              \
   [](PyObject* self, void*) -> PyObject* {                                             \
     return convert(payload<ClientState>(self).options.field);                          \
   },                                                                                   \
   nullptr, nullptr, nullptr}

}  // namespace

PyGetSetDef client_getset[] = {
    YORV_OPTION(region, new_str),
    YORV_OPTION(endpoint, new_str),
    YORV_OPTION(ak, new_str),
    YORV_OPTION(sk, new_str),
    YORV_OPTION(part_size, new_i64),
    YORV_OPTION(max_retry_count, new_i64),
    YORV_OPTION(max_prefetch_tasks, new_i64),
    YORV_OPTION(shared_prefetch_tasks, new_i64),
    YORV_OPTION(enable_crc, new_bool),
    YORV_OPTION(max_upload_part_tasks, new_i64),
    YORV_OPTION(shared_upload_part_tasks, new_i64),
    YORV_OPTION(dns_cache_async_refresh, new_bool),
    YORV_OPTION(use_global_runtime, new_bool),
    YORV_OPTION(max_upload_part_copy_tasks, new_i64),
    YORV_OPTION(shared_upload_part_copy_tasks, new_i64),
    YORV_OPTION(connection_timeout, new_i64),
    YORV_OPTION(request_timeout, new_i64),
    YORV_OPTION(user_agent_conf, user_agent_value),
    YORV_OPTION(security_token, new_opt_str),
    YORV_OPTION(cloud_type, new_opt_str),
    YORV_OPTION(service_name, new_opt_str),
    YORV_OPTION(idc, new_opt_str),
    YORV_OPTION(cluster, new_opt_str),
    YORV_OPTION(addr_family, new_opt_str),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace yorvnativeclient

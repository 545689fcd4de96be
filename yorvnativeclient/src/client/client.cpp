// The construction, attributes and pickling both client classes share, and
// the fork rule.
#include "client/client.h"

#include <array>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "binding/binding.h"
#include "binding/classes.h"
#include "binding/convert.h"
#include "call/fork.h"
#include "values/errors.h"
#include "yorvnativeclient_core/client/global_runtime.h"

namespace yorvnativeclient {

using namespace binding;
namespace core_client = yorvnativeclient_core::yorv_client;

namespace {

constexpr std::int64_t kDefaultConnectTimeoutMs = 10000;
constexpr std::int64_t kDefaultRequestTimeoutMs = 120000;

std::uint8_t backend_code(const std::optional<std::string>& cloud_type) {
  if (cloud_type == "qorvel_yorv") return 2;
  if (cloud_type == "drell") return 1;
  return 0;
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
        *options.service_name, options.idc,         options.cluster,
        std::nullopt,          options.addr_family, true};
  } else {
    built.service_domain_type = core_client::ServiceDomainType::Endpoint{
        options.region,
        options.endpoint.empty() ? std::nullopt : std::optional<std::string>(options.endpoint)};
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
  if (state.closed) {
    raise_error(map_string_to_error(std::string(core_client::kClientClosed)));
    return nullptr;
  }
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

namespace {

// ---- The 24 options ----

// One option: a constructor parameter taking `Given`, stored in `Member`
// and shown by the attribute of the same name. A secret one keeps its text
// out of the errors its conversion raises.
template <auto Member, class Given = typename impl::MemberTraits<decltype(Member)>::Type>
struct Option {
  const char* name;
  bool secret = false;
};

const auto kOptions = std::make_tuple(
    Option<&ClientOptions::region>{"region"}, Option<&ClientOptions::endpoint>{"endpoint"},
    Option<&ClientOptions::ak>{"ak"}, Option<&ClientOptions::sk>{"sk", true},
    Option<&ClientOptions::part_size>{"part_size"},
    Option<&ClientOptions::max_retry_count>{"max_retry_count"},
    Option<&ClientOptions::max_prefetch_tasks>{"max_prefetch_tasks"},
    Option<&ClientOptions::shared_prefetch_tasks>{"shared_prefetch_tasks"},
    Option<&ClientOptions::enable_crc>{"enable_crc"},
    Option<&ClientOptions::max_upload_part_tasks>{"max_upload_part_tasks"},
    Option<&ClientOptions::shared_upload_part_tasks>{"shared_upload_part_tasks"},
    Option<&ClientOptions::dns_cache_async_refresh>{"dns_cache_async_refresh"},
    Option<&ClientOptions::use_global_runtime>{"use_global_runtime"},
    Option<&ClientOptions::max_upload_part_copy_tasks>{"max_upload_part_copy_tasks"},
    Option<&ClientOptions::shared_upload_part_copy_tasks>{"shared_upload_part_copy_tasks"},
    Option<&ClientOptions::connection_timeout>{"connection_timeout"},
    Option<&ClientOptions::request_timeout>{"request_timeout"},
    // None stands for the default pair, which is what is stored.
    Option<&ClientOptions::user_agent_conf, std::optional<TextPair>>{"user_agent_conf"},
    Option<&ClientOptions::security_token>{"security_token", true},
    Option<&ClientOptions::cloud_type>{"cloud_type"},
    Option<&ClientOptions::service_name>{"service_name"}, Option<&ClientOptions::idc>{"idc"},
    Option<&ClientOptions::cluster>{"cluster"}, Option<&ClientOptions::addr_family>{"addr_family"});

constexpr std::size_t kOptionCount = std::tuple_size_v<std::decay_t<decltype(kOptions)>>;

// A text that cannot be encoded fails with a UnicodeEncodeError whose
// `object`, shown by its repr, is the whole text: a secret would reach any
// log of that error. The error is raised again with every character masked
// but the offending ones, so its message and positions stay the same.
void mask_unencodable_secret() {
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The accessors below read the error's fields unchecked: anything else
  // (a failure of the normalisation itself) is raised as it is.
  if (value == nullptr || !PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(
                                                         PyExc_UnicodeEncodeError))) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  const nb::object failure = nb::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  Py_ssize_t start = 0;
  Py_ssize_t end = 0;
  const nb::object encoding = nb::steal(PyUnicodeEncodeError_GetEncoding(failure.ptr()));
  const nb::object text = nb::steal(PyUnicodeEncodeError_GetObject(failure.ptr()));
  const nb::object reason = nb::steal(PyUnicodeEncodeError_GetReason(failure.ptr()));
  if (!encoding.is_valid() || !text.is_valid() || !reason.is_valid() ||
      PyUnicodeEncodeError_GetStart(failure.ptr(), &start) < 0 ||
      PyUnicodeEncodeError_GetEnd(failure.ptr(), &end) < 0) {
    return;  // that failure is set instead
  }
  const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
  const nb::object masked =
      nb::steal(PyUnicode_New(length, PyUnicode_MAX_CHAR_VALUE(text.ptr())));
  if (!masked.is_valid()) return;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 shown = i >= start && i < end ? PyUnicode_READ_CHAR(text.ptr(), i) : '*';
    PyUnicode_WRITE(PyUnicode_KIND(masked.ptr()), PyUnicode_DATA(masked.ptr()), i, shown);
  }
  const nb::object raised =
      nb::steal(PyObject_CallFunction(PyExc_UnicodeEncodeError, "OOnnO", encoding.ptr(),
                                      masked.ptr(), start, end, reason.ptr()));
  if (raised.is_valid()) PyErr_SetObject(PyExc_UnicodeEncodeError, raised.ptr());
}

template <auto Member, class Given>
bool read_option(const Option<Member, Given>& option, PyObject* value, Form form,
                 ClientOptions& out) {
  if (value == nullptr) return true;
  Given given{};
  if (!Convert<Given>::from(value, option.name, given, form)) {
    if (option.secret) mask_unencodable_secret();
    return false;
  }
  if constexpr (std::is_same_v<Given, std::decay_t<decltype(out.*Member)>>) {
    out.*Member = std::move(given);
  } else if (given) {
    out.*Member = std::move(*given);
  }
  return true;
}

template <auto Member, class Given>
ParamInfo option_info(const Option<Member, Given>& option) {
  static const ClientOptions defaults;
  ParamInfo info{option.name, stub_type<Given>(), {}, {}};
  if constexpr (std::is_same_v<Given, std::decay_t<decltype(defaults.*Member)>>) {
    info.literal = impl::literal_text(defaults.*Member);
  } else {
    info.literal = "None";
  }
  info.shown = std::is_same_v<Given, std::string> ? "..." : info.literal;
  return info;
}

std::vector<ParamInfo> option_infos() {
  return std::apply(
      [](const auto&... option) { return std::vector<ParamInfo>{option_info(option)...}; },
      kOptions);
}

template <auto Member, class Given>
PyObject* option_value(const Option<Member, Given>&, const ClientOptions& options) {
  return Expose<std::decay_t<decltype(options.*Member)>>::make(options.*Member);
}

template <auto Member, class Given>
void add_attribute(ClassBuilder<ClientState>& builder, const Option<Member, Given>& option) {
  builder.template attribute<Member>(option.name);
}

PyObject* client_getnewargs(PyObject* self, PyObject*) {
  return guarded([&] {
    const ClientOptions& options = payload<ClientState>(self).options;
    return std::apply(
        [&](const auto&... option) { return new_tuple({option_value(option, options)...}); },
        kOptions);
  });
}

}  // namespace

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    const char* name = type->tp_name + std::strlen("yorvnativeclient.");
    const Form form = std::strcmp(name, "YorvAsyncClient") == 0 ? Form::async : Form::sync;
    std::array<const char*, kOptionCount> names{};
    std::apply(
        [&](const auto&... option) {
          std::size_t index = 0;
          ((names[index++] = option.name), ...);
        },
        kOptions);
    PyObject* in[kOptionCount];
    if (!parse_tuple(name, names, 0, args, kwargs, in)) return nullptr;
    ClientState state;
    const bool read = std::apply(
        [&](const auto&... option) {
          std::size_t index = 0;
          return (read_option(option, in[index++], form, state.options) && ...);
        },
        kOptions);
    if (!read) return nullptr;
    const ClientOptions& o = state.options;
    if (!o.endpoint.empty() && o.service_name) {
      return raise_error(map_string_to_error("both endpoint and service_name are set"));
    }
    state.pid = current_pid();
    if (!core_for_call(state)) return nullptr;
    return box_new(type, std::move(state));
  });
}

std::string add_client_options(ClassBuilder<ClientState>& builder, const char* doc) {
  std::apply([&](const auto&... option) { (add_attribute(builder, option), ...); }, kOptions);
  const std::vector<ParamInfo> infos = option_infos();
  builder.constructor_stub(infos);
  builder.raw_method(YORV_GETNEWARGS(client_getnewargs),
                     "def __getnewargs__(self) -> _ClientArgs: ...");
  std::string text = builder.name() + impl::text_signature(infos, nullptr) + "\n--\n\n";
  if (doc != nullptr) text += doc;
  return text;
}

std::optional<OnClient::Acquired> OnClient::acquire(PyObject* self, Access, Form) {
  std::shared_ptr<CoreClient> core = core_for_call(payload<ClientState>(self));
  if (!core) return std::nullopt;
  return Acquired{std::move(core)};
}

std::optional<OnClientState::Acquired> OnClientState::acquire(PyObject* self, Access, Form) {
  return Acquired{&payload<ClientState>(self)};
}

}  // namespace yorvnativeclient

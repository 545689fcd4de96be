#include "yorv_sdk/request/attempt.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "platform/http/error.h"
#include "platform/http/request.h"
#include "platform/log/log.h"
#include "request/signed_decimal.h"
#include "yorv_sdk/request/constants.h"
#include "yorv_sdk/request/name_check.h"
#include "yorv_sdk/body/reader.h"
#include "yorv_sdk/request/request_url.h"
#include "yorv_sdk/request/retry.h"
#include "yorv_sdk/request/shared_services.h"

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined here, for a new/delete mismatch; they are not.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

template <>
struct fmt::formatter<yorv_sdk::OperationLabel> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const yorv_sdk::OperationLabel& label, Context& context) const {
    if (label.bucket.empty()) return fmt::format_to(context.out(), "{}", label.operation);
    if (label.key.empty()) {
      return fmt::format_to(context.out(), "{} for bucket {}", label.operation, label.bucket);
    }
    return fmt::format_to(context.out(), "{} for bucket {} and key {}", label.operation,
                          label.bucket, label.key);
  }
};

namespace yorv_sdk {

namespace {

constexpr std::string_view kLogModule = "yorv_sdk::attempt";

YorvError build_request_error(std::string text) {
  return YorvError::client_error_with_cause("build request error",
                                            GenericError::default_error(std::move(text)));
}

// Adds headers to the outgoing request; the first one the HTTP client
// refuses is kept and the rest are skipped.
class HeaderWriter {
 public:
  explicit HeaderWriter(platform::http::Request& request) : request_(request) {}

  void add(std::string_view name, std::string_view value) {
    if (error_) return;
    auto added = request_.add_header(std::string(name), std::string(value));
    if (!added) error_ = std::move(added.error());
  }
  const std::optional<platform::Error>& error() const noexcept { return error_; }

 private:
  platform::http::Request& request_;
  std::optional<platform::Error> error_;
};

// The request's "Content-Length" (exactly that name, or all lower case)
// when its value is a signed decimal; -1 otherwise.
std::int64_t declared_content_length(const StringMap& header) {
  std::int64_t length = -1;
  for (std::string_view name : {"Content-Length", "content-length"}) {
    auto found = header.find(std::string(name));
    if (found == header.end()) continue;
    if (auto parsed = detail::parse_signed_decimal(found->second)) length = *parsed;
  }
  return length;
}

// Hands the request context's limiter and progress channel to the wrapper.
void attach_context(MultifunctionalReader& reader, const std::optional<RequestContext>& context) {
  if (!context) return;
  if (context->rate_limiter) reader.set_rate_limiter(context->rate_limiter);
  if (context->async_data_transfer_listener) {
    reader.set_async_data_transfer_listener(*context->async_data_transfer_listener);
  }
}

}  // namespace

asio::awaitable<Result<platform::http::Response>> do_request_by_client(const YorvClientImpl& client,
                                                                       RequestBody body,
                                                                       HttpRequest& request,
                                                                       AttemptContext& context) {
  const std::shared_ptr<const ConfigHolder> config = client.config();
  // Keys are at hand; only a provider's credentials are waited for.
  std::optional<CommonCredentials> credentials = client.key_credentials();
  if (!credentials) {
    Result<CommonCredentials> loaded = co_await client.load_credentials();
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    credentials = std::move(*loaded);
  }

  auto_recognize_content_type(request, config->auto_content_type);
  if (auto signed_request =
          sign_header(request, credentials->access_key(), credentials->secret_key(),
                      credentials->security_token(), *config, context);
      !signed_request) {
    co_return std::unexpected(std::move(signed_request.error()));
  }
  request.enable_crc = config->enable_crc;
  std::string url = get_request_url(request, *config);
  context.request_url = url;

  platform::http::Request outgoing(http_method_text(request.method), std::move(url));
  // A request that must not reach the service twice goes out on a new
  // connection: over a pooled one that died before its answer, libcurl
  // would send it again by itself, outside the retry decision. So does a
  // conditional write, whose repeat after it took effect the retry
  // decision must see to report it truthfully.
  context.repeatable = may_repeat(request);
  context.conditional_write = conditional_write(request);
  outgoing.fresh_connection = !context.repeatable || context.conditional_write;
  outgoing.headers.reserve(request.header.size() + (request.meta ? request.meta->size() : 0) + 3);
  HeaderWriter headers(outgoing);
  // Every header is checked as it is added: a value with CR, LF or NUL
  // would let a caller inject headers, so it fails the build.
  const std::int64_t content_length = declared_content_length(request.header);
  for (const auto& [name, value] : request.header) headers.add(name, value);
  if (request.meta) {
    for (const auto& [name, value] : *request.meta) headers.add(name, value);
  }
  // Added after signing: not covered by the signature.
  if (request.retry_count > 0) {
    headers.add("x-sdk-retry-count",
                fmt::format("attempt={}; max={}", request.retry_count, config->max_retry_count));
  }
  if (config->expect_continue_threshold > 0 && content_length > config->expect_continue_threshold) {
    headers.add("Expect", "100-continue");
  }

  const bool is_upload = constant::ALL_UPLOAD_OPERATIONS().contains(request.operation);
  const bool upload_crc = config->enable_crc && is_upload;
  Crc64Cell crc64_cell;
  if (!body) {
    if (content_length == -1) headers.add("Content-Length", "0");
  } else if (is_upload) {
    // Every upload body goes through the wrapper, whatever the CRC, pacing
    // and progress settings: its source may hold more than the declared
    // length (a file read to its end from an offset, buffers longer than
    // the content length), and the wrapper cuts it there.
    if (upload_crc) crc64_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto wrapper = std::make_shared<MultifunctionalReader>(std::move(body), crc64_cell,
                                                           content_length, request);
    if (upload_crc && request.request_context && request.request_context->start_crc64) {
      wrapper->set_init_crc64(*request.request_context->start_crc64);
    }
    if (upload_crc && request.request_context && request.request_context->body_crc64) {
      wrapper->set_known_crc64(*request.request_context->body_crc64);
    }
    attach_context(*wrapper, request.request_context);
    outgoing.body = platform::http::Body::stream(std::move(wrapper));
  } else {
    outgoing.body = platform::http::Body::stream(std::move(body));
  }
  if (headers.error()) {
    context.content_length = content_length;
    co_return std::unexpected(build_request_error(headers.error()->message));
  }

  auto response = co_await client.http_client()->send(std::move(outgoing));
  context.content_length = content_length;
  if (!response) {
    // The client refuses a request it cannot send as given before anything
    // goes out: that is not a transport failure, and never retried.
    if (response.error().code == platform::Errc::invalid_argument) {
      co_return std::unexpected(build_request_error(std::move(response.error().message)));
    }
    GenericError cause = GenericError::http_request(std::move(response.error().message));
    cause.nothing_sent = platform::http::is_connect_failure(response.error());
    co_return client_error("do request error", std::move(cause));
  }
  if (upload_crc) {
    if (!request.request_context) request.request_context.emplace();
    // An upload without body sent no bytes: its CRC-64 is the one it
    // continues from.
    request.request_context->computed_crc64 =
        crc64_cell ? crc64_cell->load() : request.request_context->start_crc64.value_or(0);
  }
  co_return std::move(*response);
}

asio::awaitable<void> sleep_for_retry(const YorvClientImpl& client, std::uint32_t n,
                                      std::int64_t retry_after) {
  const std::chrono::milliseconds wait = retry_wait(n, retry_after);
  if (const auto& runtime = client.runtime()) {
    co_await runtime->sleep(wait);
  } else {
    co_await platform::sleep(wait);
  }
}

asio::awaitable<Result<SentRequest>> translate_and_send(
    const YorvClientImpl& client, const ConfigHolder& config, const InputTranslator* input,
    const AsyncInputTranslator* async_input, std::int64_t retry_count, AttemptContext& context,
    AsyncInputExtras async_extras) {
  // (Not a conditional expression: GCC 12 mishandles co_await inside one.)
  std::optional<Result<HttpRequest>> translated;
  if (input != nullptr) {
    translated.emplace(input->trans(config));
  } else {
    translated.emplace(co_await async_input->trans(config));
  }
  if (!*translated) co_return std::unexpected(std::move(translated->error()));
  HttpRequest& request = **translated;
  request.retry_count = retry_count;
  // A synchronously translated input lends its extras to signing; an
  // asynchronously translated one only when the operation asks for it.
  const InputDescriptor* lender = input;
  if (input == nullptr && async_extras == AsyncInputExtras::Applied) lender = async_input;
  if (lender != nullptr) {
    if (const GenericInput* extras = lender->generic_fields()) {
      context.request_host = extras->request_host;
      context.request_header = extras->request_header ? &*extras->request_header : nullptr;
      context.request_query = extras->request_query ? &*extras->request_query : nullptr;
      context.request_date = extras->request_date;
    }
  }
  RequestBody body = std::move(request.body);
  request.body.reset();
  Result<platform::http::Response> response =
      co_await do_request_by_client(client, std::move(body), request, context);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // A download to a file counts the bytes it receives for its latency test.
  if (request.operation == "GetObjectToFile") {
    if (auto length = response->content_length()) {
      context.content_length =
          static_cast<std::int64_t>(std::min<std::uint64_t>(*length, INT64_MAX));
    }
  }
  co_return SentRequest{std::move(request), std::move(*response)};
}

Result<AttemptLoop> AttemptLoop::start(const YorvClientImpl& client, const InputDescriptor& input) {
  std::shared_ptr<const ConfigHolder> config = client.config();
  Result<CheckedNames> names = check_bucket_and_key(input, config->is_custom_domain);
  if (!names) return std::unexpected(std::move(names.error()));
  if (auto addressable = check_bucket_in_host(names->bucket, config->domain,
                                              config->domain_is_ip_address,
                                              config->is_custom_domain);
      !addressable) {
    return std::unexpected(std::move(addressable.error()));
  }
  return AttemptLoop(client, std::move(config),
                     OperationLabel{names->operation, names->bucket, names->key});
}

AttemptLoop::AttemptLoop(const YorvClientImpl& client, std::shared_ptr<const ConfigHolder> config,
                         OperationLabel label)
    : client_(&client),
      config_(std::move(config)),
      label_(label),
      max_retry_count_(config_->max_retry_count) {}

void AttemptLoop::begin_attempt() {
  started_ = std::chrono::steady_clock::now();
  context_.reset();
}

std::uint64_t AttemptLoop::cost_ms() const {
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0));
}

bool AttemptLoop::high_latency(std::uint64_t cost) const {
  return exceed_high_latency_log_threshold(config_->high_latency_log_threshold, cost,
                                           context_.content_length, label_.operation);
}

void AttemptLoop::log_success(const RequestInfo& info) const {
  const std::uint64_t cost = cost_ms();
  if (high_latency(cost)) {
    YORV_WARN(get_common_log_target(), kLogModule,
              "high latency request {} succeed, http status: {}, request id: {}, cost: {} ms",
              label_, info.status_code, info.request_id, cost);
  } else {
    YORV_INFO(get_common_log_target(), kLogModule,
              "do {} succeed, http status: {}, request id: {}, cost: {} ms", label_,
              info.status_code, info.request_id, cost);
  }
}

asio::awaitable<bool> AttemptLoop::retry_after_failure(YorvError& error) {
  // Once one attempt may have reached the service, the call's failure
  // never says that nothing was sent, whatever its last attempt met.
  const GenericError* cause = error.source();
  if (cause == nullptr || !cause->nothing_sent) {
    reached_service_ = true;
  } else if (reached_service_) {
    error.client()->cause->nothing_sent = false;
  }
  const std::uint64_t cost = cost_ms();
  const bool slow = high_latency(cost);
  if (const YorvServerError* server = error.server()) {
    if (slow) {
      YORV_WARN(get_common_log_target(), kLogModule,
                "high latency request {} finished, http status: {}, request id: {}, ec: {}, "
                "cost: {} ms",
                label_, server->status_code, server->request_id, server->ec, cost);
    } else if (server->status_code >= 500) {
      YORV_INFO(get_common_log_target(), kLogModule,
                "do {} finished, http status: {}, request id: {}, ec: {}, cost: {} ms", label_,
                server->status_code, server->request_id, server->ec, cost);
    } else {
      YORV_WARN(get_common_log_target(), kLogModule,
                "do {} finished, http status: {}, request id: {}, ec: {}, cost: {} ms", label_,
                server->status_code, server->request_id, server->ec, cost);
    }
  } else if (slow) {
    YORV_WARN(get_common_log_target(), kLogModule, "high latency request {} failed, cost: {} ms",
              label_, cost);
  } else {
    YORV_WARN(get_common_log_target(), kLogModule, "do {} failed, cost: {} ms", label_, cost);
  }

  // A conditional write refused after an earlier attempt that may have
  // taken effect may be refused for that attempt's own write: its outcome
  // is unknown, and the earlier failure says so where a 412 would not.
  const YorvServerError* refused = error.server();
  if (context_.conditional_write && unknown_effect_ && refused != nullptr &&
      refused->status_code == 412) {
    error = std::move(*unknown_effect_);
    unknown_effect_.reset();
    co_return false;
  }
  const RetryDecision decision =
      check_need_retry(error, retry_count_, max_retry_count_, label_.operation,
                       context_.repeatable && may_repeat(label_.operation));
  if (decision.retry) {
    if (context_.conditional_write && !unknown_effect_ && effect_unknown(error)) {
      unknown_effect_ = error;
      if (context_.request_url) unknown_effect_->set_request_url(*context_.request_url);
    }
    const auto attempt_index = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(retry_count_, 0, std::numeric_limits<std::uint32_t>::max()));
    co_await sleep_for_retry(*client_, attempt_index, decision.retry_after);
    ++retry_count_;
    co_return true;
  }
  if (context_.request_url) error.set_request_url(std::move(*context_.request_url));
  co_return false;
}

}  // namespace yorv_sdk

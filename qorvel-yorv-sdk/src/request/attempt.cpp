/*
 * Carries one attempt of an operation from input record to HTTP response, and decides whether a
 * failed attempt is repeated. translate_and_send builds the request and sets its bucket;
 * do_request_by_client signs it, collects the wire headers, wraps an upload body and runs it on
 * the transport. An AttemptLoop keeps the state of one call across its attempts: begin_attempt
 * starts the clock, then log_success or retry_after_failure reports the outcome. Many rules go by
 * operation name, so a new operation has to be placed in the right lists.
 */
#include "qorvel_yorv_sdk/request/attempt.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "platform/http/header.h"
#include "platform/log/log.h"
#include "platform/text/unicode.h"
#include "qorvel_yorv_sdk/body/reader.h"
#include "qorvel_yorv_sdk/request/fields.h"

namespace qorvel_yorv_sdk {
namespace {

constexpr std::string_view kTarget = "qorvel_yorv_sdk::yorv";
constexpr std::int64_t kBaseWaitMs = 100;
constexpr std::int64_t kMaxWaitMs = 10000;

// Uploads whose body is a stream from the caller. A first attempt uses it up, so these are not
// repeated, whatever the failure.
constexpr std::array<std::string_view, 3> kStreamUploads = {"AppendObject", "PutObject",
                                                            "UploadPart"};
// Operations whose repeat could run into their own first effect. They are repeated only after a
// 429 or 503, and they go out on a new connection.
constexpr std::array<std::string_view, 9> kNoIdempotent = {
    "CreateBucket",          "DeleteBucket",       "CreateMultipartUpload",
    "CompleteMultipartUpload", "AbortMultipartUpload", "AppendObject",
    "AppendObjectFromBuffer", "AppendObjectFromFile", "RenameObject"};
// Decides which requests get a CRC, a length-limited body and the check for a missing body, and
// which are not repeated after a failure that followed sending.
constexpr std::array<std::string_view, 9> kUploads = {
    "AppendObject", "AppendObjectFromFile", "AppendObjectFromBuffer",
    "PutObject",    "PutObjectFromFile",    "PutObjectFromBuffer",
    "UploadPart",   "UploadPartFromFile",   "UploadPartFromBuffer"};

// An exact, case-sensitive match. A name that is in no list gets the defaults: repeatable, with no
// checksum and no body wrapper.
template <std::size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view name) {
  return std::ranges::find(set, name) != set.end();
}

// Retry-After in seconds: a signed decimal, 0 when absent or anything else.
std::int64_t retry_after_of(const HeaderMap& header) {
  auto found = header.find("Retry-After");
  if (found == header.end()) found = header.find("retry-after");
  if (found == header.end()) return 0;
  return parse_signed_decimal(found->second).value_or(0);
}

// Refuses control bytes except tab (9), and DEL (127). The cast matters: where char is signed,
// bytes of 128 and above would be negative and fall under the first test, so UTF-8 text would be
// refused.
bool forbidden_value_byte(std::string_view value) {
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 8 || (c >= 10 && c <= 31) || c == 127) return true;
  }
  return false;
}

// Changes ASCII letters only and does not depend on the locale; other bytes pass through
// untouched.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

// The headers that go on the wire, names in lower case, a later value of
// a name replacing the earlier one. An entry that is no valid header is
// left out.
class WireHeaders {
 public:
  // A refused value leaves an earlier valid one of the same name in place. As later calls win, the
  // order in which do_request_by_client calls this sets the precedence.
  void set(std::string_view name, std::string_view value) {
    if (forbidden_value_byte(value) || !platform::http::validate_header(name, value)) return;
    std::string lowered = lower(name);
    for (platform::http::Header& header : headers_) {
      if (header.name == lowered) {
        header.value = std::string(value);
        return;
      }
    }
    headers_.push_back({std::move(lowered), std::string(value)});
  }
  // Callable on an rvalue only, which makes the caller write std::move and shows that the
  // collection is spent.
  std::vector<platform::http::Header> take() && { return std::move(headers_); }

 private:
  std::vector<platform::http::Header> headers_;
};

}  // namespace

bool is_stream_upload_operation(std::string_view operation) noexcept {
  return member(kStreamUploads, operation);
}
bool is_no_idempotent_operation(std::string_view operation) noexcept {
  return member(kNoIdempotent, operation);
}
bool is_upload_operation(std::string_view operation) noexcept { return member(kUploads, operation); }
bool server_error_retryable(std::string_view operation) noexcept {
  return !is_stream_upload_operation(operation);
}

// retry_number is the count of retries already made: starting from 0, a limit of 3 allows three
// retries, four attempts in all. A default decision means no retry.
RetryDecision check_need_retry(const YorvError& error, std::uint64_t retry_number,
                               std::uint64_t retry_limit, std::string_view operation,
                               bool forbid_overwrite) {
  if (retry_number >= retry_limit) return {};
  const bool stream = is_stream_upload_operation(operation);
  const bool no_idempotent = is_no_idempotent_operation(operation);
  if (const YorvServerError* server = error.server()) {
    const std::int64_t status = server->status_code;
    if (status == 408) return {0, !no_idempotent && !stream && !forbid_overwrite};
    // These are taken as refusals before any work was done, so operations that must not run twice
    // may be repeated too. Only a stream is excluded, its body being used up.
    if (status == 429 || status == 503) {
      if (stream) return {};
      return {retry_after_of(server->header), true};
    }
    // Any other server error may follow the work: a repeat of a request
    // that must not run twice would meet its own effect.
    if (status >= 500) {
      return {0, server_error_retryable(operation) && !no_idempotent && !forbid_overwrite};
    }
    return {};
  }
  const GenericError* cause = error.cause();
  if (cause == nullptr) return {};
  // A client-side failure is repeated only if its cause was the HTTP exchange or I/O.
  if (cause->kind != GenericErrorKind::HttpRequestError && cause->kind != GenericErrorKind::IoError) {
    return {};
  }
  if (no_idempotent || stream) return {};
  // An upload is not repeated once its request may have reached the
  // service: it might have been stored.
  if (cause->kind == GenericErrorKind::HttpRequestError && cause->after_send &&
      (is_upload_operation(operation) || forbid_overwrite)) {
    return {};
  }
  // Left here are I/O errors, requests that failed before sending, and sent requests that neither
  // upload nor forbid overwriting, such as a get whose connection broke.
  return {0, true};
}

// Doubles from 100 ms: retry 0 waits 100, retry 3 waits 800, retry 6 waits 6400, and from 7 on it
// is 10000. Stopping at 7 also keeps the shift from overflowing. The longer of back-off and
// Retry-After wins: 2 seconds asked at retry 0 gives 2000 ms, at retry 6 it stays 6400.
std::chrono::milliseconds retry_wait(std::uint64_t retry_number, std::int64_t retry_after) {
  const std::int64_t backoff =
      retry_number >= 7 ? kMaxWaitMs : std::min(kBaseWaitMs << retry_number, kMaxWaitMs);
  // A Retry-After is honoured up to the back-off's ceiling; a negative or
  // huge one changes nothing beyond that.
  const std::int64_t asked = retry_after > 0 && retry_after < kMaxWaitMs ? retry_after * 1000
                             : retry_after >= kMaxWaitMs                 ? kMaxWaitMs
                                                                         : 0;
  return std::chrono::milliseconds(std::min(std::max(backoff, asked), kMaxWaitMs));
}

// Reads are left out because repeating one changes nothing. Names are compared without regard to
// case, since extra headers may be spelled in any way.
bool conditional_write(const HttpRequest& request) {
  if (request.method == HttpMethod::Get || request.method == HttpMethod::Head) return false;
  return std::any_of(request.header.begin(), request.header.end(), [](const auto& entry) {
    return platform::equals_ignore_ascii_case(entry.first, "x-yorv-if-match") ||
           platform::equals_ignore_ascii_case(entry.first, "If-Match") ||
           platform::equals_ignore_ascii_case(entry.first, "If-None-Match");
  });
}

// Tells whether the failed attempt may have changed something. A 500 may have, while a 503 counts
// as turned away, in line with check_need_retry; a transport failure counts only if it came after
// sending.
bool effect_unknown(const YorvError& error) {
  if (const YorvServerError* server = error.server()) {
    const std::int64_t status = server->status_code;
    return status == 408 || (status >= 500 && status != 503);
  }
  const GenericError* cause = error.cause();
  return cause != nullptr && cause->kind == GenericErrorKind::HttpRequestError &&
         cause->after_send;
}

// Changes the request it is given: it adds signing results, moves the body out and stores the
// checksum in the context, where the output's parse finds it.
asio::awaitable<Result<platform::http::Response>> do_request_by_client(const YorvClientImpl& client,
                                                                       HttpRequest& request,
                                                                       const Signer& signer) {
  const ConfigHolder& config = *client.config();
  if (request.copy_source) {
    std::string copy_source =
        copy_source_text(request.bucket, request.copy_source->key, request.copy_source->version_id);
    // The copy source is handled before the main signature, and its header is set in between, so
    // sign_header sees it in the request.
    if (auto signed_copy = signer.sign_copy(request, config, copy_source); !signed_copy) {
      co_return std::unexpected(std::move(signed_copy.error()));
    }
    request.header["x-yorv-copy-source"] = std::move(copy_source);
  }
  // Whatever the signature should cover has to be in the request by now. Entries added to wire
  // alone, as further down, are not seen by the signer.
  if (auto signed_request = signer.sign_header(request, config); !signed_request) {
    co_return std::unexpected(std::move(signed_request.error()));
  }

  // -1 stands for no usable length; a Content-Length that is not a decimal number leaves it so.
  std::int64_t declared = -1;
  WireHeaders wire;
  for (const auto& [name, value] : request.header) {
    if (name == "Content-Length" || name == "content-length") {
      if (auto parsed = parse_signed_decimal(value)) declared = *parsed;
    }
    wire.set(name, value);
  }
  if (request.meta) {
    // Comes after the headers, so a metadata entry replaces a header of the same name.
    for (const auto& [name, value] : *request.meta) wire.set(name, value);
  }
  // Set last, so the configured value replaces one given under this name in the headers or
  // metadata.
  wire.set("x-yorv-remote-quib", config.remote_quib);

  const bool upload = is_upload_operation(request.operation);
  const bool crc = config.enable_crc && upload;
  Crc64Cell cell;
  // Shared between the body wrapper and this function, which reads it once the transport has
  // finished. Without CRC it stays null.
  if (crc) cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  Body body = std::move(request.body);
  if (upload && !body && declared > 0) {
    // Nothing would come after the headers: the service would wait for the
    // declared bytes.
    co_return client_error(fmt::format("premature end, expected {}, actual 0", declared));
  }
  // context() is called only when a limit applies, and it makes the request_context test below
  // succeed, so a body with a declared length is wrapped even with CRC off.
  if (upload && body && declared >= 0) request.context().limit_to_content_length = true;
  if (body && upload && (crc || request.request_context)) {
    // The body has to be examined before it is moved into the wrapper. A body of another type
    // gives a null reader and counts as not ending at its declared length.
    const auto* reader = dynamic_cast<const BodyReader*>(body.get());
    const bool cut_at_length = reader != nullptr && reader->ends_at_declared_length();
    const bool limit = request.request_context && request.request_context->limit_to_content_length;
    auto wrapper = std::make_shared<MultifunctionalReader>(std::move(body), cell, declared, limit,
                                                           cut_at_length);
    if (request.request_context) {
      if (request.request_context->init_crc64) wrapper->set_init_crc64(*request.request_context->init_crc64);
      if (request.request_context->rate_limiter) wrapper->set_rate_limiter(request.request_context->rate_limiter);
    }
    body = std::move(wrapper);
  }

  OutgoingRequest outgoing;
  outgoing.method = request.method;
  outgoing.headers = std::move(wire).take();
  outgoing.body = std::move(body);
  // The length comes from the Content-Length header, not from request.body_length, so a caller's
  // smaller length holds for the transport as well.
  if (declared >= 0 && outgoing.body) outgoing.body_length = static_cast<std::uint64_t>(declared);
  outgoing.bucket = request.bucket;
  outgoing.key = request.key;
  // Points into the request, which must therefore stay alive and unchanged until execute has
  // finished; awaiting it below ensures that.
  outgoing.query = &request.query;
  // A request that must not reach the service twice (appends, completions,
  // renames, writes that forbid overwriting, ...) goes out on a new
  // connection: over a pooled one that died before its answer, libcurl
  // would send it again by itself. A put or a part may be sent again so
  // (the same bytes to the same place), and only when its body can start
  // over: a consumed stream cannot.
  // So does a conditional write: a repeat after it took effect would be
  // refused for its own doing.
  const auto forbid = request.header.find("x-yorv-forbid-overwrite");
  outgoing.fresh_connection = is_no_idempotent_operation(request.operation) ||
                              (forbid != request.header.end() && forbid->second == "true") ||
                              conditional_write(request);
  Result<platform::http::Response> response = co_await client.transport().execute(std::move(outgoing));
  // Stored only if a response came. check_crc64 skips its comparison when the value is missing.
  if (response && crc) request.context().crc64 = cell->load();
  co_return response;
}

// Makes one attempt. The request is handed back with the response, because parsing still needs its
// context and query.
asio::awaitable<Result<SentRequest>> translate_and_send(const YorvClientImpl& client,
                                                        const InputTranslator* input,
                                                        const AsyncInputTranslator* async_input,
                                                        bool* conditional) {
  // Held for the whole attempt, so the version passed to the translator and the signature come
  // from the same signer.
  const std::shared_ptr<const Signer> signer = client.signer();
  const std::uint8_t sign_version = signer->sign_version();
  // Starts as an error, which is what comes back if neither translator was given.
  Result<HttpRequest> request = client_error("invoke MockAsyncInputTranslator.trans");
  if (input != nullptr) {
    request = input->trans(sign_version);
  } else if (async_input != nullptr) {
    request = co_await async_input->trans_async(*client.config(), sign_version);
  }
  if (!request) co_return std::unexpected(std::move(request.error()));
  // The input records do not know the bucket. It has to be set before sending, where signing and
  // the copy source use it.
  request->bucket = client.bucket();
  // Written before sending, so the caller can rely on it when the send fails. If translation fails
  // it keeps its former value.
  if (conditional != nullptr) *conditional = conditional_write(*request);
  Result<platform::http::Response> response = co_await do_request_by_client(client, *request, *signer);
  if (!response) co_return std::unexpected(std::move(response.error()));
  co_return SentRequest{std::move(*request), std::move(*response), sign_version};
}

// Keeps a pointer to the client, which must outlive the loop. The retry limit is read once, so it
// stays fixed for the whole call.
AttemptLoop::AttemptLoop(const YorvClientImpl& client, std::string_view operation,
                         bool forbid_overwrite)
    : client_(&client),
      operation_(operation),
      forbid_overwrite_(forbid_overwrite),
      retry_limit_(client.config()->max_retry_count) {}

// Belongs before each attempt: the logged cost runs from the latest call, so it leaves out earlier
// attempts and the waits between them.
void AttemptLoop::begin_attempt() { started_ = std::chrono::steady_clock::now(); }

std::uint64_t AttemptLoop::cost_ms() const {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - started_)
                                        .count());
}

void AttemptLoop::log_success(const RequestInfo& info) const {
  YORV_INFO(kTarget, kTarget, "do {} succeed, http status: {}, request id: {}, cost: {} ms",
            operation_, info.status_code, info.request_id, cost_ms());
}

// Returns true once the wait is over and another attempt is due. On false the error is final, and
// it may have been replaced by that of an earlier attempt.
asio::awaitable<bool> AttemptLoop::retry_after_failure(YorvError& error, bool conditional) {
  // A failure says that nothing was sent only while no attempt of the call
  // may have reached the service: discovery may give each attempt another
  // address, so a refused one says nothing of an earlier attempt's.
  YorvClientError* failed = error.client();
  GenericError* cause = failed != nullptr && failed->cause ? &*failed->cause : nullptr;
  // If the first attempt broke after sending and the second could not connect, nothing_sent is
  // false for the second. Every failure other than one known to precede sending counts as having
  // reached the service.
  if (cause != nullptr && cause->kind == GenericErrorKind::HttpRequestError && !cause->after_send) {
    cause->nothing_sent = !reached_service_;
  } else {
    reached_service_ = true;
  }
  if (const YorvServerError* server = error.server()) {
    if (server->status_code >= 500) {
      YORV_INFO(kTarget, kTarget, "do {} finished, http status: {}, request id: {}, ec: {}, cost: {} ms",
                operation_, server->status_code, server->request_id, server->ec, cost_ms());
    } else {
      YORV_WARN(kTarget, kTarget, "do {} finished, http status: {}, request id: {}, ec: {}, cost: {} ms",
                operation_, server->status_code, server->request_id, server->ec, cost_ms());
    }
  } else {
    YORV_WARN(kTarget, kTarget, "do {} failed, cost: {} ms", operation_, cost_ms());
  }
  const YorvServerError* refused = error.server();
  // The failed condition may be the call's own doing. Say a conditional put is stored but answered
  // with 500, and the retry gets 412 because the object has changed: the caller then receives the
  // 500, which leaves the outcome open, not a 412 that denies it.
  if (conditional && unknown_effect_ && refused != nullptr && refused->status_code == 412) {
    error = std::move(*unknown_effect_);
    unknown_effect_.reset();
    co_return false;
  }
  const RetryDecision decision =
      check_need_retry(error, retry_number_, retry_limit_, operation_, forbid_overwrite_);
  if (!decision.retry) co_return false;
  // Keeps the first such error, as a copy, since the caller still holds the original. It is needed
  // only if another attempt follows, hence its place after the decision.
  if (conditional && !unknown_effect_ && effect_unknown(error)) unknown_effect_ = error;
  // Uses the count before it is raised, so the first retry waits the base 100 ms unless the
  // service asked for longer.
  co_await client_->runtime().sleep(retry_wait(retry_number_, decision.retry_after));
  ++retry_number_;
  co_return true;
}

}  // namespace qorvel_yorv_sdk

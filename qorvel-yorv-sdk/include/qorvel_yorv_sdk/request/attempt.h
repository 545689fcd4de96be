#pragma once
// The skeleton every operation runs: check the input once, then run
// attempts (translate afresh, sign, send, check the answer, parse) until
// one succeeds or the retry rule says stop, waiting between attempts, and
// log one line per attempt.
//
// Retries, by operation name:
// - a stream upload ("PutObject", "AppendObject", "UploadPart") is sent
//   once;
// - a non-idempotent operation is repeated after 429, 503 and other 5xx
//   answers only;
// - every other operation also after 408 and after client errors caused by
//   the transport or by I/O (a file that could not be opened, a body read
//   that failed), except that an upload whose request may already have
//   reached the service (the connection broke after sending) is not
//   repeated.
// Back-off: 100 ms doubled per retry, at most 10 s; a Retry-After on 429
// or 503 lengthens the wait, up to the same 10 s.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/http/response.h"
#include "platform/runtime/async.h"
#include "qorvel_yorv_sdk/client/client.h"
#include "qorvel_yorv_sdk/request/error.h"
#include "qorvel_yorv_sdk/request/http_request.h"
#include "qorvel_yorv_sdk/request/input.h"
#include "qorvel_yorv_sdk/request/response.h"

namespace qorvel_yorv_sdk {

bool is_stream_upload_operation(std::string_view operation) noexcept;
bool is_no_idempotent_operation(std::string_view operation) noexcept;
bool is_upload_operation(std::string_view operation) noexcept;
// True unless the operation is a stream upload (check_need_retry also
// keeps the other requests that must not run twice from a repeat).
bool server_error_retryable(std::string_view operation) noexcept;

struct RetryDecision {
  std::int64_t retry_after = 0;  // seconds
  bool retry = false;

  friend bool operator==(const RetryDecision&, const RetryDecision&) = default;
};

// A request that must not run twice (a non-idempotent operation, a stream
// upload, a write that forbids overwriting) is repeated after an answer
// only when the answer says nothing was done (429, 503). After a transport
// failure a non-idempotent operation or a stream upload is never repeated
// (this SDK does not tell them apart by phase), and an upload or a write
// that forbids overwriting only when the failure cannot have reached the
// service.
RetryDecision check_need_retry(const YorvError& error, std::uint64_t retry_number,
                               std::uint64_t retry_limit, std::string_view operation,
                               bool forbid_overwrite = false);
// Whether the request writes under a condition on the object it replaces
// ("x-yorv-if-match", "If-Match" or "If-None-Match", in any spelling, on
// anything but a GET or HEAD).
bool conditional_write(const HttpRequest& request);
// Whether a failed attempt may have taken effect: a 408, a 5xx other than
// 503, or a transport failure after the request went out.
bool effect_unknown(const YorvError& error);

// The wait before retry `retry_number` + 1.
std::chrono::milliseconds retry_wait(std::uint64_t retry_number, std::int64_t retry_after);

// One exchange of a translated request: copy source and signatures, the
// headers that go on the wire, the body wrapper of uploads (length limit,
// CRC-64, pacing), sending; after an answer to an upload with CRC checks
// on, the request's context holds the CRC-64 of what was sent.
asio::awaitable<Result<platform::http::Response>> do_request_by_client(const YorvClientImpl& client,
                                                                       HttpRequest& request,
                                                                       const Signer& signer);

struct SentRequest {
  HttpRequest request;
  platform::http::Response response;
  std::uint8_t sign_version = 0;
};

// Translate (the synchronous input when given), set the bucket, send.
// `conditional`, when given, learns conditional_write of the translated
// request.
asio::awaitable<Result<SentRequest>> translate_and_send(const YorvClientImpl& client,
                                                        const InputTranslator* input,
                                                        const AsyncInputTranslator* async_input,
                                                        bool* conditional = nullptr);

// One run of the loop: its log lines and its retry decisions.
class AttemptLoop {
 public:
  AttemptLoop(const YorvClientImpl& client, std::string_view operation, bool forbid_overwrite);

  void begin_attempt();
  void log_success(const RequestInfo& info) const;
  // Logs the failure and waits when another attempt is due. A conditional
  // write refused with 412 after an earlier attempt that may have taken
  // effect may have been refused for that attempt's own write: `error`
  // then becomes the earlier failure, which leaves the outcome open. A
  // transport failure that sent nothing is marked nothing_sent while no
  // attempt of the call may have reached the service.
  asio::awaitable<bool> retry_after_failure(YorvError& error, bool conditional);

 private:
  std::uint64_t cost_ms() const;

  const YorvClientImpl* client_;
  std::string_view operation_;
  bool forbid_overwrite_ = false;
  std::uint64_t retry_number_ = 0;
  std::uint64_t retry_limit_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::optional<YorvError> unknown_effect_;
  // An attempt failed otherwise than before sending anything.
  bool reached_service_ = false;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

template <OutputParser Output>
asio::awaitable<Result<Output>> do_request_once(const YorvClientImpl& client,
                                                const InputTranslator* input,
                                                const AsyncInputTranslator* async_input,
                                                bool& conditional) {
  Result<SentRequest> sent = co_await translate_and_send(client, input, async_input, &conditional);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await check_and_parse<Output>(std::move(sent->request), std::move(sent->response),
                                             sent->sign_version);
}

// Exactly one of the inputs is needed; the synchronous one wins.
template <OutputParser Output>
asio::awaitable<Result<Output>> do_request_common(const YorvClientImpl& client,
                                                  const InputTranslator* input,
                                                  const AsyncInputTranslator* async_input) {
  if (input != nullptr) async_input = nullptr;
  const InputDescriptor& descriptor =
      input != nullptr ? static_cast<const InputDescriptor&>(*input) : *async_input;
  Result<std::string_view> operation = check_bucket_and_key(descriptor, client.bucket());
  if (!operation) co_return std::unexpected(std::move(operation.error()));
  AttemptLoop loop(client, *operation, descriptor.forbids_overwrite());
  for (;;) {
    loop.begin_attempt();
    bool conditional = false;
    Result<Output> result =
        co_await do_request_once<Output>(client, input, async_input, conditional);
    if (result) {
      loop.log_success(result->request_info);
      co_return result;
    }
    if (!co_await loop.retry_after_failure(result.error(), conditional)) co_return result;
  }
}

template <OutputParser Output>
asio::awaitable<Result<Output>> do_request(const YorvClientImpl& client,
                                           const InputTranslator& input) {
  return do_request_common<Output>(client, &input, nullptr);
}

template <OutputParser Output>
asio::awaitable<Result<Output>> do_request_async(const YorvClientImpl& client,
                                                 const AsyncInputTranslator& input) {
  return do_request_common<Output>(client, nullptr, &input);
}

#pragma GCC diagnostic pop

}  // namespace qorvel_yorv_sdk

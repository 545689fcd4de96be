#pragma once
// The attempt loop that every SDK request runs: check the bucket and key
// once, then per attempt translate the input afresh, sign and send it,
// check the response and parse the output, write one log line, and on
// failure ask the retry decision and wait before the next attempt. The
// result is the output of the first successful attempt, or the error of
// the last one carrying that attempt's URL.
//
// Only the response check depends on the output type: the rest of the
// loop lives in attempt.cpp.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/async.h"
#include "platform/http/response.h"
#include "yorv_sdk/request/attempt_context.h"
#include "yorv_sdk/request/cancelled.h"
#include "yorv_sdk/client/client.h"
#include "yorv_sdk/client/config.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/input.h"
#include "yorv_sdk/request/output.h"

namespace yorv_sdk {

// One exchange: loads the credentials, recognises the content type, signs,
// builds the URL (kept in the context), adds the retry-count, Expect and
// Content-Length headers, wraps every upload body (cut at its declared
// length, with CRC-64 when checked, pacing and progress when asked for),
// sends, and waits for the response head. Every header is
// checked before anything is sent: one the HTTP client cannot send (a
// name that is no token; CR, LF or NUL in a value, which would let a
// caller inject headers) fails with "build request error" (signing
// already refuses CR, LF and NUL in the texts it merges). A transport
// failure is "do request error" (cause HttpRequestError). After an upload sent with CRC checking
// on, the request's context holds the CRC-64 of what was sent.
asio::awaitable<Result<platform::http::Response>> do_request_by_client(const YorvClientImpl& client,
                                                                       RequestBody body,
                                                                       HttpRequest& request,
                                                                       AttemptContext& context);

// Waits retry_wait(n, retry_after) on the client's runtime.
asio::awaitable<void> sleep_for_retry(const YorvClientImpl& client, std::uint32_t n,
                                      std::int64_t retry_after);

struct SentRequest {
  HttpRequest request;  // without its body
  platform::http::Response response;
};

// Whether the caller's extras (host, headers, query, date) of an
// asynchronously translated input reach signing. The object operations
// apply them as for a synchronous input; by default they are left out.
enum class AsyncInputExtras { LeftOut, Applied };

// One attempt up to the response head: translates the input (the
// synchronous form when given), copies the caller's extras of a
// synchronously translated input (and, when asked, of an asynchronously
// translated one) into the context, and sends.
asio::awaitable<Result<SentRequest>> translate_and_send(
    const YorvClientImpl& client, const ConfigHolder& config, const InputTranslator* input,
    const AsyncInputTranslator* async_input, std::int64_t retry_count, AttemptContext& context,
    AsyncInputExtras async_extras = AsyncInputExtras::LeftOut);

// How log lines name a request: "{operation} for bucket {bucket} and key
// {key}", without the key part when the key is empty, and the operation
// alone when the bucket is. Formatted only when a line is written.
struct OperationLabel {
  std::string_view operation;
  std::string_view bucket;
  std::string_view key;
};

// The state of one run of the loop: the configuration snapshot taken when
// it starts, the checked names, the retry count and the context of the
// current attempt.
class AttemptLoop {
 public:
  // Checks bucket and key; a refusal is returned as it is, unlogged.
  static Result<AttemptLoop> start(const YorvClientImpl& client, const InputDescriptor& input);

  const ConfigHolder& config() const noexcept { return *config_; }
  std::int64_t retry_count() const noexcept { return retry_count_; }
  AttemptContext& context() noexcept { return context_; }
  const OperationLabel& label() const noexcept { return label_; }

  // Takes the start instant and resets the context.
  void begin_attempt();
  // Writes the line of a successful attempt.
  void log_success(const RequestInfo& request_info) const;
  // Writes the line of a failed attempt and asks the retry decision. True
  // after the wait when another attempt is due; false when `error` is
  // final, which then carries the attempt's URL if one was built. A
  // failure that sent nothing keeps saying so only while no earlier
  // attempt may have reached the service.
  asio::awaitable<bool> retry_after_failure(YorvError& error);

 private:
  AttemptLoop(const YorvClientImpl& client, std::shared_ptr<const ConfigHolder> config,
              OperationLabel label);
  std::uint64_t cost_ms() const;
  bool high_latency(std::uint64_t cost_ms) const;

  const YorvClientImpl* client_;
  std::shared_ptr<const ConfigHolder> config_;
  OperationLabel label_;
  std::int64_t retry_count_ = 0;
  std::int64_t max_retry_count_ = 0;
  std::chrono::steady_clock::time_point started_;
  AttemptContext context_;
  // The first retried failure of a conditional write that may have taken
  // effect, with its attempt's URL.
  std::optional<YorvError> unknown_effect_;
  // An attempt failed otherwise than before sending anything.
  bool reached_service_ = false;
};

// GCC 12 takes the coroutine frames of Asio's recycling allocator, once
// inlined, for a new/delete mismatch; they are not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The attempts of do_request_common, with the cancellation of its caller
// turned into the cancelled error here (as cancellation_as_error does, but
// without a coroutine of its own around the loop).
template <OutputParser Output>
asio::awaitable<Result<Output>> attempt_loop(const YorvClientImpl& client,
                                             const InputTranslator* input,
                                             const AsyncInputTranslator* async_input,
                                             AsyncInputExtras async_extras) {
  try {
    if (input != nullptr) async_input = nullptr;
    const InputDescriptor& descriptor =
        input != nullptr ? static_cast<const InputDescriptor&>(*input) : *async_input;
    Result<AttemptLoop> loop = AttemptLoop::start(client, descriptor);
    if (!loop) co_return std::unexpected(std::move(loop.error()));
    for (;;) {
      // One attempt: translate, send, check and parse (in this frame, not
      // one of its own: the output is moved once less on its way out).
      loop->begin_attempt();
      Result<SentRequest> sent =
          co_await translate_and_send(client, loop->config(), input, async_input,
                                      loop->retry_count(), loop->context(), async_extras);
      if (!sent) {
        if (!co_await loop->retry_after_failure(sent.error())) {
          co_return std::unexpected(std::move(sent.error()));
        }
        continue;
      }
      Result<Output> result =
          co_await check_and_parse<Output>(std::move(sent->request), std::move(sent->response));
      if (result) {
        loop->log_success(request_info_of(*result));
        co_return result;
      }
      if (!co_await loop->retry_after_failure(result.error())) co_return result;
    }
  } catch (const boost::system::system_error& error) {
    if (error.code() != asio::error::operation_aborted) throw;
  }
  co_return std::unexpected(cancelled_error());
}

// The loop. Exactly one of the inputs is needed; when both are given the
// synchronous one is used. The inputs and the client outlive the call. A
// caller cancelled meanwhile gets the cancelled error (cancelled.h): the
// attempt under way is dropped, unlogged, and no retry follows.
template <OutputParser Output>
asio::awaitable<Result<Output>> do_request_common(const YorvClientImpl& client,
                                                  const InputTranslator* input,
                                                  const AsyncInputTranslator* async_input,
                                                  AsyncInputExtras async_extras =
                                                      AsyncInputExtras::LeftOut) {
  return attempt_loop<Output>(client, input, async_input, async_extras);
}

template <OutputParser Output>
asio::awaitable<Result<Output>> do_request(const YorvClientImpl& client,
                                           const InputTranslator& input) {
  return do_request_common<Output>(client, &input, nullptr);
}

#pragma GCC diagnostic pop

}  // namespace yorv_sdk

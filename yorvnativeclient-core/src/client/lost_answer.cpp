/*
 * Decides what became of a request whose answer was lost or cannot be believed. The error tests
 * sort failures into those that may have taken effect and those that did nothing, and the repeat
 * loops for creating and aborting uploads rest on them. For writes, look_at_object heads the
 * object and compares its size and CRC-64 with the states expected before and after the call.
 * write_finding and put_finding then turn that look into done, not done or unknown.
 */
#include "yorvnativeclient_core/client/lost_answer.h"

#include <fmt/format.h>

#include <chrono>

#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::yorv_client {

// A server's answer decides by its status alone: 500 and 504 give true, 404, 501 and 503 false.
// Without one, a transport failure counts unless it is known that nothing was sent.
bool may_have_taken_effect(const yorv_sdk::YorvError& error) {
  if (const yorv_sdk::YorvServerError* server = error.server()) {
    // 503 says the service did nothing, as 429 does; 501 that it does not
    // carry out such a request at all.
    return server->status_code >= 500 && server->status_code != 503 &&
           server->status_code != 501;
  }
  const yorv_sdk::GenericError* cause = error.source();
  return cause != nullptr && cause->is_transport() && !cause->nothing_sent;
}

// The other half of the transport failures: here a repeat cannot double an effect.
bool nothing_sent(const yorv_sdk::YorvError& error) {
  const yorv_sdk::GenericError* cause = error.source();
  return cause != nullptr && cause->is_transport() && cause->nothing_sent;
}

bool has_status(const yorv_sdk::YorvError& error, std::int64_t status) {
  return error.server() != nullptr && error.server()->status_code == status;
}

namespace {

std::uint64_t millis_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count());
}

}  // namespace

// Repeats the create after a failure that may have taken effect or sent nothing; other errors go
// back at once. With a max_retry_count of 2 the attempts are 0, 1 and 2, so at most three requests
// are made.
asio::awaitable<yorv_sdk::Result<WithResponse<std::string>>> create_upload_repeated(
    const YorvClient& client, std::string bucket, std::string key,
    WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
    std::function<bool()> stopped, std::function<void(std::uint64_t)> on_request) {
  for (std::int64_t attempt = 0;; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    auto created = co_await client.async_create_multipart_upload(bucket, key, write_parameters,
                                                                 meta_parameters);
    // Called after each request, failed ones included, with the time of that request and without
    // the waits between. Both callbacks may be empty.
    if (on_request) on_request(millis_since(start));
    if (created || !(may_have_taken_effect(created.error()) || nothing_sent(created.error())) ||
        attempt >= client.max_retry_count || (stopped && stopped())) {
      co_return created;
    }
    co_await platform::sleep(yorv_sdk::retry_wait(static_cast<std::uint32_t>(attempt), 0));
  }
}

asio::awaitable<yorv_sdk::Result<ResponseInfo>> abort_upload_repeated(
    const YorvClient& client, std::string bucket, std::string key, std::string upload_id,
    std::function<void(std::uint64_t)> on_request) {
  for (std::int64_t attempt = 0;; ++attempt) {
    const auto start = std::chrono::steady_clock::now();
    auto aborted = co_await client.async_abort_own_multipart_upload(bucket, key, upload_id);
    if (on_request) on_request(millis_since(start));
    if (aborted) co_return aborted;
    const yorv_sdk::YorvError& error = aborted.error();
    if (error == yorv_sdk::cancelled_error()) co_return aborted;
    // A 404 on a repeat is taken as success, because an earlier attempt may have removed the
    // upload before its answer was lost. On the first attempt no such explanation exists, so the
    // 404 is returned as an error.
    if (attempt > 0 && has_status(error, 404)) co_return ResponseInfo{};
    // Failures that did nothing are worth repeating too, and here they include 429 and 503, which
    // create_upload_repeated returns at once.
    const bool nothing_done =
        has_status(error, 429) || has_status(error, 503) || nothing_sent(error);
    if (!(nothing_done || may_have_taken_effect(error)) || attempt >= client.max_retry_count) {
      co_return aborted;
    }
    co_await platform::sleep(yorv_sdk::retry_wait(static_cast<std::uint32_t>(attempt), 0));
  }
}

yorv_sdk::YorvError outcome_unknown(std::string_view call, const yorv_sdk::YorvError& lost,
                                   std::string_view why) {
  return common::new_yorv_error_with_string(fmt::format(
      "{}: outcome unknown, {}; the answer was lost: {}", call, why, lost.to_string()));
}

asio::awaitable<ObjectLook> look_at_object(const YorvClient& client, std::string bucket,
                                           std::string key, std::optional<SSEType> sse,
                                           ObjectState after, std::optional<ObjectState> before) {
  // As many bytes as the call's with another CRC-64 may be the call's own
  // under a damaged answer: the head is made again (up to three) before
  // other bytes are believed.
  constexpr int kHeads = 3;
  // Say the call would leave size 5 and CRC-64 7, and the object had size 5 and CRC-64 3 before. A
  // head showing 5 and 3 is simply the old object, 5 and 9 is in doubt and asked again, and 6 and
  // 9 is believed at once.
  auto in_doubt = [&](const YorvObject& object) {
    const bool unchanged =
        before && object.size == before->size && object.crc64 == before->crc64;
    return object.size == after.size && object.crc64 != after.crc64 && !unchanged;
  };
  auto head = co_await client.async_head_object(bucket, key, std::nullopt, sse);
  // The first head counts as one of the three. A repeat that fails ends the loop, and its error
  // decides the look.
  for (int made = 1; made < kHeads && head && in_doubt(head->first); ++made) {
    head = co_await client.async_head_object(bucket, key, std::nullopt, sse);
  }
  if (!head) {
    if (has_status(head.error(), 404)) co_return ObjectLook{Holds::Missing, std::nullopt,
                                                            "the object is missing"};
    co_return ObjectLook{Holds::Unreadable, std::nullopt,
                         fmt::format("the object could not be looked up: {}",
                                     head.error().to_string())};
  }
  const YorvObject& object = head->first;
  if (object.size == after.size && object.crc64 == after.crc64) {
    co_return ObjectLook{Holds::After, std::move(*head), "the object holds these bytes"};
  }
  const bool unchanged = before && object.size == before->size && object.crc64 == before->crc64;
  // The reason is formatted before the head is moved into the result, since object refers into
  // that head.
  std::string why = fmt::format(
      "the object holds other bytes (size {}, crc64 {}; this call's would be size {}, crc64 {})",
      object.size, object.crc64, after.size, after.crc64);
  co_return ObjectLook{unchanged ? Holds::Before : Holds::Other, std::move(*head), std::move(why)};
}

// A missing object proves that the write did not happen only if there was none before; otherwise
// the outcome stays unknown. For After the look must carry a head, as look_at_object provides.
Finding<WithResponse<YorvObject>> write_finding(ObjectLook look, bool nothing_before) {
  using Found = Finding<WithResponse<YorvObject>>;
  switch (look.holds) {
    case Holds::After:
      return Found::done(std::move(*look.head));
    case Holds::Before:
      return Found::not_done();
    case Holds::Missing:
      if (nothing_before) return Found::not_done();
      break;
    case Holds::Other:
    case Holds::Unreadable:
      break;
  }
  return Found::unknown(std::move(look.why));
}

Finding<WithResponse<YorvObject>> put_finding(ObjectLook look, bool forbid_overwrite,
                                              bool answered_as_taken) {
  // With overwriting forbidden, foreign bytes under the key mean that this put did not land. If
  // the put was answered as taken, that conclusion does not hold and the finding becomes unknown.
  if (forbid_overwrite && !answered_as_taken && look.holds == Holds::Other) {
    return Finding<WithResponse<YorvObject>>::not_done();
  }
  // A put does not remove an object, so a missing one means the put did not take effect, whatever
  // was there before.
  return write_finding(std::move(look), true);
}

// The errors are recognised by the start of their message, so rewording those messages would stop
// the match.
bool answer_crc64_differs(const yorv_sdk::YorvError& error) {
  // The public and in-house SDKs' words, then the Drell SDK's as the
  // core carries them.
  return error.is_client_error() &&
         (error.message().starts_with("expect crc64 ") ||
          error.message().starts_with("client error: CRC64 checksum mismatch"));
}

}  // namespace yorvnativeclient_core::yorv_client

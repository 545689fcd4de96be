#pragma once
// Calls whose request must not reach storage twice: a rename, a bucket's
// creation or deletion, a multipart completion, an append, a write that
// forbids overwriting. The SDK sends such a request again only after 429
// or 503, the answers that say storage did nothing. After any other
// failure that may come after the work was done (the connection died
// before the answer, or a server error of 500 or more) the caller looks at
// storage with one request before it reports:
//   done       the call succeeds, with what storage shows;
//   not done   the request goes out again (it cannot do the work twice:
//              storage shows none of it), within the client's retries;
//   otherwise  a client error that says the outcome is unknown, and why.
// Once an attempt may have taken effect, every later failure is looked
// into the same way: a repeat refused because the first one arrived late
// still ends in what storage shows.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/runtime/async.h"
#include "yorv_sdk/request/cancelled.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/retry.h"
#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient_core::yorv_client {

// A failure after which the request may have been carried out.
bool may_have_taken_effect(const yorv_sdk::YorvError& error);
// A transport failure of a call none of whose attempts sent a byte (each
// failed to resolve, connect or shake hands): storage cannot have done
// the work, and the call may go out again as it is.
bool nothing_sent(const yorv_sdk::YorvError& error);
// A server error with this status.
bool has_status(const yorv_sdk::YorvError& error, std::int64_t status);

// Aborts a multipart upload. The SDK does not repeat an abort; this does,
// within the client's retries, after an answer that may have been lost or
// that says nothing was done (429, 503): aborting twice leaves what
// aborting once does, and a repeat that finds the upload gone (404) finds
// it aborted. `on_request`, when given, is told each request's milliseconds.
// Sent after the client closed as well: it cleans up after the client's own
// streams and jobs.
asio::awaitable<yorv_sdk::Result<ResponseInfo>> abort_upload_repeated(
    const YorvClient& client, std::string bucket, std::string key, std::string upload_id,
    std::function<void(std::uint64_t)> on_request = {});

// Creates a multipart upload. The SDK does not repeat a creation after an
// answer that may have been lost; this does, within the client's retries,
// until `stopped()` says the caller gave up. The upload the lost answer may
// have made is never completed, so no object changes twice; it stays open
// unknown to the client, as one would whose answer never came back.
// `on_request`, when given, is told each request's milliseconds.
asio::awaitable<yorv_sdk::Result<WithResponse<std::string>>> create_upload_repeated(
    const YorvClient& client, std::string bucket, std::string key,
    WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
    std::function<bool()> stopped, std::function<void(std::uint64_t)> on_request = {});

// The client error of a call whose outcome storage could not tell:
// "{call}: outcome unknown, {why}; the answer was lost: {lost}".
yorv_sdk::YorvError outcome_unknown(std::string_view call, const yorv_sdk::YorvError& lost,
                                   std::string_view why);

enum class Seen { Done, NotDone, Unknown };

// What one look at storage found; `value` with Done, `why` with Unknown.
template <class T>
struct Finding {
  Seen seen = Seen::Unknown;
  std::optional<T> value;
  std::string why;

  static Finding done(T found) { return Finding{Seen::Done, std::move(found), {}}; }
  static Finding not_done() { return Finding{Seen::NotDone, std::nullopt, {}}; }
  static Finding unknown(std::string reason) {
    return Finding{Seen::Unknown, std::nullopt, std::move(reason)};
  }
};

// An object's length and CRC-64.
struct ObjectState {
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
};

// What one head of an object showed, against the states a write leaves
// it in when it was done (`after`) and when it was not (`before`).
enum class Holds { After, Before, Missing, Other, Unreadable };
struct ObjectLook {
  Holds holds = Holds::Unreadable;
  std::optional<WithResponse<YorvObject>> head;  // with After, Before and Other
  std::string why;                               // the finding in words
};
asio::awaitable<ObjectLook> look_at_object(const YorvClient& client, std::string bucket,
                                           std::string key, std::optional<SSEType> sse,
                                           ObjectState after, std::optional<ObjectState> before);

// The finding of a write: done when the object holds what it writes; not
// done when it holds what was there before, or is missing and nothing
// was; unknown otherwise.
Finding<WithResponse<YorvObject>> write_finding(ObjectLook look, bool nothing_before);

// The finding of a whole-object put: write_finding with nothing before,
// except that under a put that forbids overwriting other bytes were not
// written by it, and sent again it is refused, as it should be: not done.
// That holds only while no answer to the put said storage took it: one
// that did (its CRC-64 other than the bytes') leaves other bytes found
// unknown, as the look's own answer may be the wrong one. The same bytes
// found under the key count as done, also when they were there already:
// the put then overwrote nothing.
Finding<WithResponse<YorvObject>> put_finding(ObjectLook look, bool forbid_overwrite,
                                              bool answered_as_taken);

// The SDK's failure of an upload whose answer tells a CRC-64 other than
// that of the bytes sent: the answer or the stored bytes are wrong, and
// the object tells which.
bool answer_crc64_differs(const yorv_sdk::YorvError& error);

// The call's name as outcome_unknown shows it: a text, or a function that
// makes it, so that a call that succeeds never formats one.
template <class Call>
std::string call_name(const Call& call) {
  if constexpr (std::is_invocable_v<const Call&>) {
    return call();
  } else {
    return std::string(call);
  }
}

// `send()` gives an awaitable of Result<T> (a fresh request on every call);
// `look()` an awaitable of Finding<T>. `also_uncertain` marks failures that
// may hide a done call besides the lost answers (a completion's 404 when a
// repeat found the upload gone, an answer whose CRC-64 differs from the
// bytes sent); they are looked into but never resent. A `look` that takes a
// bool is told whether such a failure was met, as some findings read
// storage differently once an answer came. With `resend` false (a request
// the SDK repeats itself) nothing is sent again here, and a last answer
// that says storage did nothing (429, 503) is looked into as well: an
// earlier attempt of the SDK's may have done the work before its answer
// was lost. A failure that sent nothing (nothing_sent) is no lost answer:
// while no earlier attempt may have done the work, it is sent again as it
// is (with `resend`, within the client's retries) or reported as it is,
// without a look.
template <class T, class Call, class Send, class Look, class Uncertain>
asio::awaitable<yorv_sdk::Result<T>> send_confirmed(const YorvClient& client,
                                                    const Call& call, Send& send,
                                                    Look& look, Uncertain also_uncertain,
                                                    bool resend = true) {
  bool uncertain = false;
  bool answered = false;
  for (std::int64_t attempt = 0;; ++attempt) {
    yorv_sdk::Result<T> outcome = co_await send();
    if (outcome) co_return outcome;
    const yorv_sdk::YorvError& error = outcome.error();
    if (error.message() == yorv_sdk::kCancelledMessage) co_return outcome;
    const bool lost = may_have_taken_effect(error);
    if (also_uncertain(error)) answered = true;
    if (!uncertain && !answered && nothing_sent(error)) {
      if (!resend || attempt >= client.max_retry_count) co_return outcome;
      co_await platform::sleep(yorv_sdk::retry_wait(static_cast<std::uint32_t>(attempt), 0));
      continue;
    }
    const bool repeated = !resend && client.max_retry_count > 0 &&
                          (has_status(error, 429) || has_status(error, 503));
    if (!uncertain && !lost && !answered && !repeated) co_return outcome;
    uncertain = true;
    Finding<T> found;
    if constexpr (std::is_invocable_v<Look&, bool>) {
      found = co_await look(answered);
    } else {
      found = co_await look();
    }
    if (found.seen == Seen::Done) co_return std::move(*found.value);
    if (found.seen == Seen::Unknown) {
      co_return std::unexpected(outcome_unknown(call_name(call), error, found.why));
    }
    if (!resend || !lost || attempt >= client.max_retry_count) co_return outcome;
    co_await platform::sleep(yorv_sdk::retry_wait(static_cast<std::uint32_t>(attempt), 0));
  }
}

template <class T, class Call, class Send, class Look>
asio::awaitable<yorv_sdk::Result<T>> send_confirmed(const YorvClient& client,
                                                    const Call& call, Send& send,
                                                    Look& look) {
  return send_confirmed<T>(client, call, send, look,
                           [](const yorv_sdk::YorvError&) { return false; });
}

}  // namespace yorvnativeclient_core::yorv_client

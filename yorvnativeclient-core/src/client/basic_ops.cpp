// The basic-operation pattern of the core client, its request records, and
// the object-metadata, listing, batch-delete and rename operations.
#include <utility>

#include <fmt/format.h>

#include "platform/text/time.h"
#include "client/recording.h"
#include "yorvnativeclient_core/client/lost_answer.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/metrics/request_metrics.h"
#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient_core::yorv_client {

namespace detail {

// The operations below return this before they build a request record, so a call on a closed
// client leaves no record of its own.
std::unexpected<yorv_sdk::YorvError> closed_error() {
  return std::unexpected(common::new_yorv_error(kClientClosed));
}

}  // namespace detail

// The metrics' own tasks, handed back rather than awaited in a frame of
// ours: one coroutine frame fewer per request.
asio::awaitable<void> YorvClient::record_by_yorv_error(std::string_view action,
                                                       std::string_view bucket,
                                                       std::int64_t start,
                                                       std::optional<std::string_view> key,
                                                       const ResponseInfo* response_info,
                                                       const yorv_sdk::YorvError* error) const {
  // The metrics call takes key before start, the other way round from this method. Views and
  // pointers are passed on as they are, so what they refer to must live until the caller has
  // awaited the result.
  return metrics::record_by_yorv_error(*metrics_client, action, bucket, key, start, response_info,
                                       error);
}

asio::awaitable<void> YorvClient::record_by_size_and_yorv_error(
    std::string_view action, std::string_view bucket, std::int64_t start,
    std::optional<std::string_view> key, std::int64_t size, bool is_write,
    const ResponseInfo* response_info, const yorv_sdk::YorvError* error) const {
  // Here too key moves ahead of start, and size and is_write follow it.
  return metrics::record_by_size_and_yorv_error(*metrics_client, action, bucket, key, start, size,
                                                is_write, response_info, error);
}

Future<WithResponse<YorvObject>> YorvClient::async_head_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<SSEType> sse) const {
  if (is_closed()) co_return detail::closed_error();
  // The start time is taken before the request is made. bucket and key are parameters held by
  // value in this frame, so they stay valid until the awaited request ends; they are not moved
  // into the request because the record is built from them too.
  const detail::RequestRecord record{"head_object", bucket, key, platform::unix_millis()};
  auto request = uni_client->head_object(bucket, key, std::move(version_id), std::move(sse));
  co_return co_await detail::recorded(*this, record, std::move(request));
}

Future<ResponseInfo> YorvClient::async_delete_object(std::string bucket, std::string key,
                                                     std::optional<std::string> version_id,
                                                     std::optional<std::string> if_match,
                                                     bool recursive) const {
  if (is_closed()) co_return detail::closed_error();
  // Only a plain delete can be confirmed by the lookup below. Its head names no version, so a 404
  // would not show that a given version is gone, and it says nothing about what a recursive delete
  // left below the key.
  const bool plain = !version_id && !if_match && !recursive;
  // Copies its arguments into the request instead of moving them, so that it can be called again.
  // Each call builds its own record with a fresh start time.
  auto send = [&]() -> Future<ResponseInfo> {
    const detail::RequestRecord record{"delete_object", bucket, key, platform::unix_millis()};
    auto request = uni_client->delete_object(bucket, key, version_id, if_match, recursive);
    co_return co_await detail::recorded(*this, record, std::move(request));
  };
  if (!plain) co_return co_await send();
  // The SDK repeats a delete itself. When its last attempt failed after an
  // earlier one may have done the work, the object tells: gone is what a
  // delete leaves, whoever's attempt it was.
  auto look = [&]() -> asio::awaitable<Finding<ResponseInfo>> {
    // The lookup is an operation of its own: it is recorded as head_object, and it is refused if
    // the client has been closed meanwhile.
    auto head = co_await async_head_object(bucket, key, std::nullopt, std::nullopt);
    // An object that is present counts as not deleted, even if someone wrote it anew after the
    // deletion.
    if (head) co_return Finding<ResponseInfo>::not_done();
    // The answer of the deletion itself was lost, so success is reported with an empty
    // ResponseInfo.
    if (has_status(head.error(), 404)) co_return Finding<ResponseInfo>::done(ResponseInfo{});
    // Any other failure of the head, a 403 for example, proves neither outcome, so its text is
    // kept as the reason.
    co_return Finding<ResponseInfo>::unknown(
        fmt::format("the object could not be looked up: {}", head.error().to_string()));
  };
  // A callable rather than a finished string, so the text is formatted only if it is asked for.
  auto call = [&] { return fmt::format("delete object {} in bucket {}", key, bucket); };
  // send, look and call refer to this frame's variables. Awaiting here keeps the frame alive while
  // they are in use; returning the awaitable from a plain function would leave them dangling.
  co_return co_await send_confirmed<ResponseInfo>(
      *this, call, send, look, [](const yorv_sdk::YorvError&) { return false; }, false);
}

// Recorded under the same action name as async_head_bucket, so the action alone does not tell the
// two apart in the metrics.
Future<WithResponse<yorv_sdk::BucketType>> YorvClient::async_get_bucket_type(
    std::string bucket) const {
  if (is_closed()) co_return detail::closed_error();
  // The service answers bucket types with a bucket head.
  const detail::RequestRecord record{"head_bucket", bucket, std::nullopt, platform::unix_millis()};
  auto request = uni_client->get_bucket_type(bucket);
  co_return co_await detail::recorded(*this, record, std::move(request));
}

Future<WithResponse<FileStatus>> YorvClient::async_get_file_status(std::string bucket,
                                                                   std::string key) const {
  if (is_closed()) co_return detail::closed_error();
  const detail::RequestRecord record{"get_file_status", bucket, key, platform::unix_millis()};
  auto request = uni_client->get_file_status(bucket, key);
  co_return co_await detail::recorded(*this, record, std::move(request));
}

// Sends a single list request. To go on from an earlier listing, the caller passes the
// continuation token itself. max_keys is handed to the backend without a range check here.
Future<WithResponse<ObjectList>> YorvClient::async_list_objects_no_stream(
    std::string bucket, std::string prefix, std::int64_t max_keys,
    std::optional<std::string> delimiter, std::optional<std::string> continuation_token,
    std::optional<std::string> start_after) const {
  if (is_closed()) co_return detail::closed_error();
  // The record names the bucket but not the prefix, which can therefore be moved into the request.
  const detail::RequestRecord record{"list_objects", bucket, std::nullopt, platform::unix_millis()};
  // The backends send an absent and an empty text alike: as not given.
  auto request = uni_client->list_objects(bucket, std::move(prefix), max_keys,
                                          std::move(delimiter).value_or(std::string()),
                                          std::move(continuation_token).value_or(std::string()),
                                          std::move(start_after).value_or(std::string()));
  co_return co_await detail::recorded(*this, record, std::move(request));
}

Future<ResponseInfo> YorvClient::async_delete_multi_objects(std::string bucket,
                                                            std::vector<std::string> keys) const {
  if (is_closed()) co_return detail::closed_error();
  // Several keys share one request, so the record carries none of them.
  const detail::RequestRecord record{"delete_multi_objects", bucket, std::nullopt,
                                     platform::unix_millis()};
  // An empty or repeated list of keys is passed on as given. Unlike a plain single delete, a
  // failure is not followed by a lookup.
  auto request = uni_client->delete_multi_objects(bucket, std::move(keys));
  co_return co_await detail::recorded(*this, record, std::move(request));
}

// A failed rename is not looked up with a head of either key, so after a lost answer the caller
// cannot tell from the error alone whether the object has moved.
Future<ResponseInfo> YorvClient::async_rename_object_directly(std::string bucket, std::string key,
                                                              std::string new_key,
                                                              bool recursive_mkdir,
                                                              bool forbid_overwrite) const {
  if (is_closed()) co_return detail::closed_error();
  // Holds the source key only. new_key does not reach the record and is moved into the request.
  const detail::RequestRecord record{"rename_object", bucket, key, platform::unix_millis()};
  auto request = uni_client->rename_object(bucket, key, std::move(new_key), recursive_mkdir,
                                           forbid_overwrite);
  co_return co_await detail::recorded(*this, record, std::move(request));
}

// Differs from the object rename in the action recorded and in the backend call. The keys are not
// checked here for the form of a folder name.
Future<ResponseInfo> YorvClient::async_rename_folder_directly(std::string bucket, std::string key,
                                                              std::string new_key,
                                                              bool recursive_mkdir,
                                                              bool forbid_overwrite) const {
  if (is_closed()) co_return detail::closed_error();
  const detail::RequestRecord record{"rename_folder", bucket, key, platform::unix_millis()};
  auto request = uni_client->rename_folder(bucket, key, std::move(new_key), recursive_mkdir,
                                           forbid_overwrite);
  co_return co_await detail::recorded(*this, record, std::move(request));
}

}  // namespace yorvnativeclient_core::yorv_client

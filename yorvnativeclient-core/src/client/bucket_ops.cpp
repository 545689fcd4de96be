// Bucket operations through the core client. Only the public service
// serves them; other backends refuse them, and the refusal is recorded
// like any failure.
#include <utility>

#include "platform/text/time.h"
#include "client/recording.h"
#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient_core::yorv_client {

Future<WithResponse<YorvBucket>> YorvClient::async_head_bucket(std::string bucket) const {
  if (is_closed()) co_return detail::closed_error();
  const std::int64_t start = platform::unix_millis();
  auto outcome = co_await uni_client->head_bucket(bucket);
  co_await detail::record_outcome(*this, "head_bucket", bucket, std::nullopt, start, outcome);
  co_return std::move(outcome);
}

Future<WithResponse<std::vector<YorvBucket>>> YorvClient::async_list_buckets(
    std::optional<std::string> project_name, std::optional<std::string> bucket_type) const {
  if (is_closed()) co_return detail::closed_error();
  const std::int64_t start = platform::unix_millis();
  auto outcome =
      co_await uni_client->list_buckets(std::move(project_name), std::move(bucket_type));
  co_await detail::record_outcome(*this, "list_buckets", "", std::nullopt, start, outcome);
  co_return std::move(outcome);
}

Future<ResponseInfo> YorvClient::async_create_bucket(std::string bucket,
                                                     std::string bucket_type) const {
  if (is_closed()) co_return detail::closed_error();
  const std::int64_t start = platform::unix_millis();
  auto outcome = co_await uni_client->create_bucket(bucket, std::move(bucket_type));
  co_await detail::record_outcome(*this, "create_bucket", bucket, std::nullopt, start, outcome);
  co_return std::move(outcome);
}

Future<ResponseInfo> YorvClient::async_delete_bucket(std::string bucket) const {
  if (is_closed()) co_return detail::closed_error();
  const std::int64_t start = platform::unix_millis();
  auto outcome = co_await uni_client->delete_bucket(bucket);
  co_await detail::record_outcome(*this, "delete_bucket", bucket, std::nullopt, start, outcome);
  co_return std::move(outcome);
}

}  // namespace yorvnativeclient_core::yorv_client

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
  const detail::RequestRecord record{"head_bucket", bucket, std::nullopt, platform::unix_millis()};
  auto request = uni_client->head_bucket(bucket);
  co_return co_await detail::recorded(*this, record, std::move(request));
}

Future<WithResponse<std::vector<YorvBucket>>> YorvClient::async_list_buckets(
    std::optional<std::string> project_name, std::optional<std::string> bucket_type) const {
  if (is_closed()) co_return detail::closed_error();
  const detail::RequestRecord record{"list_buckets", "", std::nullopt, platform::unix_millis()};
  auto request = uni_client->list_buckets(std::move(project_name), std::move(bucket_type));
  co_return co_await detail::recorded(*this, record, std::move(request));
}

Future<ResponseInfo> YorvClient::async_create_bucket(std::string bucket,
                                                     std::string bucket_type) const {
  if (is_closed()) co_return detail::closed_error();
  const detail::RequestRecord record{"create_bucket", bucket, std::nullopt,
                                     platform::unix_millis()};
  auto request = uni_client->create_bucket(bucket, std::move(bucket_type));
  co_return co_await detail::recorded(*this, record, std::move(request));
}

Future<ResponseInfo> YorvClient::async_delete_bucket(std::string bucket) const {
  if (is_closed()) co_return detail::closed_error();
  const detail::RequestRecord record{"delete_bucket", bucket, std::nullopt,
                                     platform::unix_millis()};
  auto request = uni_client->delete_bucket(bucket);
  co_return co_await detail::recorded(*this, record, std::move(request));
}

}  // namespace yorvnativeclient_core::yorv_client

// Bucket operations through the core client. Only the public service
// serves them; other backends refuse them, and the refusal is recorded
// like any failure. A creation or deletion whose answer was lost is looked
// up with a head of the bucket (client/lost_answer.h).
#include <utility>

#include <fmt/format.h>

#include "platform/text/time.h"
#include "client/recording.h"
#include "yorvnativeclient_core/client/lost_answer.h"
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
  auto send = [&]() -> Future<ResponseInfo> {
    const detail::RequestRecord record{"create_bucket", bucket, std::nullopt,
                                       platform::unix_millis()};
    auto request = uni_client->create_bucket(bucket, bucket_type);
    co_return co_await detail::recorded(*this, record, std::move(request));
  };
  auto look = [&]() -> asio::awaitable<Finding<ResponseInfo>> {
    auto head = co_await async_head_bucket(bucket);
    // A bucket of the other namespace stood there before: this call made
    // nothing, and sent again it hears so. Any type but "hns" asks for a
    // flat bucket.
    if (head && (bucket_type == "hns") != (head->first.bucket_type == "hns")) {
      co_return Finding<ResponseInfo>::not_done();
    }
    // The bucket is there: created by this call, as far as anyone can tell.
    if (head) co_return Finding<ResponseInfo>::done(std::move(head->second));
    if (has_status(head.error(), 404)) co_return Finding<ResponseInfo>::not_done();
    co_return Finding<ResponseInfo>::unknown(
        fmt::format("the bucket could not be looked up: {}", head.error().to_string()));
  };
  const std::string call = fmt::format("create bucket {}", bucket);
  co_return co_await send_confirmed<ResponseInfo>(*this, call, send, look);
}

Future<ResponseInfo> YorvClient::async_delete_bucket(std::string bucket) const {
  if (is_closed()) co_return detail::closed_error();
  auto send = [&]() -> Future<ResponseInfo> {
    const detail::RequestRecord record{"delete_bucket", bucket, std::nullopt,
                                       platform::unix_millis()};
    auto request = uni_client->delete_bucket(bucket);
    co_return co_await detail::recorded(*this, record, std::move(request));
  };
  auto look = [&]() -> asio::awaitable<Finding<ResponseInfo>> {
    auto head = co_await async_head_bucket(bucket);
    if (head) co_return Finding<ResponseInfo>::not_done();
    // Gone: deleted by this call. No answer of the deletion to hand on.
    if (has_status(head.error(), 404)) co_return Finding<ResponseInfo>::done(ResponseInfo{});
    co_return Finding<ResponseInfo>::unknown(
        fmt::format("the bucket could not be looked up: {}", head.error().to_string()));
  };
  const std::string call = fmt::format("delete bucket {}", bucket);
  co_return co_await send_confirmed<ResponseInfo>(*this, call, send, look);
}

}  // namespace yorvnativeclient_core::yorv_client

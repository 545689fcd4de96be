// The blocking forms of the core client's operations, for callers outside
// every runtime (the synchronous Python client).
#include <utility>

#include "client/recording.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/client/yorv_client.h"

namespace yorvnativeclient_core::yorv_client {

// Carries over only the message; whatever else the platform error holds is dropped.
yorv_sdk::YorvError blocking_refusal(const platform::Error& error) {
  return common::new_yorv_error_with_string(error.message);
}

// Like the other methods here, this moves its arguments into the async form and runs that to its
// end. The closed check and the recording therefore happen there and must not be repeated here.
yorv_sdk::Result<WithResponse<YorvBucket>> YorvClient::head_bucket(std::string bucket) const {
  return run_blocking(async_head_bucket(std::move(bucket)));
}

yorv_sdk::Result<WithResponse<std::vector<YorvBucket>>> YorvClient::list_buckets(
    std::optional<std::string> project_name, std::optional<std::string> bucket_type) const {
  return run_blocking(async_list_buckets(std::move(project_name), std::move(bucket_type)));
}

// The async form may look the bucket up after a lost answer, and the calling thread stays blocked
// for that time too.
yorv_sdk::Result<ResponseInfo> YorvClient::create_bucket(std::string bucket,
                                                         std::string bucket_type) const {
  return run_blocking(async_create_bucket(std::move(bucket), std::move(bucket_type)));
}

yorv_sdk::Result<ResponseInfo> YorvClient::delete_bucket(std::string bucket) const {
  return run_blocking(async_delete_bucket(std::move(bucket)));
}

// The version is left unset, so this form cannot ask for a particular one.
yorv_sdk::Result<WithResponse<YorvObject>> YorvClient::head_object(
    std::string bucket, std::string key, std::optional<SSEType> sse) const {
  return run_blocking(
      async_head_object(std::move(bucket), std::move(key), std::nullopt, std::move(sse)));
}

// With no version and no if_match, `recursive` alone picks the path: false allows the lookup after
// a lost answer, true sends the delete directly.
yorv_sdk::Result<ResponseInfo> YorvClient::delete_object(std::string bucket, std::string key,
                                                         bool recursive) const {
  return run_blocking(
      async_delete_object(std::move(bucket), std::move(key), std::nullopt, std::nullopt, recursive));
}

yorv_sdk::Result<WithResponse<yorv_sdk::BucketType>> YorvClient::get_bucket_type(
    std::string bucket) const {
  return run_blocking(async_get_bucket_type(std::move(bucket)));
}

// content and content_length are passed on without being compared here.
yorv_sdk::Result<WithResponse<PutResult>> YorvClient::put_object_from_buffer(
    std::string bucket, std::string key, std::optional<ChunkSequence> content,
    std::int64_t content_length, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters) const {
  return run_blocking(async_put_object_from_buffer(std::move(bucket), std::move(key),
                                                   std::move(content), content_length,
                                                   std::move(write_parameters),
                                                   std::move(meta_parameters)));
}

}  // namespace yorvnativeclient_core::yorv_client

// The public backend's object reads: gets (of objects and of uploaded
// parts), heads, file status and tags. All run on the read client.
#include <memory>
#include <utility>

#include "backend/yorv/fields.h"
#include "yorv_sdk/object/get_ops.h"
#include "yorv_sdk/object/status_ops.h"
#include "yorv_sdk/object/tagging_ops.h"
#include "yorvnativeclient_core/backend/yorv/ostrel_yorv_client.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::uni_client_yorv {
namespace {

using fields::response_info;

// The range, limiter and customer key that both gets take.
void apply_get_options(yorv_sdk::GetObjectInput& input, std::optional<std::string>& range,
                       const std::optional<RateLimiter>& rate_limiter,
                       const std::optional<SSEType>& sse) {
  if (range) input.range = std::move(*range);
  input.rate_limiter = uni_client::yorv_limiter(rate_limiter);
  fields::apply_customer_key(input, sse);
}

// Owns its input, so that the gets below hand it over without a coroutine
// of their own around this one.
asio::awaitable<yorv_sdk::Result<GetObjectReply>> run_get(const yorv_sdk::YorvClientImpl& client,
                                                          yorv_sdk::GetObjectInput input) {
  auto output = co_await yorv_sdk::get_object(client, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  GetObjectReply reply;
  // The body is the output's reader of the response body itself: nothing of
  // the body is read or copied here, and no layer of ours stands between
  // its reader and each chunk. It keeps the response, and so its
  // connection, until read to the end or dropped. What the reply keeps of
  // the rest of the output (its texts, its copy of the headers) moves.
  reply.result.content_range = std::move(output->content_range);
  reply.result.etag = std::move(output->head.etag);
  reply.result.crc64 = output->head.hash_crc64ecma;
  reply.result.size = output->head.content_length;
  reply.response = response_info(std::move(output->head.request_info));
  reply.body = std::move(output->body);
  co_return std::move(reply);
}

}  // namespace

Future<GetObjectReply> OstrelYorvClient::get_object(std::string bucket, std::string key,
                                                    std::optional<std::string> version_id,
                                                    std::optional<std::string> if_match,
                                                    std::optional<std::string> range,
                                                    std::optional<RateLimiter> rate_limiter,
                                                    std::optional<SSEType> sse) const {
  yorv_sdk::GetObjectInput input(std::move(bucket), std::move(key));
  if (version_id) input.version_id = std::move(*version_id);
  if (if_match) input.if_match = std::move(*if_match);
  apply_get_options(input, range, rate_limiter, sse);
  return run_get(*read_client_, std::move(input));
}

Future<GetObjectReply> OstrelYorvClient::do_get_uploaded_part(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<std::string> range, std::optional<RateLimiter> rate_limiter,
    std::optional<SSEType> sse) const {
  yorv_sdk::GetObjectInput input(std::move(bucket), std::move(key));
  input.upload_id = std::move(upload_id);
  input.part_number = part_number;
  apply_get_options(input, range, rate_limiter, sse);
  return run_get(*read_client_, std::move(input));
}

Future<WithResponse<YorvObject>> OstrelYorvClient::head_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<SSEType> sse) const {
  yorv_sdk::HeadObjectInput input(bucket, key);
  if (version_id) input.version_id = std::move(*version_id);
  fields::apply_customer_key(input, sse);
  auto output = co_await yorv_sdk::head_object(*read_client_, input);
  if (!output) {
    co_return std::unexpected(common::name_missing_object(std::move(output.error()), bucket, key));
  }
  // Bucket and key are the request's: nothing in the answer changes them.
  YorvObject object =
      YorvObject::make(std::move(bucket), std::move(key), output->content_length,
                       std::move(output->etag), output->hash_crc64ecma, output->last_modified,
                       std::move(output->object_type), output->storage_class);
  object.website_redirect_location = std::move(output->website_redirect_location);
  MetaParameters& meta = object.meta_parameters;
  meta.cache_control = std::move(output->cache_control);
  meta.content_disposition = std::move(output->content_disposition);
  meta.content_encoding = std::move(output->content_encoding);
  meta.content_language = std::move(output->content_language);
  meta.content_type = std::move(output->content_type);
  meta.user_meta = std::move(output->meta);
  meta.expires = output->expires;
  co_return WithResponse<YorvObject>(std::move(object), response_info(output->request_info));
}

Future<WithResponse<FileStatus>> OstrelYorvClient::get_file_status(std::string bucket,
                                                                   std::string key) const {
  yorv_sdk::GetFileStatusInput input(std::move(bucket), std::move(key));
  auto output = co_await yorv_sdk::get_file_status(*read_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  FileStatus status;
  status.key = std::move(output->key);
  status.crc32 = std::move(output->crc32);
  status.crc64 = std::move(output->crc64);
  status.etag = std::move(output->etag);
  status.object_type = std::move(output->object_type);
  status.size = output->size;
  status.last_modified = output->last_modified;
  co_return WithResponse<FileStatus>(std::move(status), response_info(output->request_info));
}

Future<WithResponse<StringMap>> OstrelYorvClient::get_object_tags(std::string bucket,
                                                                  std::string key) const {
  yorv_sdk::GetObjectTaggingInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  auto output = co_await yorv_sdk::get_object_tagging(*read_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  StringMap tags;
  tags.reserve(output->tag_set.tags.size());
  // A later tag of the same key replaces the earlier one.
  for (yorv_sdk::Tag& tag : output->tag_set.tags) {
    tags.insert_or_assign(std::move(tag.key), std::move(tag.value));
  }
  co_return WithResponse<StringMap>(std::move(tags), response_info(output->request_info));
}

}  // namespace yorvnativeclient_core::uni_client_yorv

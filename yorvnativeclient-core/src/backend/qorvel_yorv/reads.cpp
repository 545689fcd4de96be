// The in-house backend's reads: gets (of objects and of uploaded parts),
// heads and file status, on the reads set.
#include <memory>
#include <utility>

#include "backend/qorvel_yorv/fields.h"
#include "qorvel_yorv_sdk/object/ops.h"
#include "qorvel_yorv_sdk/request/fields.h"
#include "yorvnativeclient_core/backend/qorvel_yorv/qorvel_yorv_client.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv {
namespace {

// The body of a get: the SDK's answer, read chunk by chunk; it holds the
// response, and so its connection, until read to its end or dropped.
class GetObjectBody final : public platform::http::BodySource {
 public:
  // Takes the whole output, because the body is read long after the call that opened it has
  // returned.
  explicit GetObjectBody(qorvel_yorv_sdk::GetObjectOutput output) : output_(std::move(output)) {}
  asio::awaitable<platform::Result<std::optional<platform::Bytes>>> next() override {
    // Passes the SDK's next chunk or error straight on; an empty optional marks the end of the
    // body.
    co_return co_await output_.next();
  }

 private:
  qorvel_yorv_sdk::GetObjectOutput output_;
};

// The shared path of both gets: client, request, checksum header, then the reply with a body still
// to be read. The client set is taken by reference, so it must outlive the coroutine; both callers
// await it at once with their own member.
asio::awaitable<yorv_sdk::Result<GetObjectReply>> run_get(const BucketClients& clients,
                                                          std::string bucket,
                                                          qorvel_yorv_sdk::GetObjectInput input) {
  auto client = co_await clients.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto output = co_await qorvel_yorv_sdk::get_object(**client, input);
  if (!output) co_return std::unexpected(fields::error_of(std::move(output.error())));
  auto crc64 = fields::crc64_header(output->request_info);
  // An unreadable checksum header fails the get before any of the body is handed out; the output
  // is then dropped, and with it the response.
  if (!crc64) co_return std::unexpected(std::move(crc64.error()));
  GetObjectReply reply;
  reply.result.content_range = fields::header(output->request_info, "content-range");
  // Copied, as the output must stay whole until it moves into the body.
  reply.result.etag = output->etag;
  reply.result.crc64 = *crc64;
  reply.result.size = output->content_length;
  reply.response = fields::response_info(output->request_info);
  // Has to be the last use of output: the headers, the etag, the length and the response
  // information are all read above, since the move leaves nothing reliable behind.
  reply.body = std::make_shared<GetObjectBody>(std::move(*output));
  co_return std::move(reply);
}

}  // namespace

// Reads an object, or one version or range of it. It only checks and fills the input; run_get does
// the rest.
Future<GetObjectReply> QorvelYorvClient::get_object(std::string bucket, std::string key,
                                                    std::optional<std::string> version_id,
                                                    std::optional<std::string> if_match,
                                                    std::optional<std::string> range,
                                                    std::optional<RateLimiter> rate_limiter,
                                                    std::optional<SSEType> sse) const {
  if (sse) co_return std::unexpected(fields::refused("get_object", "sse"));
  // The check comes before the request because a dropped condition would return the content of
  // whatever object is now there, and the caller would take it for the one it asked for.
  if (auto bad = fields::unsendable_condition(fields::kIfMatch, if_match)) {
    co_return std::unexpected(std::move(*bad));
  }
  qorvel_yorv_sdk::GetObjectInput input;
  input.key = std::move(key);
  // The optional values are set only when given; otherwise the input keeps its own defaults, which
  // ask for the whole current object.
  if (version_id) input.version_id = std::move(*version_id);
  if (if_match) input.if_match = std::move(*if_match);
  if (range) input.range = std::move(*range);
  input.rate_limiter = fields::limiter(rate_limiter);
  co_return co_await run_get(reads_, std::move(bucket), std::move(input));
}

// Reads back a part of an upload. It goes through the same SDK call as an object get; the upload
// id and part number in the input are what make it a part read. There is no version or condition
// to pass.
Future<GetObjectReply> QorvelYorvClient::do_get_uploaded_part(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<std::string> range, std::optional<RateLimiter> rate_limiter,
    std::optional<SSEType> sse) const {
  if (sse) co_return std::unexpected(fields::refused("get_uploaded_part", "sse"));
  qorvel_yorv_sdk::GetObjectInput input;
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  input.part_number = part_number;
  if (range) input.range = std::move(*range);
  input.rate_limiter = fields::limiter(rate_limiter);
  co_return co_await run_get(reads_, std::move(bucket), std::move(input));
}

// Fetches an object's properties without its content. Some come from fields of the SDK's output,
// others only from raw headers, and a missing header gives an empty string.
Future<WithResponse<YorvObject>> QorvelYorvClient::head_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<SSEType> sse) const {
  if (sse) co_return std::unexpected(fields::refused("head_object", "sse"));
  // Copied, as are the key and bucket further on, because a failure below still has to name them.
  auto client = co_await reads_.get_client(bucket);
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::HeadObjectInput input;
  input.key = key;
  input.version_id = version_id.value_or(std::string());
  auto output = co_await qorvel_yorv_sdk::head_object(**client, input);
  if (!output) {
    // Unlike the other reads, a failed head passes through a step that gets the bucket and key, so
    // the error can say which object was missing.
    co_return std::unexpected(
        common::name_missing_object(fields::error_of(std::move(output.error())), bucket, key));
  }
  // A reference into output, used down to the last line; for that reason the values below are
  // copied out of output and not moved.
  const qorvel_yorv_sdk::RequestInfo& info = output->request_info;
  auto crc64 = fields::crc64_header(info);
  if (!crc64) co_return std::unexpected(std::move(crc64.error()));
  // Only now, with the error path that needs them behind, are bucket and key moved away.
  YorvObject object = YorvObject::make(std::move(bucket), std::move(key), output->content_length,
                                       output->etag, *crc64, output->last_modified, std::string(),
                                       common::trans_storage_class(fields::header(info, "x-yorv-storage-class")));
  MetaParameters& meta = object.meta_parameters;
  meta.cache_control = fields::header(info, "cache-control");
  meta.content_disposition = fields::header(info, "content-disposition");
  meta.content_encoding = fields::header(info, "content-encoding");
  meta.content_language = fields::header(info, "content-language");
  meta.content_type = output->content_type;
  // The parser also gets the empty string of an absent header. A date it rejects fails the whole
  // head, even though the other properties were readable.
  auto expires = qorvel_yorv_sdk::parse_date_time_rfc2822(fields::header(info, "expires"));
  if (!expires) co_return std::unexpected(common::new_yorv_error(expires.error().message()));
  meta.expires = *expires;
  meta.user_meta = output->meta;
  co_return WithResponse<YorvObject>(std::move(object), fields::response_info(info));
}

// Asks for the status of a file by key. The checksums come as fields of the answer, so the
// checksum header is not parsed here and cannot fail the call.
Future<WithResponse<FileStatus>> QorvelYorvClient::get_file_status(std::string bucket,
                                                                   std::string key) const {
  auto client = co_await reads_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::GetFileStatusInput input;
  input.key = std::move(key);
  auto output = co_await qorvel_yorv_sdk::get_file_status(**client, input);
  if (!output) co_return std::unexpected(fields::error_of(std::move(output.error())));
  FileStatus status;
  // The key is the one the service answers, not the one that was asked for, which has been moved
  // into the input.
  status.key = std::move(output->key);
  status.etag = std::move(output->etag);
  status.object_type = std::move(output->type);
  status.crc32 = std::move(output->crc32);
  status.crc64 = std::move(output->crc64);
  status.size = output->size;
  status.last_modified = output->last_modified;
  co_return WithResponse<FileStatus>(std::move(status), fields::response_info(output->request_info));
}

}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv

// The Drell backend's reads: downloads (of files and of uploaded parts),
// heads and file status. All run on the read client.
#include <fmt/format.h>

#include <utility>

#include "backend/drell/fields.h"
#include "drell_sdk/file/file_ops.h"
#include "platform/text/time.h"
#include "yorvnativeclient_core/backend/drell/ostrel_drell_client.h"

namespace yorvnativeclient_core::uni_client_drell {
namespace {

// The download: the SDK's output is itself the stream of the body (checking
// the CRC-64 of a whole file at its end), handed on without reading.
Future<GetObjectReply> run_get(const drell_sdk::client::Client& client,
                               drell_sdk::types::GetFileInput input) {
  // The client is taken by reference and used across suspension, so it must outlive this
  // coroutine. Both callers await it at once with their own read client.
  auto output = co_await drell_sdk::file::get_file(client, std::move(input));
  if (!output) co_return fields::translated(std::move(output.error()));
  // Refers to the object that output owns. The metadata is copied from it first, and only then is
  // ownership handed to the reply's body.
  const drell_sdk::types::GetFileOutput& file = **output;
  GetObjectReply reply;
  // An answer without a content range is reported as an empty string.
  reply.result.content_range = file.content_range().value_or(std::string());
  reply.result.etag = file.etag;
  reply.result.crc64 = file.hash_crc64ecma;
  reply.result.size = file.size;
  reply.response = fields::response_info(file.response_info());
  reply.body = std::move(*output);
  co_return reply;
}

// The input of a download of `key` (a file, or one of its uploaded parts
// once the caller names them), after the bucket's split.
yorv_sdk::Result<drell_sdk::types::GetFileInput> get_input(std::string bucket, std::string key,
                                                           std::optional<std::string> range,
                                                           std::optional<RateLimiter> rate_limiter) {
  // Holds what get_object and do_get_uploaded_part have in common. The fields that tell them
  // apart, the condition for a file and the upload id and number for a part, are set by each
  // caller afterwards.
  auto split = split_instance_space(std::move(bucket));
  if (!split) return std::unexpected(std::move(split.error()));
  drell_sdk::types::GetFileInput input;
  input.instance_id = std::move(split->first);
  input.space_id = std::move(split->second);
  input.file_path = std::move(key);
  input.range = std::move(range);
  input.rate_limiter = fields::limiter(rate_limiter);
  return input;
}

// The head of `key`; a 404 names the file that does not exist, which its
// answer, having no body, does not.
asio::awaitable<yorv_sdk::Result<drell_sdk::types::HeadFileOutput>> head(
    const drell_sdk::client::Client& client, const std::string& bucket, const std::string& key) {
  // Splits a copy, since the full bucket name is still needed for the error below. Both strings
  // are references into the caller's frame, which stays alive because the caller awaits this
  // directly.
  auto split = split_instance_space(bucket);
  if (!split) co_return std::unexpected(std::move(split.error()));
  drell_sdk::types::HeadFileInput input{std::move(split->first), std::move(split->second), key};
  auto output = co_await drell_sdk::file::head_file(client, std::move(input));
  if (!output) {
    // The error is translated first, because name_missing_object works on the core's error and
    // adds the bucket and key.
    co_return std::unexpected(common::name_missing_object(
        common::trans_drell_error(std::move(output.error())), bucket, key));
  }
  co_return std::move(*output);
}

std::string header_text(const ResponseInfo& response, std::string_view name) {
  return common::get_header_value_string(response.headers, name);
}

}  // namespace

// Builds the object from two sources: size, tag, checksum, times, content type and user metadata
// come from the SDK's parsed output, while the caching, content and expiry settings are read from
// the raw headers.
Future<WithResponse<YorvObject>> OstrelDrellClient::head_object(
    std::string bucket, std::string key, std::optional<std::string> version_id,
    std::optional<SSEType> sse) const {
  if (version_id || sse) co_return fields::refused("head_object", {"version_id", "sse"});
  auto output = co_await head(read_client_, bucket, key);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // Only the response information is moved out here; the remaining fields of output are still read
  // below.
  ResponseInfo response = fields::response_info(std::move(output->response_info));
  const std::string expires = header_text(response, "expires");
  std::optional<platform::SystemTime> expiry;
  // An empty expiry header means no expiry. One that is present but cannot be parsed fails the
  // whole call, although the head request itself succeeded.
  if (!expires.empty()) {
    auto parsed = platform::parse_rfc2822(expires);
    if (!parsed) {
      co_return std::unexpected(
          common::new_yorv_error(fmt::format("parse date time error with input {}", expires)));
    }
    expiry = *parsed;
  }
  // From here on bucket and key are moved away, which is why the head, whose error may name them,
  // has to come earlier.
  YorvObject object = YorvObject::make(
      std::move(bucket), std::move(key), output->size, std::move(output->etag),
      output->hash_crc64ecma, fields::time_of_ms(output->updated_at), std::move(output->file_type),
      common::trans_storage_class(std::move(output->storage_class)));
  MetaParameters& meta = object.meta_parameters;
  meta.cache_control = header_text(response, "cache-control");
  meta.content_disposition = header_text(response, "content-disposition");
  meta.content_encoding = header_text(response, "content-encoding");
  meta.content_language = header_text(response, "content-language");
  meta.expires = expiry;
  meta.content_type = std::move(output->content_type);
  meta.user_meta = std::move(output->meta);
  // The response is moved last, after all the header lookups above have read from it.
  co_return WithResponse<YorvObject>(std::move(object), std::move(response));
}

// Makes the same head request as head_object but returns a smaller record and ignores the headers,
// so a malformed expiry cannot make it fail.
Future<WithResponse<FileStatus>> OstrelDrellClient::get_file_status(std::string bucket,
                                                                    std::string key) const {
  auto output = co_await head(read_client_, bucket, key);
  if (!output) co_return std::unexpected(std::move(output.error()));
  FileStatus status;
  status.key = std::move(key);
  status.size = output->size;
  status.last_modified = fields::time_of_ms(output->updated_at);
  // The checksum is given as unsigned decimal text here, whereas head_object passes on the number.
  status.crc64 = std::to_string(output->hash_crc64ecma);
  status.etag = std::move(output->etag);
  status.object_type = std::move(output->file_type);
  co_return WithResponse<FileStatus>(std::move(status),
                                     fields::response_info(std::move(output->response_info)));
}

// Refuses the options it cannot pass on, prepares the shared input, adds the condition and starts
// the download. The reply's body is still a stream, so errors in reading it come after this call
// has succeeded.
Future<GetObjectReply> OstrelDrellClient::get_object(std::string bucket, std::string key,
                                                     std::optional<std::string> version_id,
                                                     std::optional<std::string> if_match,
                                                     std::optional<std::string> range,
                                                     std::optional<RateLimiter> rate_limiter,
                                                     std::optional<SSEType> sse) const {
  if (version_id || sse) co_return fields::refused("get_object", {"version_id", "sse"});
  auto input = get_input(std::move(bucket), std::move(key), std::move(range),
                         std::move(rate_limiter));
  if (!input) co_return std::unexpected(std::move(input.error()));
  // Set here and not in get_input, because the download of an uploaded part takes no such
  // condition.
  input->if_match = std::move(if_match);
  co_return co_await run_get(read_client_, std::move(*input));
}

// Downloads one part of an upload. It differs from get_object only in the fields set below, and
// its refusal names the operation without the "do_" prefix.
Future<GetObjectReply> OstrelDrellClient::do_get_uploaded_part(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<std::string> range, std::optional<RateLimiter> rate_limiter,
    std::optional<SSEType> sse) const {
  if (sse) co_return fields::refused("get_uploaded_part", {"sse"});
  auto input = get_input(std::move(bucket), std::move(key), std::move(range),
                         std::move(rate_limiter));
  if (!input) co_return std::unexpected(std::move(input.error()));
  // These two fields turn the file download into that of a part; both must be set before the input
  // is moved into run_get.
  input->upload_id = std::move(upload_id);
  input->part_number = fields::low32(part_number);
  co_return co_await run_get(read_client_, std::move(*input));
}

}  // namespace yorvnativeclient_core::uni_client_drell

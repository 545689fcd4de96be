// The Drell backend's uploads of whole objects and of parts, and the start,
// completion, part copies and abort of multipart uploads. All run on the
// write client.
#include <utility>

#include "backend/drell/fields.h"
#include "drell_sdk/file/file_ops.h"
#include "drell_sdk/multipart/multipart_ops.h"
#include "platform/log/log.h"
#include "yorvnativeclient_core/backend/drell/ostrel_drell_client.h"
#include "yorvnativeclient_core/log/names.h"

namespace yorvnativeclient_core::uni_client_drell {
namespace {

// Names the module in the content_md5 warning, the only log line written here.
constexpr std::string_view kModule = "yorvnativeclient_core::uni_client_drell";

using drell_sdk::types::Body;

// The content type and user metadata an upload or a multipart start sends.
struct Described {
  // With no metadata this is the write's own value, which may be absent. With metadata it is the
  // write's value if non-empty, and otherwise the metadata's.
  std::optional<std::string> content_type;
  // Either absent or non-empty: describe() leaves it unset for an empty map.
  std::optional<StringMap> meta;
};

// Moves the content type and user metadata out of its arguments, so the caller must not read those
// fields afterwards. The write's content type wins over the metadata's: "text/plain" in the write
// and "image/png" in the metadata give "text/plain", while an absent or empty one in the write
// gives "image/png".
yorv_sdk::Result<Described> describe(std::string_view operation, WriteParameters& write,
                                     std::optional<MetaParameters>& meta) {
  Described described;
  // Without metadata the write's content type passes through as it is, absent or empty included,
  // and there is no user metadata to send.
  if (!meta) {
    described.content_type = std::move(write.content_type);
    return described;
  }
  // One set field is enough to refuse, and the error lists all five names whichever it was. The
  // test comes before any move, so a refusal leaves both arguments whole.
  if (!meta->cache_control.empty() || !meta->content_disposition.empty() ||
      !meta->content_encoding.empty() || !meta->content_language.empty() || meta->expires) {
    return fields::refused(operation, {"cache_control", "content_disposition", "content_encoding",
                                       "content_language", "expires"});
  }
  if (write.content_type && !write.content_type->empty()) {
    described.content_type = std::move(write.content_type);
  } else {
    described.content_type = std::move(meta->content_type);
  }
  if (!meta->user_meta.empty()) described.meta = std::move(meta->user_meta);
  return described;
}

// The refusals every whole-object upload and multipart start makes first.
std::optional<yorv_sdk::YorvError> write_refusal(std::string_view operation,
                                                 const WriteParameters& write) {
  // Checked on its own so that the error names just the storage class. A write with both a refused
  // storage class and sse set therefore reports only the storage class.
  if (fields::storage_class_refused(write.storage_class)) {
    return fields::refused(operation, {"storage_class"}).error();
  }
  // Any one of the three is refused, with an error that names them all. Dropping them instead
  // would let an upload go ahead without the condition or encryption the caller asked for.
  if (write.forbid_overwrite || write.if_match || write.sse) {
    return fields::refused(operation, {"forbid_overwrite", "if_match", "sse"}).error();
  }
  return std::nullopt;
}

// The digest is neither compared nor sent, and the upload goes on. Bucket and key are read here,
// so the call has to come before they are moved into the upload.
void warn_content_md5(std::string_view operation, const std::string& bucket,
                      const std::string& key) {
  YORV_WARN(common::get_common_log(), kModule,
            "{}::content_md5 is ignored for drell client, bucket: {}, key: {}", operation, bucket,
            key);
}

// A negative length stands for an unknown one and becomes nullopt, while 0 stays a known length of
// zero. So -1 gives nullopt, 0 gives 0 and 5 gives 5. The sign test must come before the cast,
// which would turn -1 into 18446744073709551615.
std::optional<std::uint64_t> length_of(std::int64_t content_length) {
  if (content_length < 0) return std::nullopt;
  return static_cast<std::uint64_t>(content_length);
}

// Absent content becomes an empty body, not an error. The body is built apart from the content
// length, which the callers pass on separately.
Body buffer_body(std::optional<ChunkSequence> content) {
  if (!content) return Body::bytes(platform::Bytes());
  return Body::chunks(std::move(*content));
}

// The stream counterpart of buffer_body(), with the same rule that absent content is an empty
// body.
Body stream_body(std::optional<ByteStream> content) {
  if (!content) return Body::bytes(platform::Bytes());
  return Body::stream(std::move(*content));
}

// A whole-object upload of `body`, after the refusals and the split.
Future<WithResponse<PutResult>> put(const drell_sdk::client::Client& client,
                                    std::string_view operation, std::string bucket, std::string key,
                                    Body body, std::int64_t content_length, WriteParameters write,
                                    std::optional<MetaParameters> meta,
                                    std::optional<RateLimiter> rate_limiter) {
  // Errors are reported in a fixed order: write options, then the bucket, then the metadata. All
  // three checks finish before the request, so a refused upload sends nothing.
  if (auto refusal = write_refusal(operation, write)) {
    co_return std::unexpected(std::move(*refusal));
  }
  // The bucket string carries both the instance and the space. The split gives them as a pair,
  // instance first, and consumes the string, so `bucket` must not be used below.
  auto split = split_instance_space(std::move(bucket));
  if (!split) co_return std::unexpected(std::move(split.error()));
  // Empties the content type in `write` and the user metadata in `meta`. Both are this coroutine's
  // own copies, so the caller's values are not touched.
  auto described = describe(operation, write, meta);
  if (!described) co_return std::unexpected(std::move(described.error()));
  drell_sdk::types::PutFileInput input;
  // The length travels beside the body and is not compared with it here; an unknown one is sent as
  // nullopt.
  input.content_length = length_of(content_length);
  input.body = std::move(body);
  input.instance_id = std::move(split->first);
  input.space_id = std::move(split->second);
  input.file_path = std::move(key);
  input.content_type = std::move(described->content_type);
  input.meta = std::move(described->meta);
  input.rate_limiter = fields::limiter(rate_limiter);
  // The client is held by reference across this suspension, and `operation` is only a view. The
  // callers satisfy this by awaiting put() on their own member with a string literal; a new caller
  // must likewise keep both alive until the future finishes.
  auto output = co_await drell_sdk::file::put_file(client, std::move(input));
  if (!output) co_return fields::translated(std::move(output.error()));
  co_return WithResponse<PutResult>(PutResult{std::move(output->etag), output->hash_crc64ecma},
                                    fields::response_info(std::move(output->response_info)));
}

// A part upload of `body`, after the refusal.
Future<WithResponse<UploadPartResult>> put_part(const drell_sdk::client::Client& client,
                                                std::string bucket, std::string key,
                                                std::string upload_id, std::int64_t part_number,
                                                Body body, std::int64_t content_length,
                                                std::optional<RateLimiter> rate_limiter) {
  // A part carries no write options or metadata, so the bucket is the only thing checked here; the
  // callers have already refused sse. Nothing is remembered between parts: the upload id and the
  // part number alone tie a part to its upload.
  auto split = split_instance_space(std::move(bucket));
  if (!split) co_return std::unexpected(std::move(split.error()));
  drell_sdk::types::UploadPartInput input;
  input.content_length = length_of(content_length);
  input.body = std::move(body);
  input.instance_id = std::move(split->first);
  input.space_id = std::move(split->second);
  input.file_path = std::move(key);
  input.upload_id = std::move(upload_id);
  input.rate_limiter = fields::limiter(rate_limiter);
  // complete_multipart_upload() puts its part numbers through the same conversion. The two must
  // stay alike, or a completion could name a part by another number than the one it was uploaded
  // under.
  input.part_number = fields::low32(part_number);
  auto output = co_await drell_sdk::multipart::upload_part(client, std::move(input));
  if (!output) co_return fields::translated(std::move(output.error()));
  UploadPartResult result;
  result.etag = std::move(output->etag);
  // The part number reported is the one from the SDK's output, not the argument echoed back.
  result.part_number = output->part_number;
  result.crc64 = output->hash_crc64ecma;
  co_return WithResponse<UploadPartResult>(std::move(result),
                                           fields::response_info(std::move(output->response_info)));
}

}  // namespace

// The caller's CRC-64 of the bytes is not needed here: this backend's
// requests carry no digest of their own to spare.
Future<WithResponse<PutResult>> OstrelDrellClient::put_object_from_buffer(
    std::string bucket, std::string key, std::optional<ChunkSequence> content,
    std::int64_t content_length, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter,
    std::optional<std::uint64_t>) const {
  // The body is made before the call so that put() needs only one form for buffers, streams and
  // files.
  Body body = buffer_body(std::move(content));
  // The method's name is passed along because put() is shared: it is what a refusal reports as the
  // operation.
  co_return co_await put(write_client_, "put_object_from_buffer", std::move(bucket), std::move(key),
                         std::move(body), content_length, std::move(write_parameters),
                         std::move(meta_parameters), std::move(rate_limiter));
}

Future<WithResponse<PutResult>> OstrelDrellClient::put_object_from_stream(
    std::string bucket, std::string key, std::optional<ByteStream> content,
    std::int64_t content_length, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter) const {
  // A stream whose size is not known ahead can be uploaded by passing a negative content_length,
  // which put() turns into an absent length.
  Body body = stream_body(std::move(content));
  co_return co_await put(write_client_, "put_object_from_stream", std::move(bucket), std::move(key),
                         std::move(body), content_length, std::move(write_parameters),
                         std::move(meta_parameters), std::move(rate_limiter));
}

Future<WithResponse<PutResult>> OstrelDrellClient::put_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::string> content_md5, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter) const {
  // A digest is only warned about, unlike the options that put() refuses. The warning comes first
  // because the call below moves bucket and key away; it is therefore logged even when put() then
  // refuses the upload.
  if (content_md5) warn_content_md5("put_object_from_file", bucket, key);
  // Only the path is handed over. The length still comes from the caller and is not taken from the
  // file here.
  Body body = Body::file(std::move(file_path));
  co_return co_await put(write_client_, "put_object_from_file", std::move(bucket), std::move(key),
                         std::move(body), content_length, std::move(write_parameters),
                         std::move(meta_parameters), std::move(rate_limiter));
}

Future<WithResponse<UploadPartResult>> OstrelDrellClient::upload_part_from_buffer(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<ChunkSequence> content, std::int64_t content_length,
    std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse,
    std::optional<std::uint64_t>) const {
  // Parts take sse as an argument of their own, not inside WriteParameters, so write_refusal()
  // does not cover it and each part upload tests it first.
  if (sse) co_return fields::refused("upload_part_from_buffer", {"sse"});
  Body body = buffer_body(std::move(content));
  co_return co_await put_part(write_client_, std::move(bucket), std::move(key),
                              std::move(upload_id), part_number, std::move(body), content_length,
                              std::move(rate_limiter));
}

Future<WithResponse<UploadPartResult>> OstrelDrellClient::upload_part_from_stream(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<ByteStream> content, std::int64_t content_length,
    std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const {
  // Refused before the stream is wrapped, so nothing has been read from it by this code when the
  // error returns.
  if (sse) co_return fields::refused("upload_part_from_stream", {"sse"});
  Body body = stream_body(std::move(content));
  co_return co_await put_part(write_client_, std::move(bucket), std::move(key),
                              std::move(upload_id), part_number, std::move(body), content_length,
                              std::move(rate_limiter));
}

Future<WithResponse<UploadPartResult>> OstrelDrellClient::upload_part_from_file(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5,
    std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const {
  if (sse) co_return fields::refused("upload_part_from_file", {"sse"});
  // Placed after the sse refusal, so a refused part logs no warning, and before the moves of
  // bucket and key below.
  if (content_md5) warn_content_md5("upload_part_from_file", bucket, key);
  Body body = Body::file(std::move(file_path));
  co_return co_await put_part(write_client_, std::move(bucket), std::move(key),
                              std::move(upload_id), part_number, std::move(body), content_length,
                              std::move(rate_limiter));
}

Future<WithResponse<std::string>> OstrelDrellClient::create_multipart_upload(
    std::string bucket, std::string key, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters) const {
  // The same checks in the same order as put(): write options, bucket, metadata. The content type
  // and user metadata have to be given here, since the part uploads and the completion have no
  // place for them.
  if (auto refusal = write_refusal("create_multipart_upload", write_parameters)) {
    co_return std::unexpected(std::move(*refusal));
  }
  auto split = split_instance_space(std::move(bucket));
  if (!split) co_return std::unexpected(std::move(split.error()));
  auto described = describe("create_multipart_upload", write_parameters, meta_parameters);
  if (!described) co_return std::unexpected(std::move(described.error()));
  // Filled by position: instance, space, path, content type, metadata. The leading values are all
  // strings, so two of them swapped would still compile and address another object.
  drell_sdk::types::InitiateMultipartUploadInput input{
      std::move(split->first), std::move(split->second), std::move(key),
      std::move(described->content_type), std::move(described->meta)};
  auto output =
      co_await drell_sdk::multipart::initiate_multipart_upload(write_client_, std::move(input));
  if (!output) co_return fields::translated(std::move(output.error()));
  // The caller must keep this id: the part uploads, part copies, completion and abort all take it
  // as an argument, and the client stores no copy here.
  co_return WithResponse<std::string>(std::move(output->upload_id),
                                      fields::response_info(std::move(output->response_info)));
}

Future<WithResponse<CompleteUploadResult>> OstrelDrellClient::complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id, std::vector<CompletedPart> parts,
    bool forbid_overwrite, std::optional<std::string> if_match) const {
  // Either condition is refused, with an error naming both. Ignoring them would let the completion
  // replace an object that the caller meant to protect.
  if (forbid_overwrite || if_match) {
    co_return fields::refused("complete_multipart_upload", {"forbid_overwrite", "if_match"});
  }
  auto split = split_instance_space(std::move(bucket));
  if (!split) co_return std::unexpected(std::move(split.error()));
  drell_sdk::types::CompleteMultipartUploadInput input;
  input.instance_id = std::move(split->first);
  input.space_id = std::move(split->second);
  input.file_path = std::move(key);
  input.upload_id = std::move(upload_id);
  input.parts.reserve(parts.size());
  // The parts go out in the caller's order, with no sorting, no check for duplicates and no
  // refusal of an empty list. The loop takes each part by non-const reference so that the etags
  // can be moved out of the method's own vector.
  for (CompletedPart& part : parts) {
    input.parts.push_back({fields::low32(part.part_number), std::move(part.etag)});
  }
  auto output =
      co_await drell_sdk::multipart::complete_multipart_upload(write_client_, std::move(input));
  if (!output) co_return fields::translated(std::move(output.error()));
  co_return WithResponse<CompleteUploadResult>(
      CompleteUploadResult{std::move(output->etag), output->hash_crc64ecma},
      fields::response_info(std::move(output->response_info)));
}

Future<WithResponse<UploadPartCopyResult>> OstrelDrellClient::upload_part_copy(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
    std::optional<std::string> src_if_match, std::optional<SSEType> sse,
    std::optional<SSEType> src_sse) const {
  // The request names one instance and space and gives the source only as a path within them, so
  // the source bucket has to be the same. The strings are compared exactly: an empty src_bucket
  // does not stand for the destination's bucket. The comparison must come before `bucket` is moved
  // into the split.
  if (src_bucket != bucket) {
    co_return std::unexpected(common::new_yorv_error(
        "upload_part_copy::src_bucket must be same as bucket for drell client"));
  }
  if (sse || src_sse) co_return fields::refused("upload_part_copy", {"sse", "src_sse"});
  auto split = split_instance_space(std::move(bucket));
  if (!split) co_return std::unexpected(std::move(split.error()));
  drell_sdk::types::UploadPartCopyInput input;
  input.instance_id = std::move(split->first);
  input.space_id = std::move(split->second);
  input.file_path = std::move(key);
  input.upload_id = std::move(upload_id);
  input.part_number = fields::low32(part_number);
  // The condition applies to the source object, not to the destination.
  input.copy_source_if_match = std::move(src_if_match);
  input.from_path = std::move(src_key);
  // The range is passed on as the caller wrote it, absent included; it is not parsed or checked
  // here.
  input.range = std::move(copy_source_range);
  auto output = co_await drell_sdk::multipart::upload_part_copy(write_client_, std::move(input));
  if (!output) co_return fields::translated(std::move(output.error()));
  UploadPartCopyResult result;
  result.etag = std::move(output->etag);
  // As in put_part(), the number comes from the output. No checksum is filled in for a copied
  // part.
  result.part_number = output->part_number;
  co_return WithResponse<UploadPartCopyResult>(
      std::move(result), fields::response_info(std::move(output->response_info)));
}

Future<ResponseInfo> OstrelDrellClient::abort_multipart_upload(std::string bucket, std::string key,
                                                               std::string upload_id) const {
  // An abort has no options to refuse, so a bucket that does not split is the only error raised
  // before the request.
  auto split = split_instance_space(std::move(bucket));
  if (!split) co_return std::unexpected(std::move(split.error()));
  // Filled by position as well: instance, space, path, upload id. All four are strings, so their
  // order here must follow the struct's.
  drell_sdk::types::AbortMultipartUploadInput input{
      std::move(split->first), std::move(split->second), std::move(key), std::move(upload_id)};
  auto output =
      co_await drell_sdk::multipart::abort_multipart_upload(write_client_, std::move(input));
  if (!output) co_return fields::translated(std::move(output.error()));
  co_return fields::response_info(std::move(output->response_info));
}

}  // namespace yorvnativeclient_core::uni_client_drell

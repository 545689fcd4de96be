// The in-house backend's multipart uploads: start, part uploads, complete,
// abort (writes set) and listing (reads set).
#include <utility>

#include "backend/qorvel_yorv/fields.h"
#include "platform/text/time.h"
#include "qorvel_yorv_sdk/multipart/ops.h"
#include "yorvnativeclient_core/backend/qorvel_yorv/qorvel_yorv_client.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv {
namespace {

// The common end of the three part uploads. An SDK error is translated first, then the checksum
// header is read: absent gives 0, "42" gives 42, and "abc" fails the call although the SDK
// reported the part as uploaded. A caller that sees such an error can therefore not conclude that
// the part is missing on the service.
yorv_sdk::Result<WithResponse<UploadPartResult>> part_result(
    qorvel_yorv_sdk::Result<qorvel_yorv_sdk::UploadPartOutput> output) {
  if (!output) return std::unexpected(fields::error_of(std::move(output.error())));
  auto crc64 = fields::crc64_header(output->request_info);
  if (!crc64) return std::unexpected(std::move(crc64.error()));
  return WithResponse<UploadPartResult>(
      UploadPartResult{std::move(output->etag), output->part_number, *crc64},
      fields::response_info(output->request_info));
}

}  // namespace

// Starts an upload and answers its id, which the part uploads, complete and abort then need
// together with the same bucket and key. Properties of the final object, such as its content type
// and metadata, are given here, because complete takes none of them.
Future<WithResponse<std::string>> QorvelYorvClient::create_multipart_upload(
    std::string bucket, std::string key, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters) const {
  // Checked before a client is looked up, so refused settings neither build a client nor send a
  // request.
  if (auto refusal = fields::refuse_write("create_multipart_upload", write_parameters)) {
    co_return std::unexpected(std::move(*refusal));
  }
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::CreateMultipartUploadInput input;
  input.key = std::move(key);
  // The content type of the write settings comes first; the one in the metadata is only a
  // fallback.
  if (write_parameters.content_type) input.content_type = std::move(*write_parameters.content_type);
  input.forbid_overwrite = write_parameters.forbid_overwrite;
  if (write_parameters.if_match) input.if_match = std::move(*write_parameters.if_match);
  if (meta_parameters) {
    // Fills the gap only when the write settings gave no type or an empty one. With "text/plain"
    // there and "image/png" in the metadata, "text/plain" goes out; with nothing there,
    // "image/png" does.
    if (input.content_type.empty()) input.content_type = std::move(meta_parameters->content_type);
    input.content_disposition = std::move(meta_parameters->content_disposition);
    input.meta = std::move(meta_parameters->user_meta);
    // The service keeps these on the object as a put does; the input has
    // no fields of its own for them.
    MetaParameters& meta = *meta_parameters;
    // The pairs hold pointers, not copies, so the move in the loop empties the caller's metadata
    // fields themselves. A pair of values would sit in a constant list and could only be copied.
    for (auto [name, value] : {std::pair{"Cache-Control", &meta.cache_control},
                               std::pair{"Content-Encoding", &meta.content_encoding},
                               std::pair{"Content-Language", &meta.content_language}}) {
      // An empty field sends no header at all, rather than a header with an empty value.
      if (!value->empty()) input.headers.insert_or_assign(name, std::move(*value));
    }
    // Kept apart from the loop because it is an optional time, not a string, and has to be written
    // out as an HTTP date.
    if (meta.expires) {
      input.headers.insert_or_assign("Expires", platform::format_rfc1123(*meta.expires));
    }
  }
  auto output = co_await qorvel_yorv_sdk::create_multipart_upload(**client, input);
  if (!output) co_return std::unexpected(fields::error_of(std::move(output.error())));
  co_return WithResponse<std::string>(std::move(output->upload_id),
                                      fields::response_info(output->request_info));
}

// Sends one part whose bytes are already in memory. All three part uploads share one shape: refuse
// encryption, get the client from the writes set, fill the input, and let part_result judge the
// answer.
Future<WithResponse<UploadPartResult>> QorvelYorvClient::upload_part_from_buffer(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<ChunkSequence> content, std::int64_t content_length,
    std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse,
    std::optional<std::uint64_t>) const {
  // Encryption is refused rather than ignored; otherwise a caller who asked for it would have a
  // part stored without it and never know.
  if (sse) co_return std::unexpected(fields::refused("upload_part_from_buffer", "sse"));
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::UploadPartFromBufferInput input;
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  input.part_number = part_number;
  // Without content the list stays as the SDK's input starts it, while content_length below is
  // passed on as given. The two are not compared here.
  if (content) input.bytes_list = std::move(*content);
  input.content_length = content_length;
  // Null when no limiter was given or when it belongs to another backend; such a limiter has no
  // effect on this upload.
  input.rate_limiter = fields::limiter(rate_limiter);
  auto output = co_await qorvel_yorv_sdk::upload_part_from_buffer(**client, input);
  co_return part_result(std::move(output));
}

// The same steps for content that arrives as a stream. The stream is moved into the input and used
// up by the request, so a caller who wants to try again needs a new one.
Future<WithResponse<UploadPartResult>> QorvelYorvClient::upload_part_from_stream(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<ByteStream> content, std::int64_t content_length,
    std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const {
  if (sse) co_return std::unexpected(fields::refused("upload_part_from_stream", "sse"));
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::UploadPartInput input;
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  if (content) input.content->stream = std::move(*content);
  input.part_number = part_number;
  input.content_length = content_length;
  input.rate_limiter = fields::limiter(rate_limiter);
  auto output = co_await qorvel_yorv_sdk::upload_part(**client, input);
  co_return part_result(std::move(output));
}

// The same steps for content read from a file by the SDK, which gets the path and not the bytes.
Future<WithResponse<UploadPartResult>> QorvelYorvClient::upload_part_from_file(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5,
    std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const {
  if (sse) co_return std::unexpected(fields::refused("upload_part_from_file", "sse"));
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::UploadPartFromFileInput input;
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  input.file_path = std::move(file_path);
  input.part_number = part_number;
  // The length the caller gives becomes the SDK's part size, under another name than in the two
  // uploads above.
  input.part_size = content_length;
  // Only this upload takes an MD5 from the caller. When absent, the field stays untouched.
  if (content_md5) input.content_md5 = std::move(*content_md5);
  input.rate_limiter = fields::limiter(rate_limiter);
  auto output = co_await qorvel_yorv_sdk::upload_part_from_file(**client, input);
  co_return part_result(std::move(output));
}

// Joins the uploaded parts into the object. The parts are passed on in the order given, neither
// sorted nor checked for gaps or duplicates, so the caller must supply them as the service
// expects, each with the etag its upload returned.
Future<WithResponse<CompleteUploadResult>> QorvelYorvClient::complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id, std::vector<CompletedPart> parts,
    bool forbid_overwrite, std::optional<std::string> if_match) const {
  // Comes before everything else because a condition that got lost on the way would let the upload
  // replace an object the caller meant to protect.
  if (auto bad = fields::unsendable_condition(fields::kIfMatch, if_match)) {
    co_return std::unexpected(std::move(*bad));
  }
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::CompleteMultipartUploadInput input;
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  input.parts.reserve(parts.size());
  for (CompletedPart& part : parts) input.parts.push_back({part.part_number, std::move(part.etag)});
  input.forbid_overwrite = forbid_overwrite;
  if (if_match) input.if_match = std::move(*if_match);
  auto output = co_await qorvel_yorv_sdk::complete_multipart_upload(**client, input);
  if (!output) co_return std::unexpected(fields::error_of(std::move(output.error())));
  auto crc64 = fields::crc64_header(output->request_info);
  // At this point the service has already answered with success, so an error from an unreadable
  // checksum does not mean that the upload is still open. Completing it again may then fail for
  // that reason.
  if (!crc64) co_return std::unexpected(std::move(crc64.error()));
  // The etag is read from the response header, in contrast to the part uploads, which take it from
  // the output; a missing header leaves it empty.
  co_return WithResponse<CompleteUploadResult>(
      CompleteUploadResult{fields::header(output->request_info, "etag"), *crc64},
      fields::response_info(output->request_info));
}

// Gives up an upload by its id. There is nothing to return but the response information, and an
// error of the service, for example for an unknown id, reaches the caller translated and is not
// swallowed.
Future<ResponseInfo> QorvelYorvClient::abort_multipart_upload(std::string bucket, std::string key,
                                                              std::string upload_id) const {
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::AbortMultipartUploadInput input;
  input.key = std::move(key);
  input.upload_id = std::move(upload_id);
  auto output = co_await qorvel_yorv_sdk::abort_multipart_upload(**client, input);
  if (!output) co_return std::unexpected(fields::error_of(std::move(output.error())));
  co_return fields::response_info(output->request_info);
}

// Lists uploads that were started but neither completed nor aborted, one page per call. Unlike the
// listings of objects, an entry is only a key and an upload id, so no date can fail the page.
Future<WithResponse<MultipartUploadList>> QorvelYorvClient::list_multipart_uploads(
    std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker,
    std::int64_t max_uploads) const {
  auto client = co_await reads_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::ListMultipartUploadsInput input;
  input.prefix = std::move(prefix);
  input.key_marker = std::move(key_marker);
  input.upload_id_marker = std::move(upload_id_marker);
  input.max_uploads = max_uploads;
  auto output = co_await qorvel_yorv_sdk::list_multipart_uploads(**client, input);
  if (!output) co_return std::unexpected(fields::error_of(std::move(output.error())));
  MultipartUploadList list;
  list.uploads.reserve(output->uploads.size());
  for (qorvel_yorv_sdk::ListedUpload& upload : output->uploads) {
    list.uploads.push_back({std::move(upload.key), std::move(upload.upload_id)});
  }
  list.next_key_marker = std::move(output->next_key_marker);
  // One key can have several open uploads, so the next page is named by key and upload id
  // together; both must be passed back.
  list.next_upload_id_marker = std::move(output->next_upload_id_marker);
  list.is_truncated = output->is_truncated;
  co_return WithResponse<MultipartUploadList>(std::move(list),
                                              fields::response_info(output->request_info));
}

}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv

// The public backend's multipart uploads: start, parts (from buffers, a
// stream, a file or a copy), completion, abort on the write client; the
// listing of open uploads on the read client.
#include <utility>

#include "backend/yorv/fields.h"
#include "yorv_sdk/multipart/ops.h"
#include "yorvnativeclient_core/backend/yorv/ostrel_yorv_client.h"

namespace yorvnativeclient_core::uni_client_yorv {
namespace {

using fields::response_info;

// Parts present only a customer key; other encryption settings are the
// upload's, fixed when it started.
void apply_part_fields(yorv_sdk::UploadPartBasicInput& input,
                       const std::optional<RateLimiter>& rate_limiter,
                       const std::optional<SSEType>& sse) {
  // The optional goes on as it is, so the helper deals with an absent limiter and the callers need
  // no test of their own.
  input.rate_limiter = uni_client::yorv_limiter(rate_limiter);
  fields::apply_customer_key(input, sse);
}

// Shared ending of the buffer, stream and file uploads, whose SDK calls all give an
// UploadPartOutput. The copy builds its own result, because its output is another type. The output
// comes by value so that its error or its etag can be moved out instead of copied.
yorv_sdk::Result<WithResponse<UploadPartResult>> part_result(
    yorv_sdk::Result<yorv_sdk::UploadPartOutput> output) {
  // Tested first because the lines below dereference output, which holds no value after a failure.
  if (!output) return std::unexpected(std::move(output.error()));
  UploadPartResult result;
  result.etag = std::move(output->etag);
  // The number comes from the SDK's output, not from the argument the caller passed.
  result.part_number = output->part_number;
  result.crc64 = output->hash_crc64ecma;
  // Moving result and reading request_info touch separate objects, so the order in which the two
  // arguments are evaluated does not matter.
  return WithResponse<UploadPartResult>(std::move(result), response_info(output->request_info));
}

}  // namespace

// Starts an upload and returns its id, which the part, complete and abort methods below take as
// upload_id. Headers, metadata and encryption are set here once, since the later calls have no
// parameters for them beyond a customer key. Parameters come by value, here and in the other
// coroutines, so that they live in the coroutine's frame and stay valid while it is suspended.
Future<WithResponse<std::string>> OstrelYorvClient::create_multipart_upload(
    std::string bucket, std::string key, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters) const {
  yorv_sdk::CreateMultipartUploadInput input(std::move(bucket), std::move(key));
  fields::apply_write_fields(input, write_parameters);
  // Set apart from apply_write_fields, because that helper also serves appends, which have no such
  // flag.
  input.forbid_overwrite = write_parameters.forbid_overwrite;
  // The full encryption settings are applied here, where the part uploads apply a customer key
  // alone.
  fields::apply_encryption(input, write_parameters.sse);
  fields::apply_meta_parameters(input, meta_parameters);
  // The input is a local of the coroutine, so it outlives the awaited call that reads it.
  auto output = co_await yorv_sdk::create_multipart_upload(*write_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return WithResponse<std::string>(std::move(output->upload_id),
                                      response_info(output->request_info));
}

// Sends one part from memory. This is the only part upload that takes a checksum known beforehand;
// an empty content_crc64 is handed on as empty. The length is also the caller's: it is not
// computed from the chunks here, so the two have to agree.
Future<WithResponse<UploadPartResult>> OstrelYorvClient::upload_part_from_buffer(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<ChunkSequence> content, std::int64_t content_length,
    std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse,
    std::optional<std::uint64_t> content_crc64) const {
  yorv_sdk::UploadPartFromBufferInput input(std::move(bucket), std::move(key),
                                            std::move(upload_id));
  // Without content the input keeps its initial body, and the call still goes out with the given
  // length.
  if (content) input.set_content_with_bytes_list(std::move(*content));
  input.part_number = part_number;
  input.content_length = content_length;
  input.content_crc64 = content_crc64;
  apply_part_fields(input, rate_limiter, sse);
  auto output = co_await yorv_sdk::upload_part_from_buffer(*write_client_, input);
  co_return part_result(std::move(output));
}

// Sends one part from a stream. The stream is moved into the input and so given up by this call; a
// caller that wants to send the part again needs a new one.
Future<WithResponse<UploadPartResult>> OstrelYorvClient::upload_part_from_stream(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::optional<ByteStream> content, std::int64_t content_length,
    std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const {
  // This input takes the part number on construction, where the buffer and file inputs have it
  // assigned afterwards.
  yorv_sdk::UploadPartInput input = yorv_sdk::UploadPartInput::new_with_part_number(
      std::move(bucket), std::move(key), std::move(upload_id), part_number);
  if (content) input.set_content(std::move(*content));
  input.content_length = content_length;
  apply_part_fields(input, rate_limiter, sse);
  auto output = co_await yorv_sdk::upload_part(*write_client_, input);
  co_return part_result(std::move(output));
}

Future<WithResponse<UploadPartResult>> OstrelYorvClient::upload_part_from_file(
    std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
    std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5,
    std::optional<RateLimiter> rate_limiter, std::optional<SSEType> sse) const {
  yorv_sdk::UploadPartFromFileInput input(std::move(bucket), std::move(key), std::move(upload_id));
  // Always from the file's first byte; a negative length sends the whole file.
  input.file_path = std::move(file_path);
  input.part_number = part_number;
  // The length goes into part_size here, not into content_length as in the buffer and stream
  // uploads: 5242880 asks for the first 5242880 bytes of the file.
  input.part_size = content_length;
  if (content_md5) input.content_md5 = std::move(*content_md5);
  apply_part_fields(input, rate_limiter, sse);
  auto output = co_await yorv_sdk::upload_part_from_file(*write_client_, input);
  co_return part_result(std::move(output));
}

// Makes a part out of an existing object, so no body passes through this process. Two customer
// keys can be involved: sse belongs to the upload being written, src_sse to the object being read,
// and either may be present without the other.
Future<WithResponse<UploadPartCopyResult>> OstrelYorvClient::upload_part_copy(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
    std::optional<std::string> src_if_match, std::optional<SSEType> sse,
    std::optional<SSEType> src_sse) const {
  yorv_sdk::UploadPartCopyInput input(std::move(bucket), std::move(key), std::move(src_bucket),
                                      std::move(src_key), std::move(upload_id));
  input.part_number = part_number;
  // Passed on unchanged; absent copies the whole source.
  if (copy_source_range) input.copy_source_range = std::move(*copy_source_range);
  // Makes the copy conditional on the source's etag; when absent, no condition is set.
  if (src_if_match) input.copy_source_if_match = std::move(*src_if_match);
  fields::apply_customer_key(input, sse);
  // The pointer is null when src_sse gives no customer key, and then all three source fields stay
  // unset.
  if (const SSEType::CustomerKey* source_key = fields::customer_key(src_sse)) {
    // Algorithm, key and key digest are set together, since the service needs all three to decrypt
    // the source. Key and digest are copied, because source_key points to a const value.
    input.copy_source_ssec_algorithm = std::string(kSseAes256);
    input.copy_source_ssec_key = source_key->key;
    input.copy_source_ssec_key_md5 = source_key->key_md5;
  }
  auto output = co_await yorv_sdk::upload_part_copy(*write_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  UploadPartCopyResult result;
  result.etag = std::move(output->etag);
  result.part_number = output->part_number;
  co_return WithResponse<UploadPartCopyResult>(std::move(result),
                                               response_info(output->request_info));
}

// Joins the uploaded parts into the object. Each entry pairs a part number with the etag that the
// part's upload returned. The list goes on in the caller's order, neither sorted nor checked for
// duplicates: parts 2 and 1 are passed as 2, 1. An empty list is passed on as well.
Future<WithResponse<CompleteUploadResult>> OstrelYorvClient::complete_multipart_upload(
    std::string bucket, std::string key, std::string upload_id, std::vector<CompletedPart> parts,
    bool forbid_overwrite, std::optional<std::string> if_match) const {
  yorv_sdk::CompleteMultipartUploadInput input(std::move(bucket), std::move(key),
                                               std::move(upload_id));
  input.parts.reserve(parts.size());
  for (CompletedPart& part : parts) {
    // The etags can be moved out because parts is this coroutine's own vector, not used again.
    input.parts.emplace_back(part.part_number, std::move(part.etag));
  }
  input.forbid_overwrite = forbid_overwrite;
  if (if_match) input.if_match = std::move(*if_match);
  auto output = co_await yorv_sdk::complete_multipart_upload(*write_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  CompleteUploadResult result;
  result.etag = std::move(output->etag);
  result.crc64 = output->hash_crc64ecma;
  co_return WithResponse<CompleteUploadResult>(std::move(result),
                                               response_info(output->request_info));
}

// Gives up an upload by its id. A success has nothing to report but the response info, and an
// error goes to the caller unchanged, whatever its kind.
Future<ResponseInfo> OstrelYorvClient::abort_multipart_upload(std::string bucket, std::string key,
                                                              std::string upload_id) const {
  yorv_sdk::AbortMultipartUploadInput input(std::move(bucket), std::move(key),
                                            std::move(upload_id));
  auto output = co_await yorv_sdk::abort_multipart_upload(*write_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return response_info(output->request_info);
}

// Returns one page of open uploads. To walk them all, call again while is_truncated is set,
// passing next_key_marker and next_upload_id_marker as key_marker and upload_id_marker. Both are
// needed, since one key can have several open uploads and the key alone would not say where to go
// on.
Future<WithResponse<MultipartUploadList>> OstrelYorvClient::list_multipart_uploads(
    std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker,
    std::int64_t max_uploads) const {
  yorv_sdk::ListMultipartUploadsInput input;
  input.bucket = std::move(bucket);
  input.prefix = std::move(prefix);
  input.key_marker = std::move(key_marker);
  input.upload_id_marker = std::move(upload_id_marker);
  input.max_uploads = max_uploads;
  auto output = co_await yorv_sdk::list_multipart_uploads(*read_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  MultipartUploadList list;
  list.uploads.reserve(output->uploads.size());
  for (yorv_sdk::ListedUpload& upload : output->uploads) {
    // The reference is used only within its own round of the loop, before the next emplace_back.
    YorvMultipartUpload& entry = list.uploads.emplace_back();
    entry.key = std::move(upload.key);
    entry.upload_id = std::move(upload.upload_id);
  }
  list.next_key_marker = std::move(output->next_key_marker);
  list.next_upload_id_marker = std::move(output->next_upload_id_marker);
  list.is_truncated = output->is_truncated;
  co_return WithResponse<MultipartUploadList>(std::move(list), response_info(output->request_info));
}

}  // namespace yorvnativeclient_core::uni_client_yorv

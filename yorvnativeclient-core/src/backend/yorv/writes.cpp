// The public backend's uploads of whole objects and its appends, on the
// write client. Bodies are handed to the SDK without copying: buffers and
// streams are moved into the input, files pass by path.
#include <utility>

#include "backend/yorv/fields.h"
#include "yorv_sdk/object/append_ops.h"
#include "yorv_sdk/object/put_ops.h"
#include "yorvnativeclient_core/backend/yorv/ostrel_yorv_client.h"

namespace yorvnativeclient_core::uni_client_yorv {
namespace {

using fields::response_info;

// Everything of a put but its body.
void apply_put_fields(yorv_sdk::PutObjectBasicInput& input, std::int64_t content_length,
                      WriteParameters& write_parameters,
                      std::optional<MetaParameters>& meta_parameters,
                      const std::optional<RateLimiter>& rate_limiter) {
  // The two parameter structs come by non-const reference, so a caller should treat them as used
  // up after this call. The three puts call this last before sending, once the body or path is in
  // the input.
  input.content_length = content_length;
  fields::apply_write_fields(input, write_parameters);
  // Not part of apply_write_fields, which the appends below share.
  input.forbid_overwrite = write_parameters.forbid_overwrite;
  fields::apply_encryption(input, write_parameters.sse);
  fields::apply_meta_parameters(input, meta_parameters);
  input.rate_limiter = uni_client::yorv_limiter(rate_limiter);
}

// Everything of an append but its body. Appends carry no encryption (the
// caller refused it) and no forbid-overwrite flag.
void apply_append_fields(yorv_sdk::AppendObjectBasicInput& input, std::int64_t content_length,
                         std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64,
                         WriteParameters& write_parameters,
                         const std::optional<RateLimiter>& rate_limiter) {
  input.content_length = content_length;
  // The test is for presence, not for value: an offset of 0 is set explicitly, while an absent one
  // leaves the input's default.
  if (offset) input.offset = *offset;
  // The checksum of what the object holds before this append, from which the SDK can continue the
  // running value. It too is set only when given, so that 0 remains a usable checksum.
  if (pre_crc64) input.pre_hash_crc64ecma = *pre_crc64;
  fields::apply_write_fields(input, write_parameters);
  input.rate_limiter = uni_client::yorv_limiter(rate_limiter);
}

// Shared ending of the three puts: an error passes through unchanged, and a success is reduced to
// etag, checksum and response info.
yorv_sdk::Result<WithResponse<PutResult>> put_result(
    yorv_sdk::Result<yorv_sdk::PutObjectOutput> output) {
  if (!output) return std::unexpected(std::move(output.error()));
  return WithResponse<PutResult>(PutResult{std::move(output->etag), output->hash_crc64ecma},
                                 response_info(output->request_info));
}

// Shared ending of both appends. Its two values feed the next append to the same object:
// next_append_offset goes in as offset and the checksum as pre_crc64. After a first append of 100
// bytes at offset 0, the next one starts at 100.
yorv_sdk::Result<WithResponse<AppendResult>> append_result(
    yorv_sdk::Result<yorv_sdk::AppendObjectOutput> output) {
  if (!output) return std::unexpected(std::move(output.error()));
  return WithResponse<AppendResult>(
      AppendResult{output->next_append_offset, output->hash_crc64ecma},
      response_info(output->request_info));
}

}  // namespace

// Puts a whole object from chunks in memory. The chunks are moved in, and content_length is taken
// from the caller, not summed up from them.
Future<WithResponse<PutResult>> OstrelYorvClient::put_object_from_buffer(
    std::string bucket, std::string key, std::optional<ChunkSequence> content,
    std::int64_t content_length, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter,
    std::optional<std::uint64_t> content_crc64) const {
  yorv_sdk::PutObjectFromBufferInput input(std::move(bucket), std::move(key));
  // Absent content leaves the input's body unset; the put is still sent.
  if (content) input.set_content_with_bytes_list(std::move(*content));
  // Set here and not in apply_put_fields, because only the buffer put takes a checksum known
  // beforehand.
  input.content_crc64 = content_crc64;
  apply_put_fields(input, content_length, write_parameters, meta_parameters, rate_limiter);
  auto output = co_await yorv_sdk::put_object_from_buffer(*write_client_, input);
  co_return put_result(std::move(output));
}

// Puts a whole object from a stream, which this call uses up: the caller cannot send the same
// stream again after a failure.
Future<WithResponse<PutResult>> OstrelYorvClient::put_object_from_stream(
    std::string bucket, std::string key, std::optional<ByteStream> content,
    std::int64_t content_length, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter) const {
  yorv_sdk::PutObjectInput input(std::move(bucket), std::move(key));
  if (content) input.set_content(std::move(*content));
  apply_put_fields(input, content_length, write_parameters, meta_parameters, rate_limiter);
  auto output = co_await yorv_sdk::put_object(*write_client_, input);
  co_return put_result(std::move(output));
}

// Puts a whole object from a file given by path. The length is set as content_length by
// apply_put_fields, unlike upload_part_from_file, which sets a part size.
Future<WithResponse<PutResult>> OstrelYorvClient::put_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::string> content_md5, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter) const {
  yorv_sdk::PutObjectFromFileInput input(std::move(bucket), std::move(key));
  input.file_path = std::move(file_path);
  // Set only when given, so that an absent digest is not sent as an empty one.
  if (content_md5) input.content_md5 = std::move(*content_md5);
  apply_put_fields(input, content_length, write_parameters, meta_parameters, rate_limiter);
  auto output = co_await yorv_sdk::put_object_from_file(*write_client_, input);
  co_return put_result(std::move(output));
}

// Appends a file's content to an object. offset is the position in the object, not in the file,
// and is normally the next_append_offset of the append before.
Future<WithResponse<AppendResult>> OstrelYorvClient::append_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64,
    WriteParameters write_parameters, std::optional<RateLimiter> rate_limiter) const {
  // Any encryption setting is refused, whatever its kind, before a request is made. The test has
  // to stay: apply_append_fields never looks at sse, so without it the setting would be dropped
  // unnoticed and the data stored without the encryption asked for.
  if (write_parameters.sse) {
    co_return std::unexpected(uni_client::unsupported_arguments("append_object_from_file", {"sse"},
                                                                uni_client::kYorvBackend));
  }
  yorv_sdk::AppendObjectFromFileInput input(std::move(bucket), std::move(key));
  input.file_path = std::move(file_path);
  apply_append_fields(input, content_length, offset, pre_crc64, write_parameters, rate_limiter);
  auto output = co_await yorv_sdk::append_object_from_file(*write_client_, input);
  co_return append_result(std::move(output));
}

// Appends chunks from memory, with the same rules for offset and checksum as the file variant. It
// differs only in the body and in the name that the refusal reports.
Future<WithResponse<AppendResult>> OstrelYorvClient::append_object_from_buffer(
    std::string bucket, std::string key, std::optional<ChunkSequence> content,
    std::int64_t content_length, std::optional<std::int64_t> offset,
    std::optional<std::uint64_t> pre_crc64, WriteParameters write_parameters,
    std::optional<RateLimiter> rate_limiter) const {
  // Comes before content is moved, so a refused call has done no work on the body.
  if (write_parameters.sse) {
    co_return std::unexpected(uni_client::unsupported_arguments("append_object_from_buffer",
                                                                {"sse"}, uni_client::kYorvBackend));
  }
  yorv_sdk::AppendObjectFromBufferInput input(std::move(bucket), std::move(key));
  if (content) input.set_content_with_bytes_list(std::move(*content));
  // Called only after the refusal above, on which this helper relies for leaving encryption out.
  apply_append_fields(input, content_length, offset, pre_crc64, write_parameters, rate_limiter);
  auto output = co_await yorv_sdk::append_object_from_buffer(*write_client_, input);
  co_return append_result(std::move(output));
}

}  // namespace yorvnativeclient_core::uni_client_yorv

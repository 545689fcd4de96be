// The in-house backend's whole-object writes: puts from a file, buffers or
// a stream, and appends from a file or buffers, on the writes set.
#include <utility>

#include "backend/qorvel_yorv/fields.h"
#include "qorvel_yorv_sdk/object/ops.h"
#include "yorvnativeclient_core/backend/qorvel_yorv/qorvel_yorv_client.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv {
namespace {

// What every put takes from its write settings and metadata: the content
// type of the settings, else the metadata's; the metadata's disposition and
// user metadata; if-match and forbid-overwrite.
void apply_put_fields(qorvel_yorv_sdk::PutObjectBasicInput& input, std::string key,
                      std::int64_t content_length, WriteParameters& write,
                      std::optional<MetaParameters>& meta,
                      const std::optional<RateLimiter>& rate_limiter) {
  input.key = std::move(key);
  input.content_length = content_length;
  // The settings' content type goes in before the metadata is looked at, since the fallback
  // further down tests the input's own field. In the other order, a content type set to empty text
  // would wipe out the metadata's.
  if (write.content_type) input.content_type = std::move(*write.content_type);
  input.forbid_overwrite = write.forbid_overwrite;
  if (write.if_match) input.if_match = std::move(*write.if_match);
  if (meta) {
    input.content_disposition = std::move(meta->content_disposition);
    // The test is on the text, not on whether the setting was given, so a content type set to
    // empty text falls back too. Settings of "text/plain" with metadata of "image/png" send
    // "text/plain"; settings with no content type send "image/png".
    if (input.content_type.empty()) input.content_type = std::move(meta->content_type);
    input.meta = std::move(meta->user_meta);
  }
  input.rate_limiter = fields::limiter(rate_limiter);
}

// The append counterpart of apply_put_fields, with no metadata to merge. It moves the content type
// and if-match out of the settings, so a caller must not read them afterwards. An absent optional
// leaves the input's own initial value in place.
void apply_append_fields(qorvel_yorv_sdk::AppendObjectBasicInput& input, std::string key,
                         std::int64_t content_length, std::optional<std::int64_t> offset,
                         std::optional<std::uint64_t> pre_crc64, WriteParameters& write,
                         const std::optional<RateLimiter>& rate_limiter) {
  input.key = std::move(key);
  input.content_length = content_length;
  // The optional is tested, not the number, so an explicit offset of 0 is copied like any other.
  // The same holds for a checksum of 0 on the next line.
  if (offset) input.offset = *offset;
  if (pre_crc64) input.pre_hash_crc64ecma = *pre_crc64;
  if (write.content_type) input.content_type = std::move(*write.content_type);
  if (write.if_match) input.if_match = std::move(*write.if_match);
  input.rate_limiter = fields::limiter(rate_limiter);
}

// Shared by the three puts, so that they report success and failure alike.
yorv_sdk::Result<WithResponse<PutResult>> put_result(
    qorvel_yorv_sdk::Result<qorvel_yorv_sdk::PutObjectOutput> output) {
  // This SDK has a Result and error of its own, while callers expect the yorv_sdk kind, so
  // error_of converts it. The test must come first: a failed result holds no output to read.
  if (!output) return std::unexpected(fields::error_of(std::move(output.error())));
  // The values are given by position, etag first and checksum second, so their order must follow
  // PutResult.
  return WithResponse<PutResult>(PutResult{output->etag, output->hash_crc64ecma},
                                 fields::response_info(output->request_info));
}

// Does for the two appends what put_result does for the puts.
yorv_sdk::Result<WithResponse<AppendResult>> append_result(
    qorvel_yorv_sdk::Result<qorvel_yorv_sdk::AppendObjectOutput> output) {
  if (!output) return std::unexpected(fields::error_of(std::move(output.error())));
  // The next offset and the checksum match the offset and pre_crc64 parameters of the append
  // methods, which lets a caller chain one append to the next.
  return WithResponse<AppendResult>(AppendResult{output->next_append_offset, output->hash_crc64ecma},
                                    fields::response_info(output->request_info));
}

}  // namespace

// The five methods keep one order: refuse settings, get the client, fill the input, send, convert
// the result. Arguments are taken by value because the coroutine can suspend, and a reference to
// the caller's text might be dead when it resumes.
Future<WithResponse<PutResult>> QorvelYorvClient::put_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::string> content_md5, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter) const {
  // A filled optional is the refusal itself. Testing it first means that refused settings cost
  // neither a client lookup nor a request.
  if (auto refusal = fields::refuse_write("put_object_from_file", write_parameters)) {
    co_return std::unexpected(std::move(*refusal));
  }
  // The bucket is used only to get the client; no field of the input receives it, here or in the
  // other writes.
  auto client = co_await writes_.get_client(std::move(bucket));
  // This error is passed on as it is, with no error_of, unlike the error of the request itself.
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::PutObjectFromFileInput input;
  // Moves strings out of both the settings and the metadata, so nothing below may read those
  // fields again.
  apply_put_fields(input, std::move(key), content_length, write_parameters, meta_parameters,
                   rate_limiter);
  input.file_path = std::move(file_path);
  // The digest is passed on as the caller gave it; nothing here computes it or checks it against
  // the file.
  if (content_md5) input.content_md5 = std::move(*content_md5);
  // The first dereference opens the Result, the second the handle inside it. Both client and input
  // are locals of the coroutine, so they outlive the suspended request.
  auto output = co_await qorvel_yorv_sdk::put_object_from_file(**client, input);
  co_return put_result(std::move(output));
}

Future<WithResponse<PutResult>> QorvelYorvClient::put_object_from_buffer(
    std::string bucket, std::string key, std::optional<ChunkSequence> content,
    std::int64_t content_length, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter) const {
  if (auto refusal = fields::refuse_write("put_object_from_buffer", write_parameters)) {
    co_return std::unexpected(std::move(*refusal));
  }
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::PutObjectFromBufferInput input;
  apply_put_fields(input, std::move(key), content_length, write_parameters, meta_parameters,
                   rate_limiter);
  // Without content the request still goes out, with bytes_list as it was created. The length is
  // the caller's and is not compared with the chunks here.
  if (content) input.bytes_list = std::move(*content);
  auto output = co_await qorvel_yorv_sdk::put_object_from_buffer(**client, input);
  co_return put_result(std::move(output));
}

Future<WithResponse<PutResult>> QorvelYorvClient::put_object_from_stream(
    std::string bucket, std::string key, std::optional<ByteStream> content,
    std::int64_t content_length, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters, std::optional<RateLimiter> rate_limiter) const {
  if (auto refusal = fields::refuse_write("put_object_from_stream", write_parameters)) {
    co_return std::unexpected(std::move(*refusal));
  }
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::PutObjectInput input;
  apply_put_fields(input, std::move(key), content_length, write_parameters, meta_parameters,
                   rate_limiter);
  if (content) input.content->stream = std::move(*content);
  // A stream goes through the SDK's general put_object, not through a call of its own as files and
  // buffers do.
  auto output = co_await qorvel_yorv_sdk::put_object(**client, input);
  co_return put_result(std::move(output));
}

Future<WithResponse<AppendResult>> QorvelYorvClient::append_object_from_file(
    std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
    std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_crc64,
    WriteParameters write_parameters, std::optional<RateLimiter> rate_limiter) const {
  if (auto refusal = fields::refuse_write("append_object_from_file", write_parameters)) {
    co_return std::unexpected(std::move(*refusal));
  }
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::AppendObjectFromFileInput input;
  // The offset and checksum travel as optionals, so the helper can tell "not given" from 0.
  apply_append_fields(input, std::move(key), content_length, offset, pre_crc64, write_parameters,
                      rate_limiter);
  // Only the path is handed over: the file is neither opened nor measured here, and content_length
  // is what the caller stated.
  input.file_path = std::move(file_path);
  auto output = co_await qorvel_yorv_sdk::append_object_from_file(**client, input);
  co_return append_result(std::move(output));
}

Future<WithResponse<AppendResult>> QorvelYorvClient::append_object_from_buffer(
    std::string bucket, std::string key, std::optional<ChunkSequence> content,
    std::int64_t content_length, std::optional<std::int64_t> offset,
    std::optional<std::uint64_t> pre_crc64, WriteParameters write_parameters,
    std::optional<RateLimiter> rate_limiter) const {
  if (auto refusal = fields::refuse_write("append_object_from_buffer", write_parameters)) {
    co_return std::unexpected(std::move(*refusal));
  }
  auto client = co_await writes_.get_client(std::move(bucket));
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::AppendObjectFromBufferInput input;
  apply_append_fields(input, std::move(key), content_length, offset, pre_crc64, write_parameters,
                      rate_limiter);
  // As with the buffer put, absent content does not stop the request; it only leaves the chunk
  // list untouched.
  if (content) input.bytes_list = std::move(*content);
  auto output = co_await qorvel_yorv_sdk::append_object_from_buffer(**client, input);
  co_return append_result(std::move(output));
}

}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv

/*
 * Covers the steps of a multipart upload: initiate it, send parts from a body or copy them from an
 * existing file, then complete or abort it. Initiating comes first, because the part and abort
 * requests carry an upload id in their query. Each function turns its input into one request
 * description, passes it to the shared client routines and returns the parsed answer or the error.
 * Nothing is kept here between calls, so the caller holds the upload id and the list of parts.
 */
#include "drell_sdk/multipart/multipart_ops.h"

#include <fmt/format.h>

#include "drell_sdk/client/paths.h"
#include "drell_sdk/client/routines.h"
#include "drell_sdk/utils/content_type.h"

namespace drell_sdk::multipart {
namespace {

// Works for any output and input pair with these three fields. Values the server did send are
// kept; just the empty ones are taken from the input, which must not have been moved from by then.
template <class Output, class Input>
void fill_empty_path_fields(Output& output, const Input& input) {
  if (output.instance_id.empty()) output.instance_id = input.instance_id;
  if (output.space_id.empty()) output.space_id = input.space_id;
  if (output.file_path.empty()) output.file_path = input.file_path;
}

}  // namespace

Future<types::InitiateMultipartUploadOutput> initiate_multipart_upload(
    const Client& client, types::InitiateMultipartUploadInput input) {
  // The recognized type is written into the input, not into a request header, so it has to be set
  // before to_json builds the body. A type given by the caller is kept, and an unrecognized path
  // leaves the field unset.
  if (!input.content_type && client.config().auto_content_type) {
    if (auto type = utils::recognize_content_type(input.file_path)) {
      input.content_type = std::string(*type);
    }
  }
  // Not marked idempotent, since a repeat could open a second upload under another id.
  client::RequestSpec request = client::json_request(
      "POST",
      client::file_path(input.instance_id, input.space_id, input.file_path, "initiateMultipart"),
      std::nullopt, input.to_json(), /*idempotent=*/false);
  auto output = co_await client::do_request_json<types::InitiateMultipartUploadOutput>(
      client, std::move(request));
  if (!output) co_return std::unexpected(std::move(output.error()));
  fill_empty_path_fields(*output, input);
  co_return std::move(*output);
}

// Sends one part as raw bytes and returns the server's answer for it. The client must outlive the
// returned future, as it is held by reference.
Future<types::UploadPartOutput> upload_part(const Client& client, types::UploadPartInput input) {
  client::RequestSpec request;
  request.method = "PUT";
  request.path =
      client::file_path(input.instance_id, input.space_id, input.file_path, "uploadPart");
  // Creates the optional query list, which has to exist before the two pairs are appended through
  // it.
  request.query.emplace();
  request.query->emplace_back("uploadId", input.upload_id);
  request.query->emplace_back("partNumber", std::to_string(input.part_number));
  request.content_type = "application/octet-stream";
  request.content_length = input.content_length;
  // Asked only when the caller gave no length, and before the body is moved into the request.
  if (!request.content_length) request.content_length = co_await input.body.content_length();
  if (client.config().enable_crc64_check) {
    request.crc64 = std::make_shared<std::atomic<std::uint64_t>>(0);
  }
  request.rate_limiter = std::move(input.rate_limiter);
  request.body = std::move(input.body);
  // The request is moved into the call below, so this copy keeps the shared cell reachable for the
  // comparison afterwards.
  const types::Crc64Cell cell = request.crc64;
  auto output =
      co_await client::do_request_body_json<types::UploadPartOutput>(client, std::move(request));
  if (!output) co_return std::unexpected(std::move(output.error()));
  // Skipped when the check is off, as the cell is then null. The part number in the message tells
  // a caller with several uploads running which part to look at.
  if (cell && cell->load() != output->hash_crc64ecma) {
    co_return error::client_error(
        fmt::format("CRC64 checksum mismatch for part {}: expected {}, got {}", input.part_number,
                    cell->load(), output->hash_crc64ecma));
  }
  co_return std::move(*output);
}

Future<types::UploadPartCopyOutput> upload_part_copy(const Client& client,
                                                     types::UploadPartCopyInput input) {
  types::HeaderMap headers;
  // A condition that cannot be a header stops the call before any copy is requested.
  if (input.copy_source_if_match) {
    if (auto set = client::set_checked_header(headers, "x-drell-copy-source-if-match",
                                              *input.copy_source_if_match, "copy-source-if-match");
        !set) {
      co_return std::unexpected(std::move(set.error()));
    }
  }
  client::QueryPairs query;
  query.emplace_back("uploadId", input.upload_id);
  query.emplace_back("partNumber", std::to_string(input.part_number));
  // Leaves the idempotent argument at its default, unlike initiate and complete: the upload id and
  // part number name the same target on a repeat.
  client::RequestSpec request = client::json_request(
      "PUT",
      client::file_path(input.instance_id, input.space_id, input.file_path, "uploadPartCopy"),
      std::move(query), input.to_json());
  request.headers = std::move(headers);
  co_return co_await client::do_request_json<types::UploadPartCopyOutput>(client,
                                                                          std::move(request));
}

// Marked as not idempotent, because a repeat after a completion that took effect would refer to an
// upload that is already finished.
Future<types::CompleteMultipartUploadOutput> complete_multipart_upload(
    const Client& client, types::CompleteMultipartUploadInput input) {
  client::RequestSpec request = client::json_request(
      "POST",
      client::file_path(input.instance_id, input.space_id, input.file_path, "completeMultipart"),
      std::nullopt, input.to_json(), /*idempotent=*/false);
  auto output = co_await client::do_request_json<types::CompleteMultipartUploadOutput>(
      client, std::move(request));
  if (!output) co_return std::unexpected(std::move(output.error()));
  fill_empty_path_fields(*output, input);
  co_return std::move(*output);
}

// The upload id travels in the query and the request has no JSON body. The idempotent argument
// keeps its default here, in contrast to deleting a file.
Future<types::AbortMultipartUploadOutput> abort_multipart_upload(
    const Client& client, types::AbortMultipartUploadInput input) {
  client::QueryPairs query;
  query.emplace_back("uploadId", input.upload_id);
  client::RequestSpec request = client::json_request(
      "DELETE",
      client::file_path(input.instance_id, input.space_id, input.file_path, "abortMultipart"),
      std::move(query), std::nullopt);
  co_return co_await client::do_request_json<types::AbortMultipartUploadOutput>(client,
                                                                                std::move(request));
}

}  // namespace drell_sdk::multipart

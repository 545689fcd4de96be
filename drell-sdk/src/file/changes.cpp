// Writing files and folders: whole-file upload, delete, rename, copy,
// metadata.
#include <fmt/format.h>

#include "drell_sdk/client/paths.h"
#include "drell_sdk/client/routines.h"
#include "drell_sdk/file/file_ops.h"
#include "drell_sdk/utils/content_type.h"
#include "platform/http/header.h"
#include "platform/text/unicode.h"

namespace drell_sdk::file {
namespace {

// Compared against lower-cased keys, so it has to stay lower case itself.
constexpr std::string_view kMetaPrefix = "x-drell-meta-";
constexpr std::string_view kOctetStream = "application/octet-stream";

// One header per entry; an entry that cannot be a header is left out.
void add_meta_headers(types::HeaderMap& headers, const types::StringMap& meta) {
  // A key that already has the prefix, in whatever letter case, is kept as written; others get it
  // added. "color" becomes "x-drell-meta-color", while "X-Drell-Meta-Color" stays. Skipped entries
  // are not reported to the caller.
  for (const auto& [key, value] : meta) {
    std::string name =
        platform::ascii_lower(key).starts_with(kMetaPrefix) ? key : std::string(kMetaPrefix) + key;
    if (!platform::http::is_token(name) || !client::is_header_value(value)) continue;
    headers.set(name, value);
  }
}

}  // namespace

// Sends the whole body in one request, then completes the answer from the input and compares
// checksums. The client is held by reference across the suspensions, so it must outlive the
// returned future; the input lives in the coroutine itself.
Future<types::PutFileOutput> put_file(const Client& client, types::PutFileInput input) {
  const config::ClientConfig& config = client.config();
  client::RequestSpec request;
  request.method = "POST";
  request.path = client::file_path(input.instance_id, input.space_id, input.file_path);
  request.content_length = input.content_length;
  // An explicit length from the caller wins. Otherwise the body is asked, which must happen before
  // it is moved into the request below.
  if (!request.content_length) request.content_length = co_await input.body.content_length();
  request.content_type = std::move(input.content_type);
  // The caller's type comes first, then the one recognized from the path if the configuration
  // allows it, and last the octet-stream fallback.
  if (!request.content_type && config.auto_content_type) {
    if (auto type = utils::recognize_content_type(input.file_path))
      request.content_type = std::string(*type);
  }
  // Bytes of no known type are labelled as such, never as JSON.
  if (!request.content_type) request.content_type = std::string(kOctetStream);
  // The cell is shared between this coroutine and the request. When the check is off it stays
  // null, which also switches off the comparison after the upload.
  if (config.enable_crc64_check) request.crc64 = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Tests whether a value was given, not whether it is true: an explicit false is sent as
  // "autoIndex=false", while an absent one sends no query at all.
  if (input.auto_index) {
    request.query.emplace();
    request.query->emplace_back("autoIndex", *input.auto_index ? "true" : "false");
  }
  if (input.meta) add_meta_headers(request.headers, *input.meta);
  request.rate_limiter = std::move(input.rate_limiter);
  request.body = std::move(input.body);
  // Keeps a second owner of the cell, because the request is moved away in the call below and the
  // checksum is read after it returns.
  const types::Crc64Cell cell = request.crc64;
  auto output =
      co_await client::do_request_body_json<types::PutFileOutput>(client, std::move(request));
  if (!output) co_return std::unexpected(std::move(output.error()));
  // Fields the answer left empty are filled from the input, which is why its ids and path are
  // copied rather than moved earlier on.
  if (output->instance_id.empty()) output->instance_id = input.instance_id;
  if (output->space_id.empty()) output->space_id = input.space_id;
  if (output->file_path.empty()) output->file_path = input.file_path;
  // "Expected" is the value in the local cell and "got" the one the server reported. The
  // comparison runs after a successful answer, so a mismatch error does not mean that the server
  // refused the upload.
  if (cell && cell->load() != output->hash_crc64ecma) {
    co_return error::client_error(fmt::format("CRC64 checksum mismatch: expected {}, got {}",
                                              cell->load(), output->hash_crc64ecma));
  }
  // A version id in the header replaces the one parsed from the body; without the header the
  // parsed one stays.
  if (auto version = output->response_info.header("x-drell-version-id")) {
    output->version_id = std::string(*version);
  }
  co_return std::move(*output);
}

Future<types::DeleteFileOutput> delete_file(const Client& client, types::DeleteFileInput input) {
  client::RequestSpec request;
  request.method = "DELETE";
  request.path = client::file_path(input.instance_id, input.space_id, input.file_path);
  // A repeat of a delete that took effect meets 404: sent once, on a
  // connection of its own (libcurl resends only over a reused one).
  request.idempotent = false;
  // A value that cannot be set as a header ends the call before anything is sent. Dropping it
  // instead would turn a conditional delete into an unconditional one.
  if (input.if_match) {
    if (auto set =
            client::set_checked_header(request.headers, "if-match", *input.if_match, "if-match");
        !set) {
      co_return std::unexpected(std::move(set.error()));
    }
  }
  auto info = co_await client::do_request_no_content(client, std::move(request));
  if (!info) co_return std::unexpected(std::move(info.error()));
  types::DeleteFileOutput output;
  // A missing version header gives an empty string, and a missing marker header compares unequal
  // to "true" and so gives false.
  output.version_id = std::string(info->header("x-drell-version-id").value_or(""));
  output.delete_marker = info->header("x-drell-delete-marker") == "true";
  // Moved last, because both headers above are read from it.
  output.response_info = std::move(*info);
  co_return output;
}

Future<types::DeleteFolderOutput> delete_folder(const Client& client,
                                                types::DeleteFolderInput input) {
  // As a file's delete, sent once: a repeat of one that took effect meets 404.
  client::RequestSpec request = client::json_request(
      "DELETE", client::folder_path(input.instance_id, input.space_id, input.folder_path),
      std::nullopt, std::nullopt, /*idempotent=*/false);
  co_return co_await client::do_request_json<types::DeleteFolderOutput>(client, std::move(request));
}

// Not marked idempotent, like the deletes above: once a rename has taken effect, a repeat would
// address a path that has already changed.
Future<types::RenameFileOutput> rename_file(const Client& client, types::RenameFileInput input) {
  client::RequestSpec request = client::json_request(
      "POST", client::file_path(input.instance_id, input.space_id, input.file_path, "rename"),
      std::nullopt, input.to_json(), /*idempotent=*/false);
  co_return co_await client::do_request_json<types::RenameFileOutput>(client, std::move(request));
}

Future<types::RenameFolderOutput> rename_folder(const Client& client,
                                                types::RenameFolderInput input) {
  client::RequestSpec request = client::json_request(
      "POST", client::folder_path(input.instance_id, input.space_id, input.folder_path),
      std::nullopt, input.to_json(), /*idempotent=*/false);
  co_return co_await client::do_request_json<types::RenameFolderOutput>(client, std::move(request));
}

// The source condition is checked before the request is built, so a value that cannot be a header
// fails the call instead of copying without the condition.
Future<types::CopyFileOutput> copy_file(const Client& client, types::CopyFileInput input) {
  types::HeaderMap headers;
  if (input.copy_source_if_match) {
    if (auto set = client::set_checked_header(headers, "x-drell-copy-source-if-match",
                                              *input.copy_source_if_match, "copy-source-if-match");
        !set) {
      co_return std::unexpected(std::move(set.error()));
    }
  }
  client::RequestSpec request = client::json_request(
      "POST", client::file_path(input.instance_id, input.space_id, input.file_path, "copy"),
      std::nullopt, input.to_json(), /*idempotent=*/false);
  // Replaces the request's whole header map, so further headers belong in the local map before
  // this point.
  request.headers = std::move(headers);
  co_return co_await client::do_request_json<types::CopyFileOutput>(client, std::move(request));
}

// Marked as not idempotent explicitly, although the method is PUT.
Future<types::SetMetaOutput> set_meta(const Client& client, types::SetMetaInput input) {
  client::RequestSpec request = client::json_request(
      "PUT", client::file_path(input.instance_id, input.space_id, input.file_path, "meta"),
      std::nullopt, input.to_json(), /*idempotent=*/false);
  co_return co_await client::do_request_json<types::SetMetaOutput>(client, std::move(request));
}

}  // namespace drell_sdk::file

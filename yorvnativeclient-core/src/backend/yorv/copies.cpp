// The public backend's operations that move no object data through the
// client: server-side copy, deletes, renames, metadata and tags. All run on
// the write client.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "backend/yorv/fields.h"
#include "yorv_sdk/object/copy_ops.h"
#include "yorv_sdk/object/delete_multi_ops.h"
#include "yorv_sdk/object/status_ops.h"
#include "yorv_sdk/object/tagging_ops.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/backend/yorv/ostrel_yorv_client.h"

namespace yorvnativeclient_core::uni_client_yorv {
namespace {

using fields::response_info;

// How many failed keys a batch delete's error names.
constexpr std::size_t kNamedFailedKeys = 5;

// An absent text equals none of the names, so it gives nullopt just as a misspelt one does:
// "REPLACE" maps to Replace, while "replace" maps to nothing.
std::optional<yorv_sdk::MetadataDirectiveType> metadata_directive(
    const std::optional<std::string>& text) {
  // Exact names only: any other spelling sends no directive.
  if (text == "COPY") return yorv_sdk::MetadataDirectiveType::Copy;
  if (text == "REPLACE") return yorv_sdk::MetadataDirectiveType::Replace;
  if (text == "REPLACE_NEW") return yorv_sdk::MetadataDirectiveType::ReplaceNew;
  return std::nullopt;
}

// A batch delete that left keys behind is a failure: a folder delete built
// on it must not report success while objects remain. The service gave that
// answer, so the error is the service's: it keeps the answer's status,
// request ids and headers, and the first failed key with its code.
yorv_sdk::YorvError failed_keys_error(const std::vector<yorv_sdk::DeleteError>& failed,
                                      std::size_t requested, yorv_sdk::RequestInfo answer) {
  std::string named;
  // Caps the names, so that a large batch cannot make the message grow without limit. With 7
  // failures out of 10 keys, the text says "7 of 10 keys", names the first five with their codes
  // and ends with " and 2 more".
  const std::size_t shown = std::min(failed.size(), kNamedFailedKeys);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) named += ", ";
    named += fmt::format("{} ({})", failed[i].key, failed[i].code);
  }
  if (failed.size() > shown) named += fmt::format(" and {} more", failed.size() - shown);
  yorv_sdk::YorvServerError error;
  error.message = fmt::format("delete_multi_objects failed for {} of {} keys: {}", failed.size(),
                              requested, named);
  // Reading front() needs at least one failed key. delete_multi_objects keeps to this by calling
  // only when the list is not empty.
  error.code = failed.front().code;
  error.key = failed.front().key;
  error.status_code = answer.status_code;
  // The answer was taken by value, so its ids and headers can be moved into the error without a
  // copy.
  error.request_id = std::move(answer.request_id);
  error.id2 = std::move(answer.id2);
  error.header = std::move(answer.header);
  return yorv_sdk::YorvError(std::move(error));
}

}  // namespace

Future<WithResponse<CopyResult>> OstrelYorvClient::copy_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::string> src_if_match, std::optional<std::string> meta_directive,
    WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
    std::optional<SSEType> src_sse) const {
  // The destination pair comes before the source pair. All four are strings, so the compiler would
  // not notice a swap.
  yorv_sdk::CopyObjectInput input(std::move(bucket), std::move(key), std::move(src_bucket),
                                  std::move(src_key));
  // The directive comes from meta_directive alone, never from the metadata.
  input.metadata_directive = metadata_directive(meta_directive);
  // Runs before apply_meta_parameters, which fills the content type only if it is still empty.
  // With settings of "text/plain" and metadata of "text/html", "text/plain" is sent. The helper
  // does not cover forbid_overwrite, hence the separate line below.
  fields::apply_write_fields(input, write_parameters);
  input.forbid_overwrite = write_parameters.forbid_overwrite;
  if (src_if_match) input.copy_source_if_match = std::move(*src_if_match);
  // This is the encryption of the new object; the source's key is handled apart from it, so the
  // two objects may use different keys.
  fields::apply_encryption(input, write_parameters.sse);
  // Only a customer key has to be presented to read the source. For no setting or another kind the
  // pointer is null and the copy_source fields stay unset. The pointer refers into src_sse, which
  // lives as long as the coroutine.
  if (const SSEType::CustomerKey* source_key = fields::customer_key(src_sse)) {
    input.copy_source_ssec_algorithm = std::string(kSseAes256);
    input.copy_source_ssec_key = source_key->key;
    input.copy_source_ssec_key_md5 = source_key->key_md5;
  }
  fields::apply_meta_parameters(input, meta_parameters);
  auto output = co_await yorv_sdk::copy_object(*write_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // Of the object's own data only the etag is carried over; everything else in CopyResult keeps
  // its initial value.
  CopyResult result;
  result.etag = std::move(output->etag);
  co_return WithResponse<CopyResult>(std::move(result), response_info(output->request_info));
}

Future<ResponseInfo> OstrelYorvClient::delete_object(std::string bucket, std::string key,
                                                     std::optional<std::string> version_id,
                                                     std::optional<std::string> if_match,
                                                     bool recursive) const {
  yorv_sdk::DeleteObjectInput input(std::move(bucket), std::move(key));
  // The version and the if-match condition are set only when given, so a plain delete carries
  // neither.
  if (version_id) input.version_id = std::move(*version_id);
  if (if_match) input.if_match = std::move(*if_match);
  input.recursive = recursive;
  auto output = co_await yorv_sdk::delete_object(*write_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return response_info(output->request_info);
}

Future<ResponseInfo> OstrelYorvClient::delete_multi_objects(std::string bucket,
                                                            std::vector<std::string> keys) const {
  yorv_sdk::DeleteMultiObjectsInput input;
  input.bucket = std::move(bucket);
  input.objects.reserve(keys.size());
  // The key strings are moved out one by one, so keys holds spent strings after the loop. An empty
  // list is not caught here: the request is still made, with no objects.
  for (std::string& key : keys) {
    input.objects.push_back(yorv_sdk::ObjectTobeDeleted{std::move(key), std::string()});
  }
  auto output = co_await yorv_sdk::delete_multi_objects(*write_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  // A request can succeed and still report keys it did not delete. The check above covers a failed
  // request, this one failures of single keys.
  if (!output->error.empty()) {
    // The requested total is read from input.objects, which the request left in place. Only the
    // request information is moved out of the output; the failed keys are read by reference.
    co_return std::unexpected(
        failed_keys_error(output->error, input.objects.size(), std::move(output->request_info)));
  }
  co_return response_info(output->request_info);
}

Future<ResponseInfo> OstrelYorvClient::rename_object(std::string bucket, std::string key,
                                                     std::string new_key, bool recursive_mkdir,
                                                     bool forbid_overwrite) const {
  yorv_sdk::RenameObjectInput input(std::move(bucket), std::move(key), std::move(new_key));
  // Two flags of the same type sit side by side here and in the parameter list, so a swapped pair
  // would compile unnoticed.
  input.recursive_mkdir = recursive_mkdir;
  input.forbid_overwrite = forbid_overwrite;
  auto output = co_await yorv_sdk::rename_object(*write_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return response_info(output->request_info);
}

// A folder rename is the same request as an object rename. The key and new key go through
// unchanged, with no trailing slash added or checked, so their form is up to the caller.
Future<ResponseInfo> OstrelYorvClient::rename_folder(std::string bucket, std::string key,
                                                     std::string new_key, bool recursive_mkdir,
                                                     bool forbid_overwrite) const {
  co_return co_await rename_object(std::move(bucket), std::move(key), std::move(new_key),
                                   recursive_mkdir, forbid_overwrite);
}

Future<ResponseInfo> OstrelYorvClient::set_object_meta(std::string bucket, std::string key,
                                                       std::optional<std::string> version_id,
                                                       MetaParameters meta_parameters) const {
  yorv_sdk::SetObjectMetaInput input(std::move(bucket), std::move(key));
  if (version_id) input.version_id = std::move(*version_id);
  // Each field is assigned without a test for empty, so an empty one replaces the input's initial
  // value. This differs from apply_meta_parameters, where the content type is only a fallback.
  input.cache_control = std::move(meta_parameters.cache_control);
  input.content_disposition = std::move(meta_parameters.content_disposition);
  input.content_encoding = std::move(meta_parameters.content_encoding);
  input.content_language = std::move(meta_parameters.content_language);
  input.content_type = std::move(meta_parameters.content_type);
  // User metadata is held unordered on this side, while the SDK input wants an ordered map.
  input.meta = fields::ordered(std::move(meta_parameters.user_meta));
  input.expires = meta_parameters.expires;
  // Here the directive inside the metadata does count, unlike in copy_object, which takes its
  // directive from a separate argument.
  input.metadata_directive = meta_parameters.metadata_directive;
  auto output = co_await yorv_sdk::set_object_meta(*write_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return response_info(output->request_info);
}

Future<ResponseInfo> OstrelYorvClient::put_object_tags(std::string bucket, std::string key,
                                                       StringMap tags) const {
  yorv_sdk::PutObjectTaggingInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  input.tag_set.tags.reserve(tags.size());
  for (auto& [tag_key, tag_value] : tags) {
    // Keys inside a map are const, so the key is copied and only the value can be moved. An empty
    // map yields an empty tag set, which is still sent.
    input.tag_set.tags.push_back(yorv_sdk::Tag{tag_key, std::move(tag_value)});
  }
  auto output = co_await yorv_sdk::put_object_tagging(*write_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return response_info(output->request_info);
}

// The request names the object and no single tags, so this method offers no way to remove just one
// of them.
Future<ResponseInfo> OstrelYorvClient::delete_object_tags(std::string bucket,
                                                          std::string key) const {
  yorv_sdk::DeleteObjectTaggingInput input;
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  auto output = co_await yorv_sdk::delete_object_tagging(*write_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return response_info(output->request_info);
}

}  // namespace yorvnativeclient_core::uni_client_yorv

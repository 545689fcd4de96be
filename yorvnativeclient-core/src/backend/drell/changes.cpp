// The Drell backend's deletes, renames, copies and metadata updates. All
// run on the write client (a delete looks at its file on the read one).
#include <string>
#include <utility>

#include <fmt/format.h>

#include "backend/drell/fields.h"
#include "drell_sdk/file/file_ops.h"
#include "yorvnativeclient_core/backend/drell/ostrel_drell_client.h"

namespace yorvnativeclient_core::uni_client_drell {
namespace {

// A failure that may have come after the service did the work: the answer
// lost in transport, or a server error other than 503 (nothing was done)
// and 501 (such a request is never carried out).
bool may_have_followed_the_work(const drell_sdk::error::Error& error) {
  // The server's answer is looked at first, and a missing status counts as 0, which gives false.
  // So 500 and 502 give true, while 404, 501 and 503 give false.
  if (const drell_sdk::error::DrellError* answer = error.server()) {
    const int status = answer->status.value_or(0);
    return status >= 500 && status != 503 && status != 501;
  }
  // With no server answer, only a transport failure after the connecting stage gives true: if no
  // connection was made, the request cannot have reached the service. An error that is neither a
  // server answer nor a transport failure gives false.
  const drell_sdk::error::Error::Http* transport = error.http();
  return transport != nullptr && !transport->connect;
}

}  // namespace

// Sends one delete and, only when its failure leaves the outcome open, one lookup that settles it.
// A file that is found returns the original failure, a 404 returns success, and a lookup that
// fails in some other way returns an error saying that the outcome is unknown.
Future<ResponseInfo> OstrelDrellClient::delete_object(std::string bucket, std::string key,
                                                      std::optional<std::string> version_id,
                                                      std::optional<std::string> if_match,
                                                      bool recursive) const {
  if (version_id) co_return fields::refused("delete_object", {"version_id"});
  // Kept because the split below consumes bucket, while the message for an unknown outcome still
  // has to name it.
  const std::string name = bucket;
  auto split = split_instance_space(std::move(bucket));
  if (!split) co_return std::unexpected(std::move(split.error()));
  std::optional<drell_sdk::error::Error> failure;
  if (recursive) {
    // The ids and the key are copied here, not moved, because the lookup after a failed delete
    // needs them again.
    drell_sdk::types::DeleteFolderInput input{split->first, split->second, key};
    auto output = co_await drell_sdk::file::delete_folder(write_client_, std::move(input));
    if (output) co_return fields::response_info(std::move(output->response_info));
    failure = std::move(output.error());
  } else {
    drell_sdk::types::DeleteFileInput input{split->first, split->second, key,
                                            std::move(if_match)};
    auto output = co_await drell_sdk::file::delete_file(write_client_, std::move(input));
    if (output) co_return fields::response_info(std::move(output->response_info));
    failure = std::move(output.error());
  }
  // A failure that cannot have followed the work, such as a 403, is final and goes back translated
  // without a lookup.
  if (!may_have_followed_the_work(*failure)) co_return fields::translated(std::move(*failure));
  // Sent once (a repeat of a delete that took effect meets 404): when its
  // answer may have been lost after the work, the file or folder tells.
  drell_sdk::types::HeadFileInput look{std::move(split->first), std::move(split->second), key};
  auto found = co_await drell_sdk::file::head_file(read_client_, std::move(look));
  // Still there: nothing was deleted, and the failure stands.
  if (found) co_return fields::translated(std::move(*failure));
  // Null when the lookup itself got no server answer, for example when its connection failed. That
  // tells nothing about the file, so it must not be taken for a 404.
  const drell_sdk::error::DrellError* answer = found.error().server();
  // The file is gone, so the delete counts as done. The information is empty because there is no
  // successful answer to take it from.
  if (answer != nullptr && answer->status == 404) co_return ResponseInfo{};
  // Neither success nor the plain failure would be true here, so the message carries both errors:
  // first the one from the lookup, then the one from the delete.
  co_return std::unexpected(common::new_yorv_error(fmt::format(
      "delete object {} in bucket {}: outcome unknown, the file could not be looked up ({}); "
      "the answer was lost: {}",
      key, name, found.error().display(), failure->display())));
}

// Deletes the keys one after another through delete_object, without version or condition, and
// stops at the first failure. Keys before the failing one stay deleted and later ones are not
// tried: if the second of three fails, the first is gone and the third untouched.
Future<ResponseInfo> OstrelDrellClient::delete_multi_objects(std::string bucket,
                                                             std::vector<std::string> keys) const {
  std::optional<ResponseInfo> first;
  for (std::string& key : keys) {
    std::optional<std::string> no_version;
    std::optional<std::string> no_condition;
    // The bucket is copied on each round because the next key needs it, while each key is used
    // once and can be moved.
    auto deleted = co_await delete_object(bucket, std::move(key), std::move(no_version),
                                          std::move(no_condition), false);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
    if (!first) first = std::move(*deleted);
  }
  // Only the first delete's information is returned, standing for the whole batch. An empty list
  // of keys sends nothing and succeeds with empty information.
  co_return first.value_or(ResponseInfo{});
}

// A request to create missing parent folders is refused before anything is sent, so it is not
// silently dropped. The failure of a rename is translated as it comes, with no lookup like the one
// in delete_object.
Future<ResponseInfo> OstrelDrellClient::rename_object(std::string bucket, std::string key,
                                                      std::string new_key, bool recursive_mkdir,
                                                      bool forbid_overwrite) const {
  if (recursive_mkdir) co_return fields::refused("rename_object", {"recursive_mkdir"});
  auto split = split_instance_space(std::move(bucket));
  if (!split) co_return std::unexpected(std::move(split.error()));
  drell_sdk::types::RenameFileInput input{std::move(split->first), std::move(split->second),
                                          std::move(key), std::move(new_key), forbid_overwrite};
  auto output = co_await drell_sdk::file::rename_file(write_client_, std::move(input));
  if (!output) co_return fields::translated(std::move(output.error()));
  co_return fields::response_info(std::move(output->response_info));
}

// Follows the same steps as rename_object but calls the SDK's folder operation. The caller chooses
// between the two; nothing here checks whether the key names a file or a folder.
Future<ResponseInfo> OstrelDrellClient::rename_folder(std::string bucket, std::string key,
                                                      std::string new_key, bool recursive_mkdir,
                                                      bool forbid_overwrite) const {
  if (recursive_mkdir) co_return fields::refused("rename_folder", {"recursive_mkdir"});
  auto split = split_instance_space(std::move(bucket));
  if (!split) co_return std::unexpected(std::move(split.error()));
  drell_sdk::types::RenameFolderInput input{std::move(split->first), std::move(split->second),
                                            std::move(key), std::move(new_key), forbid_overwrite};
  auto output = co_await drell_sdk::file::rename_folder(write_client_, std::move(input));
  if (!output) co_return fields::translated(std::move(output.error()));
  co_return fields::response_info(std::move(output->response_info));
}

// Copies within one instance, possibly between two of its spaces. The options that cannot be
// honoured are refused first, then both namespaces are split and compared, so a bad call fails
// before any request.
Future<WithResponse<CopyResult>> OstrelDrellClient::copy_object(
    std::string bucket, std::string key, std::string src_bucket, std::string src_key,
    std::optional<std::string> src_if_match, std::optional<std::string> meta_directive,
    WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
    std::optional<SSEType> src_sse) const {
  // "STANDARD" passes this check but is not forwarded, since the copy input below is given no
  // storage class.
  if (fields::storage_class_refused(write_parameters.storage_class)) {
    co_return fields::refused("copy_object", {"storage_class"});
  }
  // An absent directive and "COPY" are both accepted, and neither is sent on.
  if (meta_directive && *meta_directive != "COPY") {
    co_return fields::refused("copy_object", {"meta_directive"});
  }
  // One refusal covers the group: it lists all five names even when only one of them was set.
  if (write_parameters.content_type || write_parameters.forbid_overwrite ||
      write_parameters.if_match || write_parameters.sse || src_sse) {
    co_return fields::refused("copy_object",
                              {"content_type", "forbid_overwrite", "if_match", "sse", "src_sse"});
  }
  if (meta_parameters) co_return fields::refused("copy_object", {"meta_parameters"});
  auto target = split_instance_space(std::move(bucket));
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto source = split_instance_space(std::move(src_bucket));
  if (!source) co_return std::unexpected(std::move(source.error()));
  // The request has room for a single instance id, so source and target must share it. Copying
  // from "a#x" to "a#y" passes, while "a#x" to "b#y" is rejected.
  if (source->first != target->first) {
    co_return std::unexpected(
        common::new_yorv_error("copy_object::src_instance_id must be same as instance_id"));
  }
  drell_sdk::types::CopyFileInput input;
  // In this input space_id and file_path describe the source and the copy_to fields the
  // destination, the reverse of this method's argument order. Either side's instance id would do,
  // as they were just found equal.
  input.instance_id = std::move(target->first);
  input.space_id = std::move(source->second);
  input.file_path = std::move(src_key);
  input.copy_to_space_id = std::move(target->second);
  input.copy_to_path = std::move(key);
  input.copy_source_if_match = std::move(src_if_match);
  input.auto_rename = false;
  auto output = co_await drell_sdk::file::copy_file(write_client_, std::move(input));
  if (!output) co_return fields::translated(std::move(output.error()));
  // The service names no entity tag for a copy.
  co_return WithResponse<CopyResult>(CopyResult{},
                                     fields::response_info(std::move(output->response_info)));
}

// Only the content type and the user metadata are carried to the service; the other settings
// checked below make the call fail, so none of them is lost unnoticed.
Future<ResponseInfo> OstrelDrellClient::set_object_meta(std::string bucket, std::string key,
                                                        std::optional<std::string> version_id,
                                                        MetaParameters meta_parameters) const {
  if (version_id) co_return fields::refused("set_object_meta", {"version_id"});
  // The text fields count as set when they are not empty, the optional ones when they hold a
  // value.
  if (!meta_parameters.cache_control.empty() || !meta_parameters.content_disposition.empty() ||
      !meta_parameters.content_encoding.empty() || !meta_parameters.content_language.empty() ||
      meta_parameters.expires || meta_parameters.metadata_directive) {
    co_return fields::refused("set_object_meta",
                              {"cache_control", "content_disposition", "content_encoding",
                               "content_language", "expires", "metadata_directive"});
  }
  auto split = split_instance_space(std::move(bucket));
  if (!split) co_return std::unexpected(std::move(split.error()));
  drell_sdk::types::SetMetaInput input;
  input.instance_id = std::move(split->first);
  input.space_id = std::move(split->second);
  input.file_path = std::move(key);
  input.content_type = std::move(meta_parameters.content_type);
  input.meta = std::move(meta_parameters.user_meta);
  auto output = co_await drell_sdk::file::set_meta(write_client_, std::move(input));
  if (!output) co_return fields::translated(std::move(output.error()));
  co_return fields::response_info(std::move(output->response_info));
}

}  // namespace yorvnativeclient_core::uni_client_drell

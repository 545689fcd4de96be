// The Drell backend's listings: one page of a space's files and folders,
// the spaces of an instance, a space's quota. All run on the read client.
#include <utility>

#include "backend/drell/fields.h"
#include "drell_sdk/file/file_ops.h"
#include "yorvnativeclient_core/backend/drell/ostrel_drell_client.h"

namespace yorvnativeclient_core::uni_client_drell {

// Fetches one page and returns files as objects and folders as common prefixes, each in the order
// the service gave. Going on to further pages is left to the caller, through the token and the
// truncation flag.
Future<WithResponse<ObjectList>> OstrelDrellClient::list_objects(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    std::string continuation_token, std::string start_after) const {
  // The input built below gets no such starting point, so a value is refused and not ignored; an
  // empty one means it was not asked for.
  if (!start_after.empty()) co_return fields::refused("list_objects", {"start_after"});
  // Split from a copy, because every object on the page is labelled with the full bucket name
  // later.
  auto split = split_instance_space(bucket);
  if (!split) co_return std::unexpected(std::move(split.error()));
  drell_sdk::types::ListFilesInput input;
  input.instance_id = std::move(split->first);
  input.space_id = std::move(split->second);
  input.prefix = std::move(prefix);
  input.delimiter = std::move(delimiter);
  input.marker = std::move(continuation_token);
  // Sent whatever its value, zero and negative included, unlike the limit in list_namespaces.
  // Values within 32 bits, such as 1000, pass unchanged.
  input.limit = fields::low32(max_keys);
  auto output = co_await drell_sdk::file::list_files(read_client_, std::move(input));
  if (!output) co_return fields::translated(std::move(output.error()));
  ObjectList page;
  page.objects.reserve(output->files.size());
  for (drell_sdk::types::FileInfo& file : output->files) {
    // The strings are moved out of the SDK's page, which is not read again, while bucket is copied
    // for each object. A time out of range leaves that object without one and does not fail the
    // page.
    YorvObject object = YorvObject::make(
        bucket, std::move(file.file_path), file.size, std::move(file.etag), file.hash_crc64ecma,
        fields::time_of_ms(file.updated_at), std::move(file.file_type),
        common::trans_storage_class(std::move(file.storage_class)));
    object.meta_parameters.user_meta = std::move(file.meta);
    page.objects.push_back(std::move(object));
  }
  page.common_prefixes.reserve(output->folders.size());
  for (drell_sdk::types::FolderInfo& folder : output->folders) {
    page.common_prefixes.push_back(
        YorvCommonPrefix{std::move(folder.folder), fields::time_of_ms(folder.updated_at)});
  }
  // The service's marker serves as the continuation token: passed back to this method, it becomes
  // the marker of the next request.
  page.next_continuation_token = std::move(output->next_marker);
  page.is_truncated = output->is_truncated;
  co_return WithResponse<ObjectList>(std::move(page),
                                     fields::response_info(std::move(output->response_info)));
}

// Takes a bare instance id, so there is no namespace to split and an empty id is not caught here.
Future<WithResponse<NamespaceList>> OstrelDrellClient::list_namespaces(std::string instance_id,
                                                                       std::int64_t limit,
                                                                       std::string marker,
                                                                       std::string owner_type,
                                                                       std::string owner_id) const {
  drell_sdk::types::ListSpacesInput input;
  input.instance_id = std::move(instance_id);
  // A limit of zero or less and empty strings mean "not given": the field is then left as the
  // input's default, so that no empty filter is set.
  if (limit > 0) input.limit = fields::low32(limit);
  if (!marker.empty()) input.marker = std::move(marker);
  if (!owner_type.empty()) input.owner_type = std::move(owner_type);
  if (!owner_id.empty()) input.owner_id = std::move(owner_id);
  auto output = co_await drell_sdk::file::list_spaces(read_client_, std::move(input));
  if (!output) co_return fields::translated(std::move(output.error()));
  NamespaceList page;
  page.namespaces.reserve(output->spaces.size());
  for (drell_sdk::types::SpaceInfo& space : output->spaces) {
    NamespaceInfo info;
    info.instance_id = std::move(space.instance_id);
    info.space_id = std::move(space.space_id);
    info.name = std::move(space.name);
    info.owner_type = std::move(space.owner_type);
    info.owner_id = std::move(space.owner_id);
    info.meta = std::move(space.meta);
    page.namespaces.push_back(std::move(info));
  }
  page.next_marker = std::move(output->next_marker);
  page.is_truncated = output->is_truncated;
  co_return WithResponse<NamespaceList>(std::move(page),
                                        fields::response_info(std::move(output->response_info)));
}

// Reads the limits and the usage of one space with a single request. The service may leave out
// either, and the two are carried over independently.
Future<WithResponse<BucketQuota>> OstrelDrellClient::get_bucket_quota(std::string bucket) const {
  auto split = split_instance_space(std::move(bucket));
  if (!split) co_return std::unexpected(std::move(split.error()));
  auto output = co_await drell_sdk::file::get_space(read_client_, std::move(split->first),
                                                    std::move(split->second));
  if (!output) co_return fields::translated(std::move(output.error()));
  BucketQuota quota;
  // Without a quota in the answer the result's quota stays unset, so callers can tell "no quota
  // reported" from a quota that has a value.
  if (output->space.quota) {
    quota.quota.emplace(std::move(output->space.quota->quota),
                        std::move(output->space.quota->storage_size_quota));
  }
  // Usage is filled in even when the space reports no quota.
  if (output->space.usage)
    quota.storage_size_used = std::move(output->space.usage->storage_size_used);
  co_return WithResponse<BucketQuota>(std::move(quota),
                                      fields::response_info(std::move(output->response_info)));
}

}  // namespace yorvnativeclient_core::uni_client_drell

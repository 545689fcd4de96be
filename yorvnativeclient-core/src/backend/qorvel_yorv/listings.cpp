// The in-house backend's listings of objects and of versions, one page per
// call, on the reads set.
#include <utility>

#include "backend/qorvel_yorv/fields.h"
#include "qorvel_yorv_sdk/object/ops.h"
#include "qorvel_yorv_sdk/request/fields.h"
#include "yorvnativeclient_core/backend/qorvel_yorv/qorvel_yorv_client.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv {
namespace {

// A listed time is an HTTP date; an unreadable one fails the whole page.
yorv_sdk::Result<OptionalTime> listed_time(const std::optional<std::string>& text) {
  // An entry without a time is no failure: it yields an empty time, while text that is present
  // must parse or the error goes up to the caller.
  if (!text) return OptionalTime();
  auto parsed = qorvel_yorv_sdk::parse_date_time_rfc2822(*text);
  // Only the parser's message is kept, wrapped as this library's own error so that it looks the
  // same as the other failures of a listing.
  if (!parsed) return std::unexpected(common::new_yorv_error(parsed.error().message()));
  return *parsed;
}

// An absent class goes to the translation as an empty string, so the mapping of "nothing said" is
// decided in one place, for objects and versions alike.
std::optional<yorv_sdk::StorageClassType> storage_class(const std::optional<std::string>& text) {
  return common::trans_storage_class(text.value_or(std::string()));
}

// Takes the list by value so that the strings can be moved out one by one. The second field of
// each prefix is left unset, because a listing answers only the prefix text.
std::vector<YorvCommonPrefix> prefixes(std::vector<std::string> listed) {
  std::vector<YorvCommonPrefix> out;
  out.reserve(listed.size());
  for (std::string& prefix : listed) out.push_back({std::move(prefix), std::nullopt});
  return out;
}

}  // namespace

// Fetches one page: finds the bucket's client, sends the query, then turns each entry into the
// library's own object. To go on, the caller passes next_continuation_token back as
// continuation_token while is_truncated is true.
Future<WithResponse<ObjectList>> QorvelYorvClient::list_objects(std::string bucket,
                                                                std::string prefix,
                                                                std::int64_t max_keys,
                                                                std::string delimiter,
                                                                std::string continuation_token,
                                                                std::string start_after) const {
  // The bucket is copied here, not moved, because every object made below carries its name.
  auto client = co_await reads_.get_client(bucket);
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::ListObjectsType2Input input;
  input.prefix = std::move(prefix);
  input.delimiter = std::move(delimiter);
  input.continuation_token = std::move(continuation_token);
  input.start_after = std::move(start_after);
  input.max_keys = max_keys;
  input.single_request = true;
  // Asks for the user metadata with the listing; it is what fills user_meta of each object below.
  input.fetch_meta = true;
  auto output = co_await qorvel_yorv_sdk::list_objects_type2(**client, input);
  if (!output) co_return std::unexpected(fields::error_of(std::move(output.error())));
  ObjectList list;
  list.objects.reserve(output->objects.size());
  // The loop takes entries by non-const reference so their strings can be moved out. The output
  // must not be read for those fields again afterwards.
  for (qorvel_yorv_sdk::ListedObject& entry : output->objects) {
    // Read before anything is moved from the entry. If the third of five entries has a bad date,
    // the two objects already converted are dropped and the caller gets only the error.
    auto time = listed_time(entry.last_modified);
    if (!time) co_return std::unexpected(std::move(time.error()));
    YorvObject object = YorvObject::make(bucket, std::move(entry.key), entry.size,
                                         std::move(entry.etag), entry.hash_crc64ecma(), *time,
                                         std::string(), storage_class(entry.storage_class));
    // Set after the object is made, since make takes no user metadata.
    object.meta_parameters.user_meta = std::move(entry.user_meta);
    list.objects.push_back(std::move(object));
  }
  // The prefixes are optional in this answer, unlike in the versions answer; a missing list
  // becomes an empty one.
  list.common_prefixes = prefixes(std::move(output->common_prefix).value_or(std::vector<std::string>()));
  list.next_continuation_token = std::move(output->next_continuation_token);
  list.is_truncated = output->is_truncated;
  // The response information is taken last, which is fine because the moves above touch other
  // fields and never request_info.
  co_return WithResponse<ObjectList>(std::move(list), fields::response_info(output->request_info));
}

// Works like list_objects, but the position in the listing is a pair, a key and a version id, and
// the answer holds two kinds of entry. Versions and delete markers go into separate lists, so the
// result does not tell how the two interleave.
Future<WithResponse<VersionList>> QorvelYorvClient::list_versions(std::string bucket,
                                                                  std::string prefix,
                                                                  std::int64_t max_keys,
                                                                  std::string delimiter,
                                                                  std::string key_marker,
                                                                  std::string version_id_marker) const {
  auto client = co_await reads_.get_client(bucket);
  if (!client) co_return std::unexpected(std::move(client.error()));
  qorvel_yorv_sdk::ListObjectVersionsInput input;
  input.prefix = std::move(prefix);
  input.delimiter = std::move(delimiter);
  input.key_marker = std::move(key_marker);
  input.version_id_marker = std::move(version_id_marker);
  input.max_keys = max_keys;
  input.fetch_meta = true;
  auto output = co_await qorvel_yorv_sdk::list_object_versions(**client, input);
  if (!output) co_return std::unexpected(fields::error_of(std::move(output.error())));
  VersionList list;
  // As with objects, a single unreadable time ends the call, and versions converted so far are not
  // returned.
  for (qorvel_yorv_sdk::ListedObjectVersion& entry : output->objects) {
    auto time = listed_time(entry.last_modified);
    if (!time) co_return std::unexpected(std::move(time.error()));
    YorvVersion version;
    version.bucket = bucket;
    version.key = std::move(entry.key);
    version.version_id = std::move(entry.version_id);
    version.etag = std::move(entry.etag);
    version.size = entry.size;
    version.crc64 = entry.hash_crc64ecma();
    version.last_modified = *time;
    version.storage_class = storage_class(entry.storage_class);
    version.is_latest = entry.is_latest;
    version.meta_parameters.user_meta = std::move(entry.user_meta);
    list.versions.push_back(std::move(version));
  }
  // A delete marker has no content, so no size, etag or checksum is filled in: it is only the
  // bucket, key, version id, time and whether it is the latest. An unreadable time here fails the
  // page too, even though all versions were already converted.
  for (qorvel_yorv_sdk::ListedDeleteMarker& entry : output->delete_markers) {
    auto time = listed_time(entry.last_modified);
    if (!time) co_return std::unexpected(std::move(time.error()));
    // The values are matched to the marker's fields by position, so a change to the order of that
    // struct's fields must be repeated here.
    list.delete_markers.push_back(
        {bucket, std::move(entry.key), std::move(entry.version_id), *time, entry.is_latest});
  }
  list.common_prefixes = prefixes(std::move(output->common_prefix));
  // The markers the service names for the next page.
  list.next_key_marker = std::move(output->next_key_marker);
  // Belongs with next_key_marker: the caller hands both back, as key_marker and version_id_marker,
  // since a page can end between two versions of the same key.
  list.next_version_id_marker = std::move(output->next_version_id_marker);
  list.is_truncated = output->is_truncated;
  co_return WithResponse<VersionList>(std::move(list), fields::response_info(output->request_info));
}

}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv

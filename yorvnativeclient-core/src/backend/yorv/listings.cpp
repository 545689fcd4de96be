// The public backend's listings: one page of objects or of versions per
// call, on the read client. Paging is the caller's.
#include <utility>

#include "backend/yorv/fields.h"
#include "yorv_sdk/object/list_ops.h"
#include "yorv_sdk/object/versions_ops.h"
#include "yorvnativeclient_core/backend/yorv/ostrel_yorv_client.h"

namespace yorvnativeclient_core::uni_client_yorv {
namespace {

using fields::response_info;

// Moves the prefix texts out of the SDK's entries, which is why it takes them by non-const
// reference. The caller must not read those prefixes again.
std::vector<YorvCommonPrefix> common_prefixes(std::vector<yorv_sdk::ListedCommonPrefix>& listed) {
  std::vector<YorvCommonPrefix> prefixes;
  prefixes.reserve(listed.size());
  for (yorv_sdk::ListedCommonPrefix& entry : listed) {
    prefixes.push_back(YorvCommonPrefix{std::move(entry.prefix), entry.last_modified_time});
  }
  return prefixes;
}

// A listing entry carries only the user metadata of the object's metadata.
MetaParameters listed_meta(yorv_sdk::HeaderMap& meta) {
  MetaParameters parameters;
  parameters.user_meta = std::move(meta);
  return parameters;
}

}  // namespace

Future<WithResponse<ObjectList>> OstrelYorvClient::list_objects(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    std::string continuation_token, std::string start_after) const {
  yorv_sdk::ListObjectsType2Input input;
  // The bucket is copied, not moved, because each listed object below is given its name too.
  input.bucket = bucket;
  input.prefix = std::move(prefix);
  input.delimiter = std::move(delimiter);
  input.continuation_token = std::move(continuation_token);
  input.start_after = std::move(start_after);
  input.max_keys = max_keys;
  // Asks for metadata along with the entries, which listed_meta then picks up for each object.
  input.fetch_meta = true;
  // Keeps the SDK to one request for each call, matching the one page this method returns. To go
  // on, the caller passes next_continuation_token back as continuation_token while is_truncated is
  // set.
  input.single_request = true;
  auto output = co_await yorv_sdk::list_objects_type2(*read_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));

  ObjectList list;
  list.objects.reserve(output->contents.size());
  for (yorv_sdk::ListedObject& entry : output->contents) {
    // The entry's strings are moved into the new object, so the output cannot be read as a listing
    // afterwards. The metadata is not an argument of make and is attached in a separate step.
    YorvObject object = YorvObject::make(
        bucket, std::move(entry.key), entry.size, std::move(entry.etag), entry.hash_crc64ecma(),
        entry.last_modified, std::move(entry.object_type), entry.storage_class);
    object.meta_parameters = listed_meta(entry.meta);
    list.objects.push_back(std::move(object));
  }
  list.common_prefixes = common_prefixes(output->common_prefixes);
  // The token and the truncation flag are passed on as the service gave them; nothing here derives
  // them from the number of entries.
  list.next_continuation_token = std::move(output->next_continuation_token);
  list.is_truncated = output->is_truncated;
  co_return WithResponse<ObjectList>(std::move(list), response_info(output->request_info));
}

// Versions and delete markers come back in two separate lists. Resuming takes a pair of markers,
// since one key can have several versions: the caller should pass back next_key_marker and
// next_version_id_marker together.
Future<WithResponse<VersionList>> OstrelYorvClient::list_versions(
    std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
    std::string key_marker, std::string version_id_marker) const {
  yorv_sdk::ListObjectVersionsInput input;
  input.bucket = bucket;
  input.prefix = std::move(prefix);
  input.delimiter = std::move(delimiter);
  input.key_marker = std::move(key_marker);
  input.version_id_marker = std::move(version_id_marker);
  input.max_keys = max_keys;
  auto output = co_await yorv_sdk::list_object_versions(*read_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));

  VersionList list;
  list.versions.reserve(output->versions.size());
  for (yorv_sdk::ListedObjectVersion& entry : output->versions) {
    // Fills the element in place. The reference stays good because it is dropped before the next
    // emplace_back, and the reserve above keeps the vector from moving its elements.
    YorvVersion& version = list.versions.emplace_back();
    version.bucket = bucket;
    version.key = std::move(entry.key);
    version.version_id = std::move(entry.version_id);
    version.etag = std::move(entry.etag);
    version.object_type = std::move(entry.object_type);
    // Only user metadata is set here, as for listed objects; content type and the other headers
    // keep their initial values and say nothing about the stored object.
    version.meta_parameters = listed_meta(entry.meta);
    version.size = entry.size;
    version.crc64 = entry.hash_crc64ecma();
    version.last_modified = entry.last_modified;
    version.storage_class = entry.storage_class;
    version.is_latest = entry.is_latest;
  }
  list.delete_markers.reserve(output->delete_markers.size());
  for (yorv_sdk::ListedDeleteMarker& entry : output->delete_markers) {
    // A delete marker has no content, so it gets no size, etag, checksum or storage class. The
    // values go in by position and must follow the field order of YorvDeleteMarker.
    list.delete_markers.push_back(YorvDeleteMarker{bucket, std::move(entry.key),
                                                   std::move(entry.version_id), entry.last_modified,
                                                   entry.is_latest});
  }
  list.common_prefixes = common_prefixes(output->common_prefixes);
  list.next_key_marker = std::move(output->next_key_marker);
  list.next_version_id_marker = std::move(output->next_version_id_marker);
  // One flag covers the whole page, versions, delete markers and common prefixes together, so a
  // short or empty versions list does not by itself mean that the listing is done.
  list.is_truncated = output->is_truncated;
  co_return WithResponse<VersionList>(std::move(list), response_info(output->request_info));
}

}  // namespace yorvnativeclient_core::uni_client_yorv

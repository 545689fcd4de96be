/*
 * Builds a YorvObject from separately known values, moving the strings in. Members without a
 * parameter here, such as `website_redirect_location` and `meta_parameters`, keep what default
 * construction gives them, so a caller that needs them sets them afterwards.
 */
#include "yorvnativeclient_core/common/model.h"

#include <utility>

namespace yorvnativeclient_core {

YorvObject YorvObject::make(std::string bucket, std::string key, std::int64_t size,
                            std::string etag, std::uint64_t crc64, OptionalTime last_modified,
                            std::string object_type,
                            std::optional<yorv_sdk::StorageClassType> storage_class) {
  YorvObject object;
  object.bucket = std::move(bucket);
  object.key = std::move(key);
  object.size = size;
  object.etag = std::move(etag);
  object.crc64 = crc64;
  object.last_modified = last_modified;
  object.object_type = std::move(object_type);
  object.storage_class = storage_class;
  return object;
}

}  // namespace yorvnativeclient_core

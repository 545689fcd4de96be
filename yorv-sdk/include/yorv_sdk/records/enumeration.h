#pragma once
// The enumerations shared by the operation records. Each value's text is
// its only external form (header value, JSON text and display are the same
// string, case-sensitive); text that matches no value gives nothing.
#include <optional>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "platform/base/error.h"

namespace yorv_sdk {

enum class StorageClassType {
  Standard,
  Ia,
  ArchiveFr,
  IntelligentTiering,
  ColdArchive,
  Archive,
  DeepColdArchive,
};

enum class TierType { Standard, Expedited, Bulk };

// The bucket's namespace: flat ("fns", the default) or hierarchical ("hns").
enum class BucketType { Fns, Hns };

enum class AzRedundancyType { SingleAz, MultiAz };

enum class ACLType {
  Private,
  PublicRead,
  PublicReadWrite,
  AuthenticatedRead,
  BucketOwnerRead,
  BucketOwnerFullControl,
  BucketOwnerEntrusted,
};

std::string_view as_text(StorageClassType value) noexcept;
std::string_view as_text(TierType value) noexcept;
std::string_view as_text(BucketType value) noexcept;
std::string_view as_text(AzRedundancyType value) noexcept;
std::string_view as_text(ACLType value) noexcept;

// The value whose text equals `text` exactly, else nothing.
std::optional<StorageClassType> storage_class_from(std::string_view text) noexcept;
std::optional<TierType> tier_from(std::string_view text) noexcept;
std::optional<BucketType> bucket_type_from(std::string_view text) noexcept;
std::optional<AzRedundancyType> az_redundancy_from(std::string_view text) noexcept;
std::optional<ACLType> acl_from(std::string_view text) noexcept;

// JSON reading: one of the value's texts exactly, anything else fails.
// (std::optional<E> fields read null as none through the generic reader.)
platform::Result<void> read_json(const boost::json::value& value, StorageClassType& out);
platform::Result<void> read_json(const boost::json::value& value, BucketType& out);

}  // namespace yorv_sdk

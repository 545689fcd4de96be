/*
 * Maps enums to text and back through one constant table per type, so both directions share a
 * single spelling. Small templates scan a table linearly; the public functions only pick which
 * table to use. Text to enum gives an empty optional on a miss, while the JSON readers report a
 * parse error that quotes the rejected text. Matching is exact, including case.
 */
#include "yorv_sdk/records/enumeration.h"

#include <array>
#include <utility>

#include <boost/json.hpp>

#include "platform/json/reader.h"

namespace yorv_sdk {

namespace {

// N must equal the number of rows: too many fail to compile, but too few leave trailing rows
// holding a zero enum value and empty text, which lookups would then match.
template <class E, std::size_t N>
using TextTable = std::array<std::pair<E, std::string_view>, N>;

constexpr TextTable<StorageClassType, 7> kStorageClasses{{
    {StorageClassType::Standard, "STANDARD"},
    {StorageClassType::Ia, "IA"},
    {StorageClassType::ArchiveFr, "ARCHIVE_FR"},
    {StorageClassType::IntelligentTiering, "INTELLIGENT_TIERING"},
    {StorageClassType::ColdArchive, "COLD_ARCHIVE"},
    {StorageClassType::Archive, "ARCHIVE"},
    {StorageClassType::DeepColdArchive, "DEEP_COLD_ARCHIVE"},
}};

// Mixed case here, unlike the storage class table: "Standard" is found in this one and "STANDARD"
// in the other.
constexpr TextTable<TierType, 3> kTiers{{
    {TierType::Standard, "Standard"},
    {TierType::Expedited, "Expedited"},
    {TierType::Bulk, "Bulk"},
}};

constexpr TextTable<BucketType, 2> kBucketTypes{{
    {BucketType::Fns, "fns"},
    {BucketType::Hns, "hns"},
}};

constexpr TextTable<AzRedundancyType, 2> kAzRedundancies{{
    {AzRedundancyType::SingleAz, "single-az"},
    {AzRedundancyType::MultiAz, "multi-az"},
}};

constexpr TextTable<ACLType, 7> kAcls{{
    {ACLType::Private, "private"},
    {ACLType::PublicRead, "public-read"},
    {ACLType::PublicReadWrite, "public-read-write"},
    {ACLType::AuthenticatedRead, "authenticated-read"},
    {ACLType::BucketOwnerRead, "bucket-owner-read"},
    {ACLType::BucketOwnerFullControl, "bucket-owner-full-control"},
    {ACLType::BucketOwnerEntrusted, "bucket-owner-entrusted"},
}};

// Returns a view of the table's literal, or an empty view when no row holds the value.
template <class E, std::size_t N>
std::string_view text_of(const TextTable<E, N>& table, E value) noexcept {
  for (const auto& [candidate, text] : table) {
    if (candidate == value) return text;
  }
  return {};
}

template <class E, std::size_t N>
std::optional<E> value_of(const TextTable<E, N>& table, std::string_view text) noexcept {
  for (const auto& [value, candidate] : table) {
    if (candidate == text) return value;
  }
  return std::nullopt;
}

// Writes out only on a match, so a failed read leaves the caller's value as it was. The expected
// text is used in both error messages.
template <class E, std::size_t N>
platform::Result<void> read_enum(const boost::json::value& value, const TextTable<E, N>& table,
                                 std::string_view expected, E& out) {
  if (!value.is_string()) return platform::json::detail::invalid_type(value, expected);
  const auto& text = value.get_string();
  if (auto parsed = value_of(table, std::string_view(text.data(), text.size()))) {
    out = *parsed;
    return {};
  }
  // Reading "gold" as a bucket type gives: unknown variant `gold`, expected `fns` or `hns`.
  return platform::make_error(platform::Errc::parse,
                              "unknown variant `" + std::string(text.data(), text.size()) +
                                  "`, expected " + std::string(expected));
}

}  // namespace

std::string_view as_text(StorageClassType value) noexcept { return text_of(kStorageClasses, value); }
std::string_view as_text(TierType value) noexcept { return text_of(kTiers, value); }
std::string_view as_text(BucketType value) noexcept { return text_of(kBucketTypes, value); }
std::string_view as_text(AzRedundancyType value) noexcept {
  return text_of(kAzRedundancies, value);
}
std::string_view as_text(ACLType value) noexcept { return text_of(kAcls, value); }

std::optional<StorageClassType> storage_class_from(std::string_view text) noexcept {
  return value_of(kStorageClasses, text);
}
std::optional<TierType> tier_from(std::string_view text) noexcept { return value_of(kTiers, text); }
std::optional<BucketType> bucket_type_from(std::string_view text) noexcept {
  return value_of(kBucketTypes, text);
}
std::optional<AzRedundancyType> az_redundancy_from(std::string_view text) noexcept {
  return value_of(kAzRedundancies, text);
}
std::optional<ACLType> acl_from(std::string_view text) noexcept { return value_of(kAcls, text); }

platform::Result<void> read_json(const boost::json::value& value, StorageClassType& out) {
  // The count in this message is plain text, so it has to be changed by hand along with the table.
  return read_enum(value, kStorageClasses, "one of the seven storage classes", out);
}

platform::Result<void> read_json(const boost::json::value& value, BucketType& out) {
  return read_enum(value, kBucketTypes, "`fns` or `hns`", out);
}

}  // namespace yorv_sdk

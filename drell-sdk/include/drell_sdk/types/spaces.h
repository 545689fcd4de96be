/*
 * Plain records for listing spaces and fetching one. ListSpacesInput turns into query pairs for
 * the request, and the read_json overloads fill the output records from the parsed answer, with
 * one overload for each nested object. Parts held in std::optional keep "not in the answer" apart
 * from "present with empty fields". Both outputs derive from ResponseRecord, so the answer's
 * information is attached after the JSON has been read.
 */
#pragma once
// The spaces of an instance and the description of one space.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "drell_sdk/types/files.h"
#include "drell_sdk/types/response_info.h"

namespace drell_sdk::types {

struct MetadataConfiguration {
  std::vector<std::string> key_words_metadata_keys;
};
struct SpaceIndex {
  bool index_enabled = false;
  std::optional<MetadataConfiguration> metadata_configuration;
};
struct SpaceQuota {
  std::string quota;  // texts, as the service sends them
  std::string storage_size_quota;
  bool quota_bypass = false;
};
struct SourceSpace {
  std::string space_id;
  std::string name;
  std::string description;
};
struct RecycleBinInfo {
  bool enabled = false;
  std::string trash_prefix;
};
struct SpaceUsageInfo {
  std::string storage_size_used;
};
// Search settings kept as the service wrote them.
struct SpaceSearchInfo {
  // Values stay as parsed JSON, so settings without a member of their own are not lost; the map
  // orders them by key, not by their place in the answer.
  std::map<std::string, boost::json::value> fields;
};

struct SpaceInfo {
  std::string instance_id;
  std::string space_id;
  std::string name;
  std::string display_name;
  std::string description;
  StringMap meta;
  std::string owner_type;
  std::string owner_id;
  std::optional<SpaceIndex> space_index;  // "SpaceIndex", also "Index"
  std::optional<SpaceQuota> quota;
  std::optional<SourceSpace> source_space;
  std::optional<RecycleBinInfo> recycle_bin;
  std::optional<SpaceUsageInfo> usage;
  std::optional<SpaceSearchInfo> search;
  // Not optional, so a time that was never filled in and a time of 0 look the same.
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct ListSpacesInput {
  std::string instance_id;
  // Optional so that an unset limit, which adds no pair, differs from a limit set to 0.
  std::optional<std::int32_t> limit;
  std::optional<std::string> marker;
  std::optional<std::string> owner_type;
  std::optional<std::string> owner_id;

  // "limit", "marker", "ownerType", "ownerId", each only when set.
  QueryPairs to_query_pairs() const;
};

// Does not hide validate_response, so the inherited check passes and whatever must hold has to be
// enforced while reading.
struct ListSpacesOutput : ResponseRecord {
  std::vector<SpaceInfo> spaces;
  std::string next_marker;
  bool is_truncated = false;
};

struct GetSpaceOutput : ResponseRecord {
  SpaceInfo space;  // required
};

platform::Result<void> read_json(const boost::json::value& value, MetadataConfiguration& out);
platform::Result<void> read_json(const boost::json::value& value, SpaceIndex& out);
platform::Result<void> read_json(const boost::json::value& value, SpaceQuota& out);
platform::Result<void> read_json(const boost::json::value& value, SourceSpace& out);
platform::Result<void> read_json(const boost::json::value& value, RecycleBinInfo& out);
platform::Result<void> read_json(const boost::json::value& value, SpaceUsageInfo& out);
platform::Result<void> read_json(const boost::json::value& value, SpaceSearchInfo& out);
platform::Result<void> read_json(const boost::json::value& value, SpaceInfo& out);
platform::Result<void> read_json(const boost::json::value& value, ListSpacesOutput& out);
platform::Result<void> read_json(const boost::json::value& value, GetSpaceOutput& out);

}  // namespace drell_sdk::types

/*
 * Turns a space listing request into query pairs and reads the replies that describe spaces.
 * SpaceInfo is the centre: its reader binds plain members and nested records such as the index,
 * quota, source and recycle bin, which have overloads of their own here. The listing and the
 * single-space reply are thin wrappers around it. Most records have fixed keys, but the search
 * record keeps whatever members the service sends.
 */
#include "drell_sdk/types/spaces.h"

#include "drell_sdk/types/json_fields.h"

namespace drell_sdk::types {

namespace json = platform::json;

// Unset filters add no pair; a filter set to an empty string is still sent. The owner keys are in
// camel case on the wire, unlike the owner keys of the reply.
QueryPairs ListSpacesInput::to_query_pairs() const {
  QueryPairs pairs;
  if (limit) pairs.emplace_back("limit", std::to_string(*limit));
  if (marker) pairs.emplace_back("marker", *marker);
  if (owner_type) pairs.emplace_back("ownerType", *owner_type);
  if (owner_id) pairs.emplace_back("ownerId", *owner_id);
  return pairs;
}

platform::Result<void> read_json(const boost::json::value& value, MetadataConfiguration& out) {
  return json::read_record(value, "struct MetadataConfiguration", [&](json::FieldReader& f) {
    f.field("KeyWordsMetadataKeys", out.key_words_metadata_keys);
  });
}

// The nested configuration is a record of its own, read by the overload above.
platform::Result<void> read_json(const boost::json::value& value, SpaceIndex& out) {
  return json::read_record(value, "struct SpaceIndex", [&](json::FieldReader& f) {
    f.field("IndexEnabled", out.index_enabled);
    f.field("MetadataConfiguration", out.metadata_configuration);
  });
}

platform::Result<void> read_json(const boost::json::value& value, SpaceQuota& out) {
  return json::read_record(value, "struct SpaceQuota", [&](json::FieldReader& f) {
    f.field("Quota", out.quota);
    f.field("StorageSizeQuota", out.storage_size_quota);
    f.field("QuotaBypass", out.quota_bypass);
  });
}

platform::Result<void> read_json(const boost::json::value& value, SourceSpace& out) {
  return json::read_record(value, "struct SourceSpace", [&](json::FieldReader& f) {
    f.field("SpaceID", out.space_id);
    f.field("Name", out.name);
    f.field("Description", out.description);
  });
}

platform::Result<void> read_json(const boost::json::value& value, RecycleBinInfo& out) {
  return json::read_record(value, "struct RecycleBinInfo", [&](json::FieldReader& f) {
    f.field("Enabled", out.enabled);
    f.field("TrashPrefix", out.trash_prefix);
  });
}

platform::Result<void> read_json(const boost::json::value& value, SpaceUsageInfo& out) {
  return json::read_record(value, "struct SpaceUsageInfo", [&](json::FieldReader& f) {
    f.field("StorageSizeUsed", out.storage_size_used);
  });
}

platform::Result<void> read_json(const boost::json::value& value, SpaceSearchInfo& out) {
  const boost::json::object* object = value.if_object();
  // Checked by hand because this reader does not go through read_record: an array, a string or
  // null fails here with a type error.
  if (object == nullptr) return json::detail::invalid_type(value, "struct SpaceSearchInfo");
  // Without this, members from an earlier read into the same output would mix with the new ones.
  out.fields.clear();
  // Copied out of the document into memory of their own: a plain copy
  // would share the document's arena, which goes when reading ends.
  for (const auto& member : *object) {
    // The default storage_ptr makes the copy use the default memory resource, so the fields stay
    // valid after the parsed document is gone.
    out.fields.insert_or_assign(std::string(member.key()),
                                boost::json::value(member.value(), boost::json::storage_ptr()));
  }
  return {};
}

platform::Result<void> read_json(const boost::json::value& value, SpaceInfo& out) {
  using json::read_json;
  // Shared by both spellings of the index key below. It lives outside the lambda so that it keeps
  // its value from one field to the next.
  bool index_seen = false;
  return json::read_record(value, "struct SpaceInfo", [&](json::FieldReader& f) {
    f.field("InstanceID", out.instance_id);
    f.field("SpaceID", out.space_id);
    f.field("Name", out.name);
    f.field("DisplayName", out.display_name);
    f.field("Description", out.description);
    // A null Meta gives an empty map.
    f.field_with("Meta",
                 [&](const boost::json::value& v) { return read_null_default(v, out.meta); });
    f.field("OwnerType", out.owner_type);
    f.field("OwnerId", out.owner_id);
    // The index may come under either name and fills the same member. If a reply holds both
    // "SpaceIndex" and "Index", the second one met fails the read, so neither silently overwrites
    // the other; the error names SpaceIndex in both cases.
    for (std::string_view name : {"SpaceIndex", "Index"}) {
      f.field_with(name, [&](const boost::json::value& v) -> platform::Result<void> {
        if (index_seen) {
          return platform::make_error(platform::Errc::parse, "duplicate field `SpaceIndex`");
        }
        // Set before the value is read, so the key counts as met whatever its content.
        index_seen = true;
        return read_json(v, out.space_index);
      });
    }
    f.field("Quota", out.quota);
    f.field("SourceSpace", out.source_space);
    f.field("RecycleBin", out.recycle_bin);
    f.field("Usage", out.usage);
    f.field("Search", out.search);
    f.field("CreatedAt", out.created_at);
    f.field("UpdatedAt", out.updated_at);
  });
}

// The caller pages by sending NextMarker as the marker of its next ListSpacesInput while
// IsTruncated is set.
platform::Result<void> read_json(const boost::json::value& value, ListSpacesOutput& out) {
  return json::read_record(value, "struct ListSpacesOutput", [&](json::FieldReader& f) {
    f.field("Spaces", out.spaces);
    f.field("NextMarker", out.next_marker);
    f.field("IsTruncated", out.is_truncated);
  });
}

platform::Result<void> read_json(const boost::json::value& value, GetSpaceOutput& out) {
  // The reply is only an envelope, so one without Space is an error, not an empty space.
  return read_with_required(value, "struct GetSpaceOutput", RequiredFields{"Space"},
                            [&](json::FieldReader& f, RequiredFields& required) {
                              required_field(f, required, "Space", out.space);
                            });
}

}  // namespace drell_sdk::types

/*
 * Converts small records between JSON and structs. Three readers hand a field-binding lambda to
 * the shared record reader and return its result, while the tag set is walked by hand so that
 * malformed input is dropped instead of reported. The tag set is also the one record written back
 * to JSON here, under the same names its reader looks up.
 */
#include "yorv_sdk/records/common_records.h"

#include <boost/json.hpp>

#include "platform/json/reader.h"

namespace yorv_sdk {

platform::Result<void> read_json(const boost::json::value& value, Owner& out) {
  return platform::json::read_record(value, "struct Owner", [&](platform::json::FieldReader& f) {
    f.field("ID", out.id);
  });
}

platform::Result<void> read_json(const boost::json::value& value, ListedCommonPrefix& out) {
  return platform::json::read_record(value, "struct ListedCommonPrefix",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("Prefix", out.prefix);
                                       f.field("LastModified", out.last_modified);
                                     });
}

platform::Result<void> read_json(const boost::json::value& value, TempCopyResult& out) {
  return platform::json::read_record(value, "struct TempCopyResult",
                                     [&](platform::json::FieldReader& f) {
                                       f.field("ETag", out.etag);
                                       f.field("LastModified", out.last_modified);
                                       f.field("Code", out.code);
                                       f.field("Message", out.message);
                                       f.field("HostId", out.host_id);
                                       f.field("Resource", out.resource);
                                       f.field("EC", out.ec);
                                       f.field("Key", out.key);
                                     });
}

// Succeeds whatever the shape of the input: a value that is no object, or a "Tags" that is absent
// or no array, gives an empty set.
platform::Result<void> read_json(const boost::json::value& value, TagSet& out) {
  // Cleared before any early return, so tags from an earlier read can't survive.
  out.tags.clear();
  const auto* object = value.if_object();
  if (object == nullptr) return {};
  const auto* tags = object->if_contains("Tags");
  if (tags == nullptr || !tags->is_array()) return {};
  for (const auto& element : tags->get_array()) {
    const auto* tag = element.if_object();
    if (tag == nullptr) continue;
    const auto* key = tag->if_contains("Key");
    const auto* text = tag->if_contains("Value");
    // Both members must be strings or the entry is skipped: [{"Key":"a","Value":"b"},{"Key":"c"}]
    // yields just a=b. Order and duplicate keys are kept.
    if (key == nullptr || text == nullptr || !key->is_string() || !text->is_string()) continue;
    out.tags.push_back(Tag{std::string(key->get_string()), std::string(text->get_string())});
  }
  return {};
}

std::string write_json(const TagSet& tags) {
  boost::json::object root;
  // An empty set serializes as {} with no "Tags" member, which the reader turns back into an empty
  // set.
  if (!tags.tags.empty()) {
    boost::json::array list;
    list.reserve(tags.tags.size());
    for (const auto& tag : tags.tags) {
      boost::json::object entry;
      entry["Key"] = tag.key;
      entry["Value"] = tag.value;
      list.emplace_back(std::move(entry));
    }
    root["Tags"] = std::move(list);
  }
  return boost::json::serialize(root);
}

}  // namespace yorv_sdk

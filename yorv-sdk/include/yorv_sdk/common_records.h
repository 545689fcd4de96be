#pragma once
// Small records of JSON bodies shared by many operations.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "platform/error.h"

namespace yorv_sdk {

struct Owner {
  std::string id;  // "ID"

  friend bool operator==(const Owner&, const Owner&) = default;
};

struct Tag {
  std::string key;    // "Key"
  std::string value;  // "Value"

  friend bool operator==(const Tag&, const Tag&) = default;
};

struct TagSet {
  std::vector<Tag> tags;  // "Tags"

  friend bool operator==(const TagSet&, const TagSet&) = default;
};

// One common prefix of a listing.
struct ListedCommonPrefix {
  std::string prefix;                        // "Prefix"
  std::optional<std::string> last_modified;  // "LastModified", kept as received

  friend bool operator==(const ListedCommonPrefix&, const ListedCommonPrefix&) = default;
};

platform::Result<void> read_json(const boost::json::value& value, Owner& out);
platform::Result<void> read_json(const boost::json::value& value, ListedCommonPrefix& out);
// Lenient: anything that is not an object with a "Tags" array gives a set
// without tags; a tag element without "Key" or "Value" strings is skipped.
platform::Result<void> read_json(const boost::json::value& value, TagSet& out);

// {"Tags":[{"Key":..,"Value":..},...]}, or {} for a set without tags.
std::string write_json(const TagSet& tags);

}  // namespace yorv_sdk

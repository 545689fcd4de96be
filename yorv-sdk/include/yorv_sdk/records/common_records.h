#pragma once
// Small records of JSON bodies shared by many operations.
#include <optional>
#include <string>
#include <vector>

#include <boost/json/fwd.hpp>

#include "platform/base/error.h"
#include "platform/text/time.h"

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
  // The same converted to UTC, filled by the listings that convert it.
  std::optional<platform::SystemTime> last_modified_time;

  friend bool operator==(const ListedCommonPrefix&, const ListedCommonPrefix&) = default;
};

// The JSON body of a copy answer (whole object or part): the entity tag and
// time of the new data, or the error that the service reports in its place.
// Each member is an optional string.
struct TempCopyResult {
  std::string etag;           // "ETag"
  std::string last_modified;  // "LastModified"
  std::string code;           // "Code"
  std::string message;        // "Message"
  std::string host_id;        // "HostId"
  std::string resource;       // "Resource"
  std::string ec;             // "EC"
  std::string key;            // "Key"

  friend bool operator==(const TempCopyResult&, const TempCopyResult&) = default;
};

platform::Result<void> read_json(const boost::json::value& value, Owner& out);
platform::Result<void> read_json(const boost::json::value& value, ListedCommonPrefix& out);
platform::Result<void> read_json(const boost::json::value& value, TempCopyResult& out);
// Lenient: anything that is not an object with a "Tags" array gives a set
// without tags; a tag element without "Key" or "Value" strings is skipped.
platform::Result<void> read_json(const boost::json::value& value, TagSet& out);

// {"Tags":[{"Key":..,"Value":..},...]}, or {} for a set without tags.
std::string write_json(const TagSet& tags);

}  // namespace yorv_sdk

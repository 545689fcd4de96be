#pragma once
// The descriptive metadata of an object: content headers, expiry, user
// metadata and the directive of a metadata update. A plain value; what each
// field becomes on the wire is the receiving backend's decision.
//
// The five texts are unset when empty (an empty text is never sent); the
// expiry and the directive are true optionals.
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/text/time.h"
#include "yorv_sdk/object/copy_records.h"

namespace yorvnativeclient_core {

struct MetaParameters {
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  // Puts, multipart creation and copies take it only when the write
  // parameters set no content type.
  std::string content_type;
  std::optional<platform::SystemTime> expires;  // sent in whole seconds
  std::unordered_map<std::string, std::string> user_meta;
  // Read by metadata updates only.
  std::optional<yorv_sdk::MetadataDirectiveType> metadata_directive;

  friend bool operator==(const MetaParameters&, const MetaParameters&) = default;
};

}  // namespace yorvnativeclient_core

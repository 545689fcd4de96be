#pragma once
// Helpers of the answer records' readers: required members and maps that
// take null as empty. Answers are read by the platform's strict JSON rules
// (a member given twice fails with "duplicate field `{}`"); a record is a
// JSON object only.
#include <initializer_list>
#include <string_view>
#include <vector>

#include "drell_sdk/types/response_info.h"
#include "platform/json/reader.h"

namespace drell_sdk::types {

// Null or an object of texts: the empty map for null.
platform::Result<void> read_null_default(const boost::json::value& value, StringMap& out);

// Marks the required members met while a record is read and names the
// first one missing, in the record's order: "missing field `{}`".
class RequiredFields {
 public:
  explicit RequiredFields(std::initializer_list<std::string_view> names) : names_(names) {
    seen_.assign(names_.size(), false);
  }
  void saw(std::string_view name) noexcept;
  platform::Result<void> check() const;

 private:
  std::vector<std::string_view> names_;
  std::vector<bool> seen_;
};

// A required member: read like any other, and marked as met.
template <class T>
void required_field(platform::json::FieldReader& f, RequiredFields& required, std::string_view name,
                    T& out) {
  f.field_with(name, [&required, name, &out](const boost::json::value& v) {
    required.saw(name);
    using platform::json::read_json;
    return read_json(v, out);
  });
}

// read_record, then the required members' check.
template <class Fields>
platform::Result<void> read_with_required(const boost::json::value& value,
                                          std::string_view expected, RequiredFields required,
                                          Fields&& fields) {
  auto read = platform::json::read_record(
      value, expected, [&](platform::json::FieldReader& f) { fields(f, required); });
  if (!read) return read;
  return required.check();
}

// The members of a stored file's record; FilePath is required.
inline void stored_file_fields(platform::json::FieldReader& f, RequiredFields& required,
                               StoredFileRecord& out) {
  f.field("InstanceID", out.instance_id);
  f.field("SpaceID", out.space_id);
  required_field(f, required, "FilePath", out.file_path);
  f.field("Size", out.size);
  f.field("Etag", out.etag);
  f.field_with("Meta", [&](const boost::json::value& v) { return read_null_default(v, out.meta); });
  f.field("HashCrc64Ecma", out.hash_crc64ecma);
  f.field("CreatedAt", out.created_at);
  f.field("UpdatedAt", out.updated_at);
}

}  // namespace drell_sdk::types

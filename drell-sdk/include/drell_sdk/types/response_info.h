#pragma once
// What every answer of the service carries, and the interface of the
// records read from answers.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "drell_sdk/error/error.h"

namespace drell_sdk::types {

using StringMap = std::unordered_map<std::string, std::string>;

struct ResponseInfo {
  std::string request_id;  // empty when the answer names none
  StringMap headers;       // lower-case names; only values of tab and visible ASCII
  std::uint16_t status = 0;

  // The value stored under exactly `name` (callers pass lower-case names).
  std::optional<std::string_view> header(std::string_view name) const;

  friend bool operator==(const ResponseInfo&, const ResponseInfo&) = default;
};

// The base of the records read from JSON answers: the answer's
// information, attached after reading, and a check of the record that
// passes unless a record hides it with its own.
struct ResponseRecord {
  ResponseInfo response_info;

  void set_response_info(ResponseInfo info) { response_info = std::move(info); }
  error::Result<void> validate_response() const { return {}; }
};

// What an answer says of a file as stored: a whole-file upload's and a
// completed multipart upload's records.
struct StoredFileRecord : ResponseRecord {
  std::string instance_id;
  std::string space_id;
  std::string file_path;  // required
  std::int64_t size = 0;
  std::string etag;  // "Etag"
  StringMap meta;
  std::uint64_t hash_crc64ecma = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

template <class T>
concept HasResponseInfo = requires(T& record, const T& read, ResponseInfo info) {
  record.set_response_info(std::move(info));
  { read.validate_response() } -> std::same_as<error::Result<void>>;
};

}  // namespace drell_sdk::types

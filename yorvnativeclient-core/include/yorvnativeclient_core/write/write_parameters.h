#pragma once
// Per-write settings: the caller fills one for a put, an append, a write
// stream or a multipart creation; the backend turns the fields it honours
// into request headers and refuses, before any request, those it cannot.
#include <cstdint>
#include <optional>
#include <string>

#include "yorvnativeclient_core/common/sse_type.h"

namespace yorvnativeclient_core {

struct WriteParameters {
  // Part size of a write stream; used only when present and above 0. Never
  // reaches a request.
  std::optional<std::int64_t> write_part_size;
  std::optional<std::string> content_type;
  // A storage-class name; a text that names none of the classes sends none.
  std::optional<std::string> storage_class;
  std::optional<std::string> if_match;
  std::optional<std::string> website_redirect_location;
  std::optional<SSEType> sse;
  bool forbid_overwrite = false;

  void set_content_type(std::string content_type);
  void set_storage_class(std::string storage_class);
  void set_sse(SSEType sse);

  friend bool operator==(const WriteParameters&, const WriteParameters&) = default;
};

}  // namespace yorvnativeclient_core

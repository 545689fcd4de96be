#pragma once
// Per-attempt values shared by the attempt loop, one attempt and the signer.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/text/time.h"
#include "yorv_sdk/request/http_request.h"

namespace yorv_sdk {

struct AttemptContext {
  std::optional<std::string> request_url;
  std::string request_host;  // caller's host; empty when not given
  const StringMap* request_header = nullptr;
  const StringMap* request_query = nullptr;
  std::int64_t content_length = -1;
  std::optional<platform::SystemTime> request_date;
  // may_repeat of the attempt's request, once translated.
  bool repeatable = true;
  // conditional_write of the attempt's request, once translated.
  bool conditional_write = false;

  void reset() { *this = AttemptContext{}; }
};

}  // namespace yorv_sdk

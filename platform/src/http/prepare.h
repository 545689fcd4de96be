#pragma once
// Checking a request and turning it into what curl needs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/curl.h"
#include "platform/base/error.h"
#include "platform/http/request.h"

namespace platform::http::detail {

class UploadFeed;

// Where a URL points.
struct Target {
  std::string scheme;  // "http" or "https"
  std::string host;    // without IPv6 brackets; IDNs in their ASCII form
  bool host_is_ip = false;
  std::uint16_t port = 0;  // the scheme's default when the URL names none
};

// Parses an absolute http(s) URL. `what` names it in errors; the URL text
// is never quoted (a proxy URL may hold credentials). With `parsed`, the
// parsed URL is kept there, its path as given ("." and ".." segments
// kept), for curl to use without parsing the text again.
Result<Target> parse_target(const std::string& url, std::string_view what,
                            std::shared_ptr<CURLU>* parsed = nullptr);

struct PreparedRequest {
  Target target;
  std::shared_ptr<CURLU> url;
  bool head = false;    // HEAD: no body will follow the response head
  bool upload = false;  // a request body is sent
  bool fresh_connection = false;
  std::shared_ptr<UploadFeed> feed;
  std::optional<std::uint64_t> upload_length;
  Slist headers;
};

// Checks method, URL, headers and body length; takes the body out.
Result<PreparedRequest> prepare_request(Request& request);

}  // namespace platform::http::detail

// URLs: whatever parses serialises to a text that parses to the same URL,
// part by part (parse after serialise is stable), and the derived forms
// (origin, host with port, an appended query) never fail.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "platform/text/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  auto url = platform::Url::parse(text);
  if (!url) return 0;
  const std::string& href = url->href();
  auto again = platform::Url::parse(href);
  FUZZ_CHECK(again.has_value(), href + " does not parse: " + again.error().message);
  FUZZ_CHECK(again->href() == href, href + " became " + again->href());
  FUZZ_CHECK(again->scheme() == url->scheme() && again->username() == url->username() &&
                 again->password() == url->password() && again->host() == url->host() &&
                 again->host_kind() == url->host_kind() && again->port() == url->port() &&
                 again->path() == url->path() &&
                 again->has_opaque_path() == url->has_opaque_path() &&
                 again->query() == url->query() && again->fragment() == url->fragment(),
             href + " reads back with other parts");
  (void)url->origin();
  (void)url->host_with_port();
  (void)url->port_or_default();

  platform::Url extended = *url;
  extended.append_query_pairs({{std::string(text.substr(0, 8)), "v w"}});
  auto extended_again = platform::Url::parse(extended.href());
  FUZZ_CHECK(extended_again.has_value() && extended_again->href() == extended.href(),
             extended.href());
  return 0;
}

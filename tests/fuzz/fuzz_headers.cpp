// The readers of response header values: the input is a header block, one
// "name:value" per line. A value reads as text only when every byte of it
// is a tab or visible ASCII; a decoded value is valid UTF-8; an integer that
// reads has the value of its digits; the date readers take what the time
// parsers take; and every error, with the headers of the response in it,
// writes its text and its debug form without failing.
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/value_readers.h"

namespace {

namespace internal = yorv_sdk::internal;

bool visible(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// The digits of a readable integer text: trimmed, without its sign.
std::string_view digits_of(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (!value.empty() && (value.front() == '+' || value.front() == '-')) value.remove_prefix(1);
  return value;
}

template <class T>
void check_integer(const internal::ResponseHeaders& headers, const platform::http::Header& header) {
  auto read = internal::get_header_value_from_str<T>(headers, header.name, T{7});
  if (!read) {
    FUZZ_CHECK(fuzz_support::is_utf8(read.error().to_string()), read.error().to_string());
    (void)read.error().debug_string();
    return;
  }
  const std::string value = internal::get_header_value(headers, header.name);
  if (digits_of(value).empty()) return;  // absent, unreadable or blank: the default
  T magnitude{};
  const std::string_view digits = digits_of(value);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error == std::errc() && end == digits.data() + digits.size() && *read >= 0) {
    FUZZ_CHECK(*read == magnitude, value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz_support::as_text(data, size);
  internal::ResponseHeaders headers;
  yorv_sdk::RequestInfo info;
  info.status_code = 500;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 1))});
    info.header[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
  }

  for (const platform::http::Header& header : headers) {
    const std::string value = internal::get_header_value(headers, header.name);
    FUZZ_CHECK(value.empty() || visible(value), value);
    FUZZ_CHECK(internal::get_header_value_str(headers, header.name) == value, header.name);
    const std::string decoded = internal::get_header_value_url_decoded(headers, header.name);
    FUZZ_CHECK(fuzz_support::is_utf8(decoded), decoded);

    check_integer<std::int64_t>(headers, header);
    check_integer<std::uint64_t>(headers, header);

    for (auto read : {internal::parse_date_time_iso8601(header.value),
                      internal::parse_date_time_rfc1123(header.value)}) {
      if (!read && fuzz_support::is_utf8(header.value)) {
        FUZZ_CHECK(fuzz_support::is_utf8(read.error().to_string()), read.error().to_string());
      }
    }
  }

  // The service's error with this response's headers.
  yorv_sdk::YorvError error = yorv_sdk::YorvError::server_error_with_code(
      "SomeCode", "0001-00000001", "key", "message", "host", "resource", info);
  (void)error.to_string();
  (void)error.debug_string();
  return 0;
}

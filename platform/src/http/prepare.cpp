/*
 * Checks a caller's request and turns it into the parts a curl transfer needs. prepare_request
 * goes through method, URL, headers and body in that order and returns the first error it meets,
 * so a later step can rely on the earlier ones. parse_target does the URL step and also stands
 * alone for other URLs, named in errors by the caller's word. The content-length headers are
 * gathered while the header list is built, then compared with the body, which becomes an
 * UploadFeed. The body is moved out of the request only after the headers have passed.
 */
#include "http/prepare.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <variant>

#include "http/upload.h"

namespace platform::http::detail {

namespace {

// Copies one part of a parsed URL out of curl's allocation, which must go back through curl_free.
// A part that is missing or cannot be produced gives nullopt.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned int flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Expects an IPv6 address without its brackets, since inet_pton refuses "[::1]". The buffer fits
// the 16 bytes of an IPv6 address, and its content is not used.
bool is_ip_literal(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  // This form of std::equal takes both ends, so texts of different length compare unequal instead
  // of reading past the shorter one. The casts matter because std::tolower is undefined for
  // negative char values.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Accepts decimal digits with blanks around them and nothing else: " 42 " gives 42, while "",
// "+5", "-1", "4 2" and "42, 42" give nullopt, as does a number above 64 bits.
std::optional<std::uint64_t> parse_length(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::uint64_t value = 0;
  auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so the end pointer must be checked
  // too, or "42x" would pass as 42.
  if (text.empty() || parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

// Empty, or spaces and tabs only: what a receiver reads as an empty value.
bool is_blank(std::string_view value) {
  return value.find_first_not_of(" \t") == std::string_view::npos;
}

// Methods whose empty body is still stated with "Content-Length: 0".
bool carries_body(std::string_view method) {
  return method == "PUT" || method == "POST" || method == "PATCH";
}

}  // namespace

Result<Target> parse_target(const std::string& url, std::string_view what,
                            std::shared_ptr<CURLU>* kept) {
  // curl reads the URL as a C string: a NUL would end it early and send
  // the request to whatever host and path stand before it.
  if (url.find('\0') != std::string::npos) {
    return make_error(Errc::invalid_argument, "invalid " + std::string(what) + ": it holds a NUL");
  }
  // The deleter frees the handle on every early return below; it also runs for a null handle,
  // which curl_url_cleanup ignores.
  std::shared_ptr<CURLU> parsed(curl_url(), [](CURLU* handle) { curl_url_cleanup(handle); });
  if (!parsed.get()) return make_error(Errc::unavailable, "cannot allocate a URL parser");
  // A URL kept for the transfer holds its path as written, so "/a/../b" stays as it is; without
  // `kept` curl may shorten it to "/b", which is harmless as only scheme, host and port are read.
  // No flag lets curl guess a scheme, so "example.com/x" is refused here.
  CURLUcode code =
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), kept ? CURLU_PATH_AS_IS : 0);
  if (code != CURLUE_OK) {
    return make_error(Errc::invalid_argument,
                      "invalid " + std::string(what) + ": " + curl_url_strerror(code));
  }
  Target target;
  target.scheme = url_part(parsed.get(), CURLUPART_SCHEME, 0).value_or("");
  if (target.scheme != "http" && target.scheme != "https") {
    return make_error(Errc::invalid_argument,
                      "invalid " + std::string(what) + ": the scheme must be http or https");
  }
  unsigned int host_flags = 0;
#ifdef CURLU_PUNYCODE
  host_flags |= CURLU_PUNYCODE;
#endif
  auto host = url_part(parsed.get(), CURLUPART_HOST, host_flags);
  if (!host || host->empty()) {
    return make_error(Errc::invalid_argument, "invalid " + std::string(what) + ": no host");
  }
  // curl returns an IPv6 host with brackets: "[::1]" becomes "::1", the form is_ip_literal and
  // Target::host need.
  if (host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
  target.host = std::move(*host);
  target.host_is_ip = is_ip_literal(target.host);
  // With this flag a URL that names no port yields its scheme's default, such as "443" for https.
  auto port = url_part(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  unsigned value = 0;
  auto result = std::from_chars(port.data(), port.data() + port.size(), value);
  // An empty port text fails in from_chars. The range check makes the narrowing to 16 bits below
  // lossless.
  if (result.ec != std::errc{} || value == 0 || value > 65535) {
    return make_error(Errc::invalid_argument, "invalid " + std::string(what) + ": bad port");
  }
  target.port = static_cast<std::uint16_t>(value);
  // Handed over only on success, so a caller's pointer is untouched after an error.
  if (kept) *kept = std::move(parsed);
  return target;
}

Result<PreparedRequest> prepare_request(Request& request) {
  if (!is_token(request.method)) {
    return make_error(Errc::invalid_argument, "invalid request method");
  }
  std::shared_ptr<CURLU> url;
  auto target = parse_target(request.url, "url", &url);
  if (!target) return std::unexpected(target.error());

  PreparedRequest prepared;
  prepared.target = std::move(*target);
  prepared.url = std::move(url);
  prepared.head = request.method == "HEAD";
  prepared.fresh_connection = request.fresh_connection;

  std::optional<std::uint64_t> header_length;
  bool has_expect = false;
  std::string line;  // one buffer for every header's line
  for (const auto& header : request.headers) {
    if (auto valid = validate_header(header.name, header.value); !valid) {
      return std::unexpected(valid.error());
    }
    if (equal_ignoring_case(header.name, "expect")) has_expect = true;
    if (equal_ignoring_case(header.name, "content-length")) {
      auto length = parse_length(header.value);
      // Repeated content-length headers are accepted when they agree: "10" twice passes, "10" and
      // "11" do not.
      if (!length || (header_length && *header_length != *length)) {
        return make_error(Errc::invalid_argument, "invalid content-length header");
      }
      header_length = length;
    }
    // "Name;" is curl's way to send a header with an empty value. A value
    // of blanks alone goes the same way: curl would leave "Name:  " out
    // altogether, as it does a header it is told to remove.
    line = header.name;
    if (is_blank(header.value)) {
      line += ';';
    } else {
      line += ": ";
      line += header.value;
    }
    if (!slist_append(prepared.headers, line)) {
      return make_error(Errc::unavailable, "cannot allocate request headers");
    }
  }
  // Without this curl adds "Expect: 100-continue" to larger uploads.
  if (!has_expect && !slist_append(prepared.headers, "Expect:")) {
    return make_error(Errc::unavailable, "cannot allocate request headers");
  }

  Body body = std::move(request.body);
  // An absent body becomes an empty one here, so a PUT without a body takes the bytes branch with
  // length 0, and a content-length of 5 beside it is refused. A DELETE without a body stays
  // without a feed.
  if (body.is_none() && carries_body(request.method)) body = Body::bytes(Bytes());
  if (auto* bytes = std::get_if<Bytes>(&body.content)) {
    if (header_length && *header_length != bytes->size()) {
      return make_error(Errc::invalid_argument,
                        "content-length header does not match the body length");
    }
    // The size has to be read before the next line moves the bytes away.
    prepared.upload_length = bytes->size();
    prepared.feed = UploadFeed::of_bytes(std::move(*bytes));
  } else if (auto* stream = std::get_if<StreamBody>(&body.content)) {
    if (!stream->source) return make_error(Errc::invalid_argument, "streaming body has no source");
    if (stream->length && header_length && *header_length != *stream->length) {
      return make_error(Errc::invalid_argument,
                        "content-length header does not match the body length");
    }
    // The stream's own length comes first, then the header's. With neither, the length stays empty
    // and the feed is told so.
    prepared.upload_length = stream->length ? stream->length : header_length;
    prepared.feed = UploadFeed::of_source(std::move(stream->source), prepared.upload_length);
  } else if (header_length && *header_length != 0 && !prepared.head) {
    // A content-length of 0 is true of an absent body and passes, and a HEAD request may state any
    // length.
    return make_error(Errc::invalid_argument, "content-length header given without a body");
  }
  if (prepared.feed && prepared.head) {
    return make_error(Errc::invalid_argument, "a HEAD request cannot carry a body");
  }
  prepared.upload = prepared.feed != nullptr;
  return prepared;
}

}  // namespace platform::http::detail

/*
 * Turns a raw HTTP answer into either the facts of a success or an error record. check_status is
 * the gate: it tries a failed answer's body as an enveloped error, then as a flat one, and falls
 * back to a preview of the body, then adds status and headers from the response itself. A body
 * that does not parse just moves it to the next form, so the caller gets the HTTP error and not a
 * JSON one.
 */
#include "drell_sdk/client/response_check.h"

#include <fmt/format.h>

#include "platform/json/parse.h"
#include "platform/json/reader.h"
#include "platform/text/unicode.h"
#include "platform/text/utf8.h"

namespace drell_sdk::client {
namespace {

namespace json = platform::json;

std::string lower(std::string_view text) {
  return platform::ascii_lower(text);
}

// A field that may come under several names; two of them in one object is
// a duplicate, as one name given twice is.
class Aliased {
 public:
  // Keeps only a view, so the name must outlive the object; the callers here pass literals.
  explicit Aliased(std::string_view canonical) : canonical_(canonical) {}
  platform::Result<void> claim() {
    if (seen_) {
      return platform::make_error(platform::Errc::parse,
                                  fmt::format("duplicate field `{}`", canonical_));
    }
    seen_ = true;
    return {};
  }
  template <class T>
  platform::Result<void> read(const boost::json::value& value, T& out) {
    // The claim comes before the read, so {"Code":"a","code":"b"} fails with "duplicate field
    // `Code`" whatever the second value holds.
    if (auto claimed = claim(); !claimed) return claimed;
    return json::read_json(value, out);
  }

 private:
  std::string_view canonical_;
  bool seen_ = false;
};

platform::Result<void> read_error_record(const boost::json::value& value, error::DrellError& out) {
  // One tracker per logical field, shared by its spellings; a tracker per spelling would let two
  // aliases through together.
  Aliased code("Code");
  Aliased message("Message");
  Aliased request_id("RequestId");
  return json::read_record(value, "struct DrellError", [&](json::FieldReader& f) {
    for (std::string_view name : {"Code", "code"}) {
      f.field_with(name, [&](const boost::json::value& v) { return code.read(v, out.code); });
    }
    for (std::string_view name : {"Message", "message"}) {
      f.field_with(name, [&](const boost::json::value& v) { return message.read(v, out.message); });
    }
    for (std::string_view name : {"RequestId", "RequestID", "request_id"}) {
      f.field_with(name,
                   [&](const boost::json::value& v) { return request_id.read(v, out.request_id); });
    }
  });
}

// {"Error": {...}} (also "error"); null counts as absent.
std::optional<error::DrellError> read_envelope(std::string_view body) {
  std::optional<error::DrellError> found;
  auto read =
      json::visit_strict(body, [&](const boost::json::value& root) -> platform::Result<void> {
        Aliased error("Error");
        return json::read_record(root, "struct ErrorEnvelope", [&](json::FieldReader& f) {
          for (std::string_view name : {"Error", "error"}) {
            f.field_with(name, [&](const boost::json::value& v) -> platform::Result<void> {
              // Claimed before the null check, so a null "Error" next to a filled "error" is still
              // a duplicate.
              if (auto claimed = error.claim(); !claimed) return claimed;
              if (v.is_null()) return {};
              return read_error_record(v, found.emplace());
            });
          }
        });
      });
  // The record is emplaced before its fields are read, so after a failure `found` may hold a
  // half-filled one; it is dropped here.
  if (!read) return std::nullopt;
  return found;
}

std::optional<error::DrellError> read_flat(std::string_view body) {
  error::DrellError record;
  auto read = json::visit_strict(
      body, [&](const boost::json::value& root) { return read_error_record(root, record); });
  if (!read) return std::nullopt;
  return record;
}

}  // namespace

bool is_visible_ascii(std::string_view value) noexcept {
  for (const char c : value) {
    // Plain char may be signed: without the cast, byte 0xC3 could compare as negative and so as
    // below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

bool is_header_value(std::string_view value) noexcept {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass here but fail is_visible_ascii, so a value may be sent that the
    // visible-text checks would reject.
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F) return false;
  }
  return true;
}

std::optional<std::string> request_id_of(const std::vector<platform::http::Header>& headers) {
  for (std::string_view name : {"x-drell-request-id", "x-request-id"}) {
    if (auto value = platform::http::find_header(headers, name)) {
      // The first name present decides: if its value is not visible ASCII the result is empty, and
      // "x-request-id" is not tried.
      if (!is_visible_ascii(*value)) return std::nullopt;
      return std::string(*value);
    }
  }
  return std::nullopt;
}

types::StringMap header_map(const std::vector<platform::http::Header>& headers) {
  types::StringMap map;
  for (const platform::http::Header& header : headers) {
    if (!is_visible_ascii(header.value)) continue;
    // Names are lower-cased, so repeats share one key and the last one wins: "X-A: 1" then "x-a:
    // 2" leaves "2".
    map.insert_or_assign(lower(header.name), header.value);
  }
  return map;
}

types::ResponseInfo build_response_info(int status,
                                        const std::vector<platform::http::Header>& headers) {
  types::ResponseInfo info;
  info.request_id = request_id_of(headers).value_or(std::string());
  info.headers = header_map(headers);
  info.status = static_cast<std::uint16_t>(status);
  return info;
}

bool is_success(int status) noexcept {
  return status < 300;
}

error::Result<void> check_status(int status, const std::vector<platform::http::Header>& headers,
                                 std::string_view body) {
  if (is_success(status)) return {};
  std::optional<error::DrellError> record = read_envelope(body);
  // Also reached when the envelope parsed but held null or no error at all.
  if (!record) record = read_flat(body);
  if (!record) {
    record.emplace();
    record->code = "UnknownError";
    record->message = body_preview(body);
  }
  record->status = static_cast<std::uint16_t>(status);
  // A request id found in the body wins over the one in the headers.
  if (!record->request_id) record->request_id = request_id_of(headers);
  record->headers = header_map(headers);
  return std::unexpected(error::Error(std::move(*record)));
}

std::string body_preview(std::string_view body) {
  // The cut counts bytes and may split a multi-byte character, hence the lossy conversion after
  // it. A shorter body is taken whole, as substr clamps the length.
  std::string preview = platform::utf8_lossy(body.substr(0, kBodyPreviewBytes));
  if (body.size() > kBodyPreviewBytes) preview += "...(truncated)";
  return preview;
}

error::Result<void> ensure_copy_file_success(std::string_view status) {
  const std::string_view trimmed = platform::trim_unicode_white_space(status);
  // " SUCCESS " passes; an empty status is an error.
  if (platform::equals_ignore_ascii_case(trimmed, "success")) return {};
  return error::invalid_response(
      fmt::format("copy_file response status is not Success: {}", trimmed));
}

}  // namespace drell_sdk::client

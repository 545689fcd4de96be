#pragma once
// The in-house SDK's error, as far as the core reads it.
//
// Seam: the in-house SDK is not built yet. When it is, its own error type
// replaces these records and trans_qorvel_yorv_error takes that type; the
// fields below are the ones the translation moves.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

namespace yorvnativeclient_core::common {

// Numbered like the public SDK's cause kinds.
enum class QorvelYorvCauseKind {
  UrlParseError,
  DateTimeParseError,
  HttpRequestError,
  IoError,
  JsonError,
  DefaultError,
};

struct QorvelYorvCause {
  QorvelYorvCauseKind kind = QorvelYorvCauseKind::DefaultError;
  std::string text;
  int parser_code = 0;  // the parser's own code for the two parse kinds
};

struct QorvelYorvClientError {
  std::string message;
  std::optional<QorvelYorvCause> cause;
};

struct QorvelYorvServerError {
  std::string message;
  std::string code;
  std::string host_id;
  std::string resource;
  std::string request_id;
  std::string ec;
  std::unordered_map<std::string, std::string> header;
  std::int64_t status_code = 0;
};

using QorvelYorvError = std::variant<QorvelYorvClientError, QorvelYorvServerError>;

}  // namespace yorvnativeclient_core::common

// The emulator's request log as the C++ tests read it: one LoggedRequest
// per request the emulator received (admin requests are not logged), in
// arrival order. tests/emulator/request_log.py writes the records.
//
//   std::vector<yorv_test::LoggedRequest> log = yorv_test::logged_requests(emulator);
//   EXPECT_EQ(log.back().header("x-sdk-retry-count"), "attempt=1; max=3");
//
// logged_requests() fails the running test when the log cannot be read and
// then returns an empty list, so callers never read a record that is not
// there; read_request_log() is the same reading with its error as a value.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator_process.h"
#include "platform/json/parse.h"

namespace yorv_test {

using NameValues = std::vector<std::pair<std::string, std::string>>;

struct LoggedRequest {
  std::string method;
  std::string operation;   // as the emulator recognised it
  std::string bucket;      // empty when the request named none
  std::string key;         // empty when the request named none
  std::string path;        // decoded, without the query
  std::string request_id;  // the one the emulator answered with
  std::string access_key;  // of the signature; empty for an anonymous request
  int status = 0;          // 0 while the request had no answer yet
  std::int64_t body_size = 0;
  NameValues headers;  // in the order sent, names as sent
  NameValues query;    // in the order sent

  // The first header of this name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (std::ranges::equal(n, name, [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        return v;
      }
    }
    return std::nullopt;
  }
  bool has_header(std::string_view name) const { return header(name).has_value(); }

  std::optional<std::string> query_value(std::string_view name) const {
    for (const auto& [n, v] : query) {
      if (n == name) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> query_names() const {
    std::vector<std::string> names;
    for (const auto& [n, v] : query) names.push_back(n);
    std::ranges::sort(names);
    return names;
  }
  NameValues sorted_query() const {
    NameValues sorted = query;
    std::ranges::sort(sorted);
    return sorted;
  }
};

namespace request_log_detail {

inline std::string text(const boost::json::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

inline std::int64_t integer(const boost::json::object& object, std::string_view name) {
  const auto* value = object.if_contains(name);
  return value != nullptr && value->is_int64() ? value->as_int64() : 0;
}

inline std::expected<NameValues, std::string> pairs(const boost::json::object& object,
                                                     std::string_view name) {
  const auto* list = object.if_contains(name);
  if (list == nullptr || !list->is_array()) {
    return std::unexpected("\"" + std::string(name) + "\" is not a list");
  }
  NameValues out;
  for (const auto& item : list->as_array()) {
    const auto* pair = item.if_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() ||
        !(*pair)[1].is_string()) {
      return std::unexpected("\"" + std::string(name) + "\" holds a member that is not a pair");
    }
    out.emplace_back(std::string((*pair)[0].as_string()), std::string((*pair)[1].as_string()));
  }
  return out;
}

}  // namespace request_log_detail

// Reads the answer of GET /_emulator/requests: {"requests": [record...]}.
inline std::expected<std::vector<LoggedRequest>, std::string> read_request_log(
    std::string_view json) {
  namespace detail = request_log_detail;
  auto parsed = platform::json::parse_strict(json);
  if (!parsed) return std::unexpected("request log is not JSON: " + parsed.error().message);
  const auto* root = parsed->if_object();
  const auto* records = root != nullptr ? root->if_contains("requests") : nullptr;
  if (records == nullptr || !records->is_array()) {
    return std::unexpected(std::string("request log has no \"requests\" list"));
  }
  std::vector<LoggedRequest> out;
  for (const auto& item : records->as_array()) {
    const auto* object = item.if_object();
    if (object == nullptr) return std::unexpected(std::string("a logged request is no object"));
    LoggedRequest request;
    request.method = detail::text(*object, "method");
    request.operation = detail::text(*object, "operation");
    request.bucket = detail::text(*object, "bucket");
    request.key = detail::text(*object, "key");
    request.path = detail::text(*object, "path");
    request.request_id = detail::text(*object, "request_id");
    request.status = static_cast<int>(detail::integer(*object, "status"));
    request.body_size = detail::integer(*object, "body_size");
    if (const auto* auth = object->if_contains("auth"); auth != nullptr && auth->is_object()) {
      request.access_key = detail::text(auth->as_object(), "access_key");
    }
    auto headers = detail::pairs(*object, "headers");
    if (!headers) return std::unexpected(std::move(headers.error()));
    auto query = detail::pairs(*object, "query");
    if (!query) return std::unexpected(std::move(query.error()));
    request.headers = std::move(*headers);
    request.query = std::move(*query);
    out.push_back(std::move(request));
  }
  return out;
}

// The emulator's log now, only the requests of `operation` when one is
// named.
inline std::vector<LoggedRequest> logged_requests(const EmulatorProcess& emulator,
                                                  std::string_view operation = {}) {
  auto log = read_request_log(emulator.requests_json());
  if (!log) {
    ADD_FAILURE() << log.error();
    return {};
  }
  if (operation.empty()) return std::move(*log);
  std::vector<LoggedRequest> matching;
  for (LoggedRequest& request : *log) {
    if (request.operation == operation) matching.push_back(std::move(request));
  }
  return matching;
}

// The operation names of the log, in order.
inline std::vector<std::string> logged_operations(const EmulatorProcess& emulator) {
  std::vector<std::string> names;
  for (const LoggedRequest& request : logged_requests(emulator)) names.push_back(request.operation);
  return names;
}

// The one request of `operation` in the log. Fails the test when there is
// none (and returns an empty record) or more than one (and returns the
// first).
inline LoggedRequest only_request(const EmulatorProcess& emulator, std::string_view operation) {
  std::vector<LoggedRequest> found = logged_requests(emulator, operation);
  if (found.size() != 1) {
    ADD_FAILURE() << found.size() << " logged requests of " << operation << " where one was due";
  }
  return found.empty() ? LoggedRequest{} : std::move(found.front());
}

}  // namespace yorv_test

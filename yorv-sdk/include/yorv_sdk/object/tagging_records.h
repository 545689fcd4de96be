#pragma once
// Reading, replacing and deleting the tag set of an object (or of one of
// its versions). The replace sends the whole set as a JSON document with
// its Content-MD5; the read answer is a JSON document holding the set.
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "platform/runtime/async.h"
#include "platform/base/error.h"
#include "platform/http/response.h"
#include "yorv_sdk/records/common_records.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/generic_input.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/input.h"

namespace yorv_sdk {

// GET with "tagging" (empty value), and "versionId" when not empty.
struct GetObjectTaggingInput final : ObjectInputRecord<GetObjectTaggingInput> {
  GenericInput generic_input;
  std::string bucket;  // sent trimmed of white space
  std::string key;     // sent unchanged; must not be empty
  std::string version_id;

  std::string_view operation() const override { return "GetObjectTagging"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

// PUT with the query of the read and the body {"TagSet":{"Tags":[{"Key":..,
// "Value":..},..]}} ({"TagSet":{}} for an empty set), its Content-MD5 and
// Content-Length. Fails with "trans json error" (cause JsonError) when a
// tag text is not UTF-8.
struct PutObjectTaggingInput final : ObjectInputRecord<PutObjectTaggingInput> {
  GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string version_id;
  TagSet tag_set;  // the complete new set, in this order

  std::string_view operation() const override { return "PutObjectTagging"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

// DELETE with the query of the read.
struct DeleteObjectTaggingInput final : ObjectInputRecord<DeleteObjectTaggingInput> {
  GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string version_id;

  std::string_view operation() const override { return "DeleteObjectTagging"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct GetObjectTaggingOutput {
  RequestInfo request_info;
  std::string version_id;  // "x-yorv-version-id", empty when absent
  TagSet tag_set;          // "TagSet" of the body

  // Reads the whole body; "parse json error" (cause JsonError) when it is
  // not such a document.
  static asio::awaitable<Result<GetObjectTaggingOutput>> parse(HttpRequest request,
                                                               platform::http::Response response,
                                                               RequestInfo request_info,
                                                               HeaderMap meta);

  friend bool operator==(const GetObjectTaggingOutput&, const GetObjectTaggingOutput&) = default;
};

// The replace and delete answers: their bodies are not read.
struct PutObjectTaggingOutput {
  RequestInfo request_info;
  std::string version_id;  // "x-yorv-version-id", empty when absent

  static asio::awaitable<Result<PutObjectTaggingOutput>> parse(HttpRequest request,
                                                               platform::http::Response response,
                                                               RequestInfo request_info,
                                                               HeaderMap meta);

  friend bool operator==(const PutObjectTaggingOutput&, const PutObjectTaggingOutput&) = default;
};

struct DeleteObjectTaggingOutput {
  RequestInfo request_info;
  std::string version_id;  // "x-yorv-version-id", empty when absent

  static asio::awaitable<Result<DeleteObjectTaggingOutput>> parse(HttpRequest request,
                                                                  platform::http::Response response,
                                                                  RequestInfo request_info,
                                                                  HeaderMap meta);

  friend bool operator==(const DeleteObjectTaggingOutput&,
                         const DeleteObjectTaggingOutput&) = default;
};

// The replace body, compact; "trans json error" when a tag text is not UTF-8.
Result<std::string> write_put_object_tagging_body(const TagSet& tag_set);

// The read answer's body: an object whose "TagSet" member (others are
// skipped) is read as TagSet reads it, or an array holding exactly that
// one member.
platform::Result<void> read_json(const boost::json::value& value, GetObjectTaggingOutput& out);

}  // namespace yorv_sdk

#pragma once
// Records of the bucket operations: heading, listing, creating and deleting
// buckets, and the cached bucket-type answer. Inputs translate into
// requests on the bucket (or, for listing, on the service) without query
// or body; outputs read the response headers, and the listing its JSON
// body. No bucket translation can fail.
#include <boost/json/fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/async.h"
#include "platform/base/error.h"
#include "platform/http/response.h"
#include "platform/text/time.h"
#include "yorv_sdk/records/common_records.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorv_sdk/request/error.h"
#include "yorv_sdk/request/generic_input.h"
#include "yorv_sdk/request/http_request.h"
#include "yorv_sdk/request/input.h"

namespace yorv_sdk {

// Inputs. The bucket inputs have no key: key() keeps the descriptor's
// refusal, so the name check skips it.

struct HeadBucketInput final : BucketInputRecord<HeadBucketInput> {
  GenericInput generic_input;
  std::string bucket;

  HeadBucketInput() = default;
  explicit HeadBucketInput(std::string bucket_name) : bucket(std::move(bucket_name)) {}

  std::string_view operation() const override { return "HeadBucket"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct DeleteBucketInput final : BucketInputRecord<DeleteBucketInput> {
  GenericInput generic_input;
  std::string bucket;

  DeleteBucketInput() = default;
  explicit DeleteBucketInput(std::string bucket_name) : bucket(std::move(bucket_name)) {}

  std::string_view operation() const override { return "DeleteBucket"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

// Not translated itself: a cache miss sends a HeadBucketInput made from it.
struct GetBucketTypeInput {
  GenericInput generic_input;
  std::string bucket;
};

// The service-wide listing: it has no bucket, so nothing is checked.
struct ListBucketsInput final : InputTranslator {
  GenericInput generic_input;
  std::string project_name;  // "x-yorv-project-name" when not empty
  std::optional<BucketType> bucket_type;

  std::string_view operation() const override { return "ListBuckets"; }
  Result<std::string_view> bucket() const override;
  const GenericInput* generic_fields() const noexcept override { return &generic_input; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

struct CreateBucketInput final : BucketInputRecord<CreateBucketInput> {
  GenericInput generic_input;
  std::string bucket;
  std::string grant_full_control;
  std::string grant_read;
  std::string grant_read_acp;
  std::string grant_write;
  std::string grant_write_acp;
  std::string project_name;
  std::string tagging;  // "x-yorv-tagging", unchanged
  std::optional<AzRedundancyType> az_redundancy;
  std::optional<BucketType> bucket_type;
  std::optional<ACLType> acl;
  std::optional<StorageClassType> storage_class;

  CreateBucketInput() = default;
  explicit CreateBucketInput(std::string bucket_name) : bucket(std::move(bucket_name)) {}

  std::string_view operation() const override { return "CreateBucket"; }
  Result<HttpRequest> trans(const ConfigHolder& config) const override;
};

// Outputs.

struct HeadBucketOutput {
  RequestInfo request_info;
  std::string region;        // "x-yorv-bucket-region"
  std::string project_name;  // "x-yorv-project-name"
  // Each only for one of its exact texts; anything else leaves it unset.
  std::optional<AzRedundancyType> az_redundancy;
  std::optional<BucketType> bucket_type;
  std::optional<StorageClassType> storage_class;

  // Never fails: missing or unknown headers give empty or unset fields.
  static HeadBucketOutput from_headers(const std::vector<platform::http::Header>& headers,
                                       RequestInfo request_info);
  static asio::awaitable<Result<HeadBucketOutput>> parse(HttpRequest request,
                                                         platform::http::Response response,
                                                         RequestInfo request_info, HeaderMap meta);

  friend bool operator==(const HeadBucketOutput&, const HeadBucketOutput&) = default;
};

struct CreateBucketOutput {
  RequestInfo request_info;
  std::string location;  // "Location"

  static asio::awaitable<Result<CreateBucketOutput>> parse(HttpRequest request,
                                                           platform::http::Response response,
                                                           RequestInfo request_info,
                                                           HeaderMap meta);
};

struct DeleteBucketOutput {
  RequestInfo request_info;

  static asio::awaitable<Result<DeleteBucketOutput>> parse(HttpRequest request,
                                                           platform::http::Response response,
                                                           RequestInfo request_info,
                                                           HeaderMap meta);
};

// One bucket of a listing; texts kept as received.
struct ListedBucket {
  std::string creation_date;                 // "CreationDate", not parsed as a time
  std::string name;                          // "Name"
  std::string location;                      // "Location"
  std::string extranet_endpoint;             // "ExtranetEndpoint"
  std::string intranet_endpoint;             // "IntranetEndpoint"
  std::string project_name;                  // "ProjectName"
  BucketType bucket_type = BucketType::Fns;  // "BucketType": "fns" or "hns" only

  friend bool operator==(const ListedBucket&, const ListedBucket&) = default;
};

struct ListBucketsOutput {
  RequestInfo request_info;
  std::vector<ListedBucket> buckets;  // "Buckets"
  Owner owner;                        // "Owner"

  // "parse json error" (JsonError cause) for a body that does not read.
  static Result<ListBucketsOutput> from_body(std::string_view body, RequestInfo request_info);
  static asio::awaitable<Result<ListBucketsOutput>> parse(HttpRequest request,
                                                          platform::http::Response response,
                                                          RequestInfo request_info, HeaderMap meta);
};

platform::Result<void> read_json(const boost::json::value& value, ListedBucket& out);
platform::Result<void> read_json(const boost::json::value& value, ListBucketsOutput& out);

// The head answer as the bucket-type cache keeps it.
struct GetBucketTypeOutput {
  RequestInfo request_info;
  std::string region;
  std::string project_name;
  // Until when the client's cache serves this answer (inclusive).
  platform::SystemTime expire_at;
  std::optional<AzRedundancyType> az_redundancy;
  std::optional<BucketType> bucket_type;
  std::optional<StorageClassType> storage_class;

  static GetBucketTypeOutput from_head(HeadBucketOutput head, platform::SystemTime expire_at);

  friend bool operator==(const GetBucketTypeOutput&, const GetBucketTypeOutput&) = default;
};

}  // namespace yorv_sdk

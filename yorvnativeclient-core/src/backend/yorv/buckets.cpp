// The public backend's bucket operations.
#include <utility>

#include "backend/yorv/fields.h"
#include "yorv_sdk/bucket/ops.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorvnativeclient_core/backend/yorv/ostrel_yorv_client.h"

namespace yorvnativeclient_core::uni_client_yorv {

using fields::response_info;

Future<ResponseInfo> OstrelYorvClient::create_bucket(std::string bucket,
                                                     std::string bucket_type) const {
  yorv_sdk::CreateBucketInput input(std::move(bucket));
  // Case-sensitive: any other text leaves the service's default kind.
  if (bucket_type == "hns") input.bucket_type = yorv_sdk::BucketType::Hns;
  auto output = co_await yorv_sdk::create_bucket(*write_client_, input);
  // The SDK's error is already the type that callers receive, so it is passed on unchanged, here
  // and in the other operations of this backend.
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return response_info(output->request_info);
}

Future<ResponseInfo> OstrelYorvClient::delete_bucket(std::string bucket) const {
  yorv_sdk::DeleteBucketInput input(std::move(bucket));
  auto output = co_await yorv_sdk::delete_bucket(*write_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return response_info(output->request_info);
}

Future<WithResponse<YorvBucket>> OstrelYorvClient::head_bucket(std::string bucket) const {
  // The name is copied into the input, not moved, because the result below still needs it.
  yorv_sdk::HeadBucketInput input(bucket);
  auto output = co_await yorv_sdk::head_bucket(*read_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  YorvBucket result;
  result.name = std::move(bucket);
  // An answer may leave out the redundancy or the type. They then read as SingleAz and Fns, so a
  // caller cannot tell a missing value from one that the service stated.
  result.az_redundancy =
      yorv_sdk::as_text(output->az_redundancy.value_or(yorv_sdk::AzRedundancyType::SingleAz));
  result.bucket_type = yorv_sdk::as_text(output->bucket_type.value_or(yorv_sdk::BucketType::Fns));
  result.project_name = std::move(output->project_name);
  co_return WithResponse<YorvBucket>(std::move(result), response_info(output->request_info));
}

// Returns the type as an enum where head_bucket returns text. Both fall back to Fns, so they agree
// on a bucket whose answer names no type; a change to one default should be made in both.
Future<WithResponse<yorv_sdk::BucketType>> OstrelYorvClient::get_bucket_type(
    std::string bucket) const {
  yorv_sdk::GetBucketTypeInput input;
  input.bucket = std::move(bucket);
  auto output = co_await yorv_sdk::get_bucket_type(*read_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return WithResponse<yorv_sdk::BucketType>(
      output->bucket_type.value_or(yorv_sdk::BucketType::Fns), response_info(output->request_info));
}

// Sends no request: the bucket is ignored and the error arrives through the Future, so callers
// handle it like any failed call.
Future<WithResponse<BucketQuota>> OstrelYorvClient::get_bucket_quota(std::string) const {
  co_return std::unexpected(
      uni_client::unsupported_operation("get_bucket_quota", uni_client::kYorvBackend));
}

Future<WithResponse<std::vector<YorvBucket>>> OstrelYorvClient::list_buckets(
    std::optional<std::string> project_name, std::optional<std::string> bucket_type) const {
  yorv_sdk::ListBucketsInput input;
  // Without a project name the field keeps its initial value, and no filter is set here.
  if (project_name) input.project_name = std::move(*project_name);
  // Any text but the two type names lists buckets of every type.
  if (bucket_type == "fns") input.bucket_type = yorv_sdk::BucketType::Fns;
  // An empty optional equals neither name, so an absent type behaves like unknown text. The match
  // is exact: "hns" sets the filter, "HNS" does not.
  if (bucket_type == "hns") input.bucket_type = yorv_sdk::BucketType::Hns;
  auto output = co_await yorv_sdk::list_buckets(*read_client_, input);
  if (!output) co_return std::unexpected(std::move(output.error()));
  std::vector<YorvBucket> buckets;
  buckets.reserve(output->buckets.size());
  for (yorv_sdk::ListedBucket& listed : output->buckets) {
    // The reference is good only until the next emplace_back could move the elements. It is used
    // within this one pass, and the reserve above also rules out regrowth.
    YorvBucket& bucket = buckets.emplace_back();
    bucket.name = std::move(listed.name);
    bucket.creation_date = std::move(listed.creation_date);
    // Unlike head_bucket, this has no fallback, as a listed type is not optional. The listing sets
    // no az_redundancy, which keeps its initial value.
    bucket.bucket_type = yorv_sdk::as_text(listed.bucket_type);
    bucket.project_name = std::move(listed.project_name);
  }
  co_return WithResponse<std::vector<YorvBucket>>(std::move(buckets),
                                                  response_info(output->request_info));
}

// Refused without a request, in the same way as get_bucket_quota; all five arguments are ignored.
Future<WithResponse<NamespaceList>> OstrelYorvClient::list_namespaces(std::string, std::int64_t,
                                                                      std::string, std::string,
                                                                      std::string) const {
  co_return std::unexpected(
      uni_client::unsupported_operation("list_namespaces", uni_client::kYorvBackend));
}

}  // namespace yorvnativeclient_core::uni_client_yorv

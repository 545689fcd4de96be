// Construction of the Drell backend's two clients, the namespace rule, and
// the operations answered without a request.
#include "yorvnativeclient_core/backend/drell/ostrel_drell_client.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "backend/drell/fields.h"
#include "drell_sdk/credential/credentials.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::uni_client_drell {
namespace {

using namespace std::chrono_literals;

// OAuth is tried first; anything else becomes static keys. Only the OAuth path can fail here, and
// its error is turned into the core's error type.
yorv_sdk::Result<drell_sdk::credential::Credentials> credentials_of(
    const yorv_client::AuthType& auth) {
  if (const yorv_client::AuthType::OAuth* oauth = auth.oauth()) {
    // A missing refresh token is handed over as an empty string.
    auto credentials = drell_sdk::credential::Credentials::new_oauth(
        oauth->access_token, oauth->refresh_token.value_or(std::string()));
    if (!credentials) return std::unexpected(common::new_yorv_error(credentials.error().display()));
    return std::move(*credentials);
  }
  // When no access key is given either, a default-constructed one is used, so this function
  // reports no error for absent credentials.
  const yorv_client::AuthType::AccessKey keys =
      auth.access_key() ? *auth.access_key() : yorv_client::AuthType::AccessKey{};
  return drell_sdk::credential::Credentials::static_keys(keys.ak, keys.sk, keys.security_token);
}

// Negative durations become zero: -5 gives 0 ms and 1500 gives 1500 ms.
std::chrono::milliseconds milliseconds(std::int64_t value) {
  return std::chrono::milliseconds(std::max<std::int64_t>(value, 0));
}

// Turns the options into one configured SDK client. create calls it twice with the same arguments,
// so a setting changed here applies to the read and the write client alike.
yorv_sdk::Result<drell_sdk::client::Client> build_client(
    const OstrelDrellOptions& options, const drell_sdk::credential::Credentials& credentials,
    const yorv_client::Timeouts& timeouts) {
  drell_sdk::client::ClientBuilder builder = drell_sdk::client::Client::builder(credentials);
  drell_sdk::config::ClientConfig& config = builder.config().config();
  config.endpoint = options.endpoint;
  config.region = options.region;
  config.user_agent_product_name = std::string(kUserAgentProduct);
  config.user_agent_software_name = std::string(kUserAgentModule);
  config.user_agent_software_version = std::string(kUserAgentVersion);
  config.request_timeout = milliseconds(timeouts.request_timeout_ms);
  config.connect_timeout = milliseconds(timeouts.connection_timeout_ms);
  // Bounds for the pause between retries; how many retries there are comes from the options below.
  config.retry.base_delay = 100ms;
  config.retry.max_delay = 30s;
  // Below 0 means no retries, as on the other backends: its low 32 bits
  // would ask for billions.
  config.retry.max_retries =
      static_cast<std::uint32_t>(std::max<std::int64_t>(options.max_retry_count, 0));
  // A negative count would turn into a huge number when cast to an unsigned type, so it is raised
  // to 0 first.
  config.pool_max_idle_per_host =
      static_cast<std::size_t>(std::max<std::int64_t>(timeouts.max_connections, 0));
  config.extra_root_certificate = options.extra_root_certificate;
  config.auth_enabled = true;
  config.enable_crc64_check = options.enable_crc;
  config.auto_content_type = true;
  // The option is stated the other way round: left unset or false it gives asynchronous file
  // access, and only an explicit true turns that off.
  config.async_file_io = !options.blocking_file_io.value_or(false);
  if (options.user_agent) {
    builder.config().add_user_agent_kv(options.user_agent->first, options.user_agent->second);
  }
  builder.runtime(options.runtime);
  auto client = std::move(builder).build();
  if (!client) return std::unexpected(common::new_yorv_error(client.error().display()));
  return std::move(*client);
}

}  // namespace

// Splits "instance#space" at the first '#', so "a#b#c" gives "a" and "b#c". Text without a '#' is
// an error, but the parts are not checked further: "a#" passes with an empty space.
yorv_sdk::Result<std::pair<std::string, std::string>> split_instance_space(std::string bucket) {
  if (bucket.empty()) return std::unexpected(common::new_yorv_error("empty namespace"));
  const std::size_t hash = bucket.find('#');
  if (hash == std::string::npos)
    return std::unexpected(common::new_yorv_error("invalid namespace"));
  return std::pair<std::string, std::string>(bucket.substr(0, hash), bucket.substr(hash + 1));
}

// Builds the credentials, then the read client, then the write client, and returns the first error
// met, so a client object exists only when all three succeeded.
yorv_sdk::Result<std::shared_ptr<OstrelDrellClient>> OstrelDrellClient::create(
    OstrelDrellOptions options) {
  auto credentials = credentials_of(options.auth_type);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  // Without timeouts in the options the default-constructed set is used for both clients.
  const yorv_client::Timeouts timeouts = options.timeouts.value_or(yorv_client::Timeouts{});
  auto read = build_client(options, *credentials, timeouts);
  if (!read) return std::unexpected(std::move(read.error()));
  auto write = build_client(options, *credentials, timeouts);
  if (!write) return std::unexpected(std::move(write.error()));
  // Whether OAuth is in use is recorded once, from the credentials actually built.
  // refresh_credential relies on this flag later.
  return std::make_shared<OstrelDrellClient>(std::move(*read), std::move(*write),
                                             credentials->oauth() != nullptr);
}

OstrelDrellClient::OstrelDrellClient(drell_sdk::client::Client read_client,
                                     drell_sdk::client::Client write_client, bool oauth)
    : read_client_(std::move(read_client)), write_client_(std::move(write_client)), oauth_(oauth) {}

// Refused without a request, as are the other bucket, tag, version and signing operations below.
// The arguments are unnamed because none is looked at, so even a malformed bucket gets the
// "unsupported" error.
Future<ResponseInfo> OstrelDrellClient::create_bucket(std::string, std::string) const {
  co_return fields::refused("create_bucket");
}

Future<ResponseInfo> OstrelDrellClient::delete_bucket(std::string) const {
  co_return fields::refused("delete_bucket");
}

Future<WithResponse<YorvBucket>> OstrelDrellClient::head_bucket(std::string) const {
  co_return fields::refused("head_bucket");
}

// Answers with the same type for every name, with empty response information since nothing was
// sent. Success here does not show that the bucket exists or that its name is well formed.
Future<WithResponse<yorv_sdk::BucketType>> OstrelDrellClient::get_bucket_type(std::string) const {
  co_return WithResponse<yorv_sdk::BucketType>(yorv_sdk::BucketType::Hns, ResponseInfo{});
}

Future<WithResponse<std::vector<YorvBucket>>> OstrelDrellClient::list_buckets(
    std::optional<std::string>, std::optional<std::string>) const {
  co_return fields::refused("list_buckets");
}

Future<WithResponse<VersionList>> OstrelDrellClient::list_versions(std::string, std::string,
                                                                   std::int64_t, std::string,
                                                                   std::string, std::string) const {
  co_return fields::refused("list_versions");
}

Future<WithResponse<StringMap>> OstrelDrellClient::get_object_tags(std::string, std::string) const {
  co_return fields::refused("get_object_tags");
}

Future<ResponseInfo> OstrelDrellClient::put_object_tags(std::string, std::string, StringMap) const {
  co_return fields::refused("put_object_tags");
}

Future<ResponseInfo> OstrelDrellClient::delete_object_tags(std::string, std::string) const {
  co_return fields::refused("delete_object_tags");
}

Future<WithResponse<MultipartUploadList>> OstrelDrellClient::list_multipart_uploads(
    std::string, std::string, std::string, std::string, std::int64_t) const {
  co_return fields::refused("list_multipart_uploads");
}

Future<SignedUrl> OstrelDrellClient::pre_signed_url(std::string, std::string, std::string,
                                                    std::int64_t, StringMap, StringMap, std::string,
                                                    std::optional<bool>, bool) const {
  co_return fields::refused("pre_signed_url");
}

Future<WithResponse<AppendResult>> OstrelDrellClient::append_object_from_file(
    std::string bucket, std::string, std::string, std::int64_t, std::optional<std::int64_t>,
    std::optional<std::uint64_t>, WriteParameters, std::optional<RateLimiter>) const {
  // The namespace is checked before the refusal, so a malformed bucket is reported as such and
  // only a well-formed one gets the "unsupported" error.
  if (auto split = split_instance_space(std::move(bucket)); !split) {
    co_return std::unexpected(std::move(split.error()));
  }
  co_return fields::refused("append_object_from_file");
}

Future<WithResponse<AppendResult>> OstrelDrellClient::append_object_from_buffer(
    std::string bucket, std::string, std::optional<ChunkSequence>, std::int64_t,
    std::optional<std::int64_t>, std::optional<std::uint64_t>, WriteParameters,
    std::optional<RateLimiter>) const {
  // The same order as for appending from a file, which keeps the errors of both variants alike.
  if (auto split = split_instance_space(std::move(bucket)); !split) {
    co_return std::unexpected(std::move(split.error()));
  }
  co_return fields::refused("append_object_from_buffer");
}

// Stops the token renewals of both clients and does nothing else: no request is cancelled here,
// and clients with static keys are left as they are.
asio::awaitable<void> OstrelDrellClient::shutdown() const {
  // A closed client may still be referenced: its token renewals end with
  // it, not with the last reference.
  for (const drell_sdk::client::Client* client : {&read_client_, &write_client_}) {
    const auto credentials = client->credentials();
    // Credentials may be absent or not OAuth, so both are tested before stopping.
    if (credentials && credentials->oauth()) credentials->oauth()->stop();
  }
  co_return;
}

// Replaces the static keys of both clients at run time. With OAuth credentials it fails and
// changes nothing.
Future<void> OstrelDrellClient::refresh_credential(
    std::string ak, std::string sk, std::optional<std::string> security_token) const {
  if (oauth_) {
    // Static keys in place of renewed tokens would change how the client
    // authenticates behind its caller's back.
    co_return std::unexpected(common::new_yorv_error(
        "refresh_credential not supported for drell client with oauth credentials"));
  }
  const auto credentials = drell_sdk::credential::Credentials::static_keys(
      std::move(ak), std::move(sk), std::move(security_token));
  {
    // Both clients are updated under one lock. Otherwise two refreshes at once could interleave
    // and leave the write client with one caller's keys and the read client with the other's.
    std::lock_guard lock(refresh_mutex_);
    write_client_.refresh_credential(credentials);
    read_client_.refresh_credential(credentials);
  }
  co_return yorv_sdk::Result<void>{};
}

}  // namespace yorvnativeclient_core::uni_client_drell

// The in-house backend: its caches of SDK clients by bucket, and the slots
// that need no request.
#include "yorvnativeclient_core/backend/qorvel_yorv/qorvel_yorv_client.h"

#include <map>
#include <utility>

#include "backend/qorvel_yorv/fields.h"
#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv {
namespace {

// The backend name put into each refusal, so that the caller can tell which backend lacks the
// operation.
constexpr std::string_view kBackend = uni_client::kQorvelYorvBackend;

// Answers an unsupported operation with an error in the awaited result, not with an exception. The
// coroutine keeps only a view of the name, and may run after the calling slot has returned, so
// callers must pass text that outlives it, as the string literals below do.
template <class T>
Future<T> refuse(std::string_view operation) {
  co_return std::unexpected(uni_client::unsupported_operation(operation, kBackend));
}

}  // namespace

// One task runtime is made here and shared by every client this set builds. The members after
// options_ are initialised from it, so options_ has to stay declared before them.
BucketClients::BucketClients(QorvelYorvOptions options)
    : options_(std::move(options)),
      runtime_(std::make_shared<yorv_client::TaskRuntime>(options_.runtime)),
      ak_(options_.ak),
      sk_(options_.sk) {}

std::size_t BucketClients::cached() const {
  std::shared_lock lock(mutex_);
  return clients_.size();
}

// Returns the cached client of a bucket or builds and stores one. No lock is held while building,
// as that may suspend; the price is that two callers may build for the same bucket at once, and
// that the keys may change meanwhile. Both cases are settled once the build is done.
asio::awaitable<yorv_sdk::Result<std::shared_ptr<qorvel_yorv_sdk::YorvClientImpl>>>
BucketClients::get_client(std::string bucket) const {
  if (bucket.empty()) co_return std::unexpected(common::new_yorv_error("bucket is empty"));
  {
    // A shared lock is enough for the lookup, so calls for known buckets do not wait for one
    // another. The block ends the lock before the build.
    std::shared_lock lock(mutex_);
    if (const auto found = clients_.find(bucket); found != clients_.end()) co_return found->second;
  }
  // Noted before the build reads the keys, so that any refresh from here on shows as a changed
  // number.
  std::uint64_t generation = 0;
  {
    std::lock_guard keys(keys_mutex_);
    generation = keys_generation_;
  }
  auto built = co_await build(bucket);
  if (!built) co_return built;
  std::unique_lock lock(mutex_);
  // Of two builds at once the first stored stays.
  const auto [slot, inserted] = clients_.try_emplace(std::move(bucket), std::move(*built));
  if (inserted) {
    // A refresh while it was built did not find it among the clients.
    std::lock_guard keys(keys_mutex_);
    // Say the number was 3 before the build and a refresh made it 4: the new client may hold the
    // old keys, so it gets the current ones now. The locks are taken in the order mutex_, then
    // keys_mutex_; refresh_credential never holds both, so the two cannot block each other.
    if (keys_generation_ != generation) {
      slot->second->refresh_credentials(ak_, sk_, token_.value_or(std::string()));
    }
  }
  co_return slot->second;
}

// Turns the options into an SDK configuration, picks the credentials and builds the client.
// Nothing is cached here; that is up to get_client.
asio::awaitable<yorv_sdk::Result<std::shared_ptr<qorvel_yorv_sdk::YorvClientImpl>>>
BucketClients::build(std::string bucket) const {
  qorvel_yorv_sdk::ConfigHolder config;
  if (const auto* quib = options_.service_domain_type.quib()) {
    config.service_name = quib->service_name;
    if (quib->idc) config.idc = *quib->idc;
    if (quib->further_text) config.vexo_idc = *quib->further_text;
    if (quib->cluster) config.cluster = *quib->cluster;
    if (quib->addr_family) config.addr_family = *quib->addr_family;
    config.use_vexo = quib->flag;
  } else {
    const auto* address = options_.service_domain_type.endpoint();
    // Reached when the options name neither kind of service, or an address without its endpoint.
    // This shows up on the first request for a bucket, not when the backend is created.
    if (address == nullptr || !address->endpoint) {
      co_return std::unexpected(common::new_yorv_error("endpoint is None"));
    }
    std::string_view endpoint = *address->endpoint;
    if (endpoint.starts_with("https://")) {
      config.scheme = "https";
      endpoint.remove_prefix(8);
    } else if (endpoint.starts_with("http://")) {
      endpoint.remove_prefix(7);
    }
    config.endpoint = std::string(endpoint);
    config.region = address->region;
  }
  // A negative count is raised to 0 before the cast. Without that, -1 would become the largest
  // unsigned value and mean almost endless retries.
  config.max_retry_count =
      static_cast<std::uint64_t>(std::max<std::int64_t>(options_.max_retry_count, 0));
  const yorv_client::Timeouts timeouts = options_.timeouts.value_or(yorv_client::Timeouts{});
  // Here and for the two limits below, zero or a negative number means "not set" and keeps the
  // configuration's default.
  if (timeouts.request_timeout_ms > 0)
    config.request_timeout = static_cast<std::uint64_t>(timeouts.request_timeout_ms);
  if (timeouts.connection_timeout_ms > 0) {
    config.connection_timeout = static_cast<std::uint64_t>(timeouts.connection_timeout_ms);
  }
  if (timeouts.max_connections > 0)
    config.max_connections = static_cast<std::uint64_t>(timeouts.max_connections);
  config.enable_crc = options_.enable_crc;
  config.verify_tls = options_.verify_tls_certificate;
  if (options_.backend_flag) config.blocking_file_read = *options_.backend_flag;
  config.user_agent_product = std::string(kUserAgentProduct);
  config.user_agent_name = std::string(kUserAgentModule);
  config.user_agent_version = std::string(kUserAgentVersion);
  if (options_.user_agent) {
    config.user_agent_extras = std::map<std::string, std::string>{*options_.user_agent};
  }

  qorvel_yorv_sdk::Credentials credentials;
  {
    // Taken so that key, secret and token come from the same refresh and not half from each. The
    // block frees the lock before the builder suspends.
    std::lock_guard lock(keys_mutex_);
    // A token decides first, then a non-empty secret; with neither, ak_ alone is used as a key
    // bound to this bucket. This still needs the bucket name, so the name is moved into the
    // builder only afterwards.
    if (token_) {
      credentials = qorvel_yorv_sdk::Credentials::with_token(ak_, sk_, *token_);
    } else if (!sk_.empty()) {
      credentials = qorvel_yorv_sdk::Credentials::access_key(ak_, sk_);
    } else {
      credentials = qorvel_yorv_sdk::Credentials::bucket_key(bucket, ak_);
    }
  }
  qorvel_yorv_sdk::YorvClientBuilder builder;
  builder.bucket(std::move(bucket))
      .config(std::move(config))
      .credentials(std::move(credentials))
      .runtime(runtime_)
      .discovery(options_.discovery);
  auto built = co_await builder.build();
  if (!built) co_return std::unexpected(fields::error_of(std::move(built.error())));
  co_return std::move(*built);
}

// Stores the new keys first and then hands them to the cached clients. This order matters: a
// client being built meanwhile is either already in the map and found by the loop, or is stored
// later and sees the changed number in get_client. The other way round, one could slip through
// with old keys.
void BucketClients::refresh_credential(std::string ak, std::string sk,
                                       std::optional<std::string> token) const {
  {
    std::lock_guard lock(keys_mutex_);
    ak_ = ak;
    sk_ = sk;
    token_ = token;
    ++keys_generation_;
  }
  // Shared, because the map itself does not change, only the clients it points to; lookups go on
  // during a refresh.
  std::shared_lock lock(mutex_);
  for (const auto& [bucket, client] : clients_) {
    client->refresh_credentials(ak, sk, token.value_or(std::string()));
  }
}

// Reads and writes get separate sets, each with its own clients and runtime. The options are
// copied for reads_ and moved for writes_, so reads_ must stay declared first, or it would copy
// emptied options.
QorvelYorvClient::QorvelYorvClient(QorvelYorvOptions options)
    : reads_(options), writes_(std::move(options)) {}

// Builds no SDK client and sends nothing, so bad options, such as a missing endpoint, come to
// light only with the first call that needs a client.
yorv_sdk::Result<std::shared_ptr<uni_client::UniClient>> create_qorvel_yorv_client(
    QorvelYorvOptions options) {
  return std::make_shared<QorvelYorvClient>(std::move(options));
}

Future<ResponseInfo> QorvelYorvClient::create_bucket(std::string, std::string) const {
  return refuse<ResponseInfo>("create_bucket");
}
Future<ResponseInfo> QorvelYorvClient::delete_bucket(std::string) const {
  return refuse<ResponseInfo>("delete_bucket");
}
Future<WithResponse<YorvBucket>> QorvelYorvClient::head_bucket(std::string) const {
  return refuse<WithResponse<YorvBucket>>("head_bucket");
}
Future<WithResponse<BucketQuota>> QorvelYorvClient::get_bucket_quota(std::string) const {
  return refuse<WithResponse<BucketQuota>>("get_bucket_quota");
}
Future<WithResponse<std::vector<YorvBucket>>> QorvelYorvClient::list_buckets(
    std::optional<std::string>, std::optional<std::string>) const {
  return refuse<WithResponse<std::vector<YorvBucket>>>("list_buckets");
}
Future<WithResponse<NamespaceList>> QorvelYorvClient::list_namespaces(std::string, std::int64_t,
                                                                      std::string, std::string,
                                                                      std::string) const {
  return refuse<WithResponse<NamespaceList>>("list_namespaces");
}
Future<ResponseInfo> QorvelYorvClient::rename_folder(std::string, std::string, std::string, bool,
                                                     bool) const {
  return refuse<ResponseInfo>("rename_folder");
}
Future<ResponseInfo> QorvelYorvClient::put_object_tags(std::string, std::string, StringMap) const {
  return refuse<ResponseInfo>("put_object_tags");
}
Future<WithResponse<StringMap>> QorvelYorvClient::get_object_tags(std::string, std::string) const {
  return refuse<WithResponse<StringMap>>("get_object_tags");
}
Future<ResponseInfo> QorvelYorvClient::delete_object_tags(std::string, std::string) const {
  return refuse<ResponseInfo>("delete_object_tags");
}
Future<SignedUrl> QorvelYorvClient::pre_signed_url(std::string, std::string, std::string,
                                                   std::int64_t, StringMap, StringMap, std::string,
                                                   std::optional<bool>, bool) const {
  return refuse<SignedUrl>("pre_signed_url");
}

// A fixed answer for any bucket name, given without a request; hence the response information is
// empty.
Future<WithResponse<yorv_sdk::BucketType>> QorvelYorvClient::get_bucket_type(std::string) const {
  co_return WithResponse<yorv_sdk::BucketType>(yorv_sdk::BucketType::Fns, ResponseInfo{});
}

asio::awaitable<void> QorvelYorvClient::shutdown() const {
  co_return;
}

Future<void> QorvelYorvClient::refresh_credential(std::string ak, std::string sk,
                                                  std::optional<std::string> security_token) const {
  {
    // Lets one refresh run at a time over both sets. Without it, two refreshes with keys A and B
    // could leave the writes on B and the reads on A.
    std::lock_guard lock(refresh_mutex_);
    // The first set gets copies because the second call moves the same strings away; swapping the
    // lines without swapping the moves would give one set empty keys.
    writes_.refresh_credential(ak, sk, security_token);
    reads_.refresh_credential(std::move(ak), std::move(sk), std::move(security_token));
  }
  co_return yorv_sdk::Result<void>();
}

}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv

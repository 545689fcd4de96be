/*
 * Assembles a client from its builder and lets its credentials be replaced while it is in use. The
 * builder freezes the configuration, settles the runtime, creates the transport and only then
 * constructs the client. Credentials and the signer derived from them are stored as a pair that
 * refreshes replace together.
 */
#include "qorvel_yorv_sdk/client/client.h"

namespace qorvel_yorv_sdk {

asio::awaitable<void> PlatformAsyncRuntime::sleep(std::chrono::nanoseconds duration) {
  co_await platform::sleep(duration);
}

// A runtime set explicitly wins, then the current one, then the global one.
std::shared_ptr<platform::Runtime> PlatformAsyncRuntime::platform_runtime() {
  if (runtime_) return runtime_;
  if (auto current = platform::Runtime::current_shared()) return current;
  return platform::Runtime::global();
}

YorvClientImpl::YorvClientImpl(std::string bucket, std::shared_ptr<YorvTransport> transport,
                               std::shared_ptr<const ConfigHolder> config,
                               std::shared_ptr<AsyncRuntime> runtime, Credentials credentials)
    : bucket_(std::move(bucket)),
      transport_(std::move(transport)),
      config_(std::move(config)),
      runtime_(std::move(runtime)),
      credentials_(std::make_shared<const Credentials>(credentials)),
      signer_(Signer::create(credentials)) {}

bool YorvClientImpl::refresh_credentials(std::string ak, std::string sk,
                                         std::string security_token) {
  // Serialises refreshes; two interleaved ones could leave the credentials of one beside the
  // signer of the other.
  std::lock_guard lock(refresh_mutex_);
  const std::shared_ptr<const Credentials> current = credentials_.load();
  // The kind chosen at construction is kept. For a bucket key the `security_token` argument is
  // ignored.
  Credentials next = current->kind == Credentials::Kind::BucketKey
                         ? Credentials::bucket_key(std::move(ak), std::move(sk))
                         : Credentials::with_token(std::move(ak), std::move(sk),
                                                   std::move(security_token));
  // Created before either store, so an exception here leaves the old pair in place.
  std::shared_ptr<const Signer> signer = Signer::create(next);
  credentials_.store(std::make_shared<const Credentials>(std::move(next)));
  signer_.store(std::move(signer));
  return true;
}

asio::awaitable<Result<std::shared_ptr<YorvClientImpl>>> YorvClientBuilder::build() {
  if (bucket_.empty()) co_return client_error("bucket not set");
  // Must come before the next line, which moves the configuration into a const object.
  config_.gen_user_agent();
  auto config = std::make_shared<const ConfigHolder>(std::move(config_));
  if (!runtime_) runtime_ = std::make_shared<PlatformAsyncRuntime>();
  std::shared_ptr<platform::Runtime> platform_runtime = runtime_->platform_runtime();
  // `bucket_` and `config` are passed without a move because the client needs them below.
  // `config_` and `discovery_` are already given up, even if this fails, so a builder serves for
  // one call.
  auto transport = co_await YorvTransport::create(bucket_, config, std::move(platform_runtime),
                                                  std::move(discovery_));
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  auto client = std::make_shared<YorvClientImpl>(std::move(bucket_), std::move(*transport),
                                                 std::move(config), std::move(runtime_),
                                                 std::move(credentials_));
  co_return client;
}

}  // namespace qorvel_yorv_sdk

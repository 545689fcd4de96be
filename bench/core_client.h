// The core client of a benchmark, built as construction builds it, over
// the public backend, against one of the bench's own servers: the server
// is the bucket's own host (the URL is endpoint + "/" + key) and checks no
// signature.
//
//   auto client = bench::core_client(server.endpoint(), runtime);
//   if (!client) return 1;
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "yorvnativeclient_core/client/yorv_client.h"

namespace bench {

inline std::shared_ptr<yorvnativeclient_core::yorv_client::YorvClient> core_client(
    const std::string& endpoint, std::shared_ptr<platform::Runtime> runtime) {
  namespace core = yorvnativeclient_core::yorv_client;
  core::YorvClientOptions options;
  options.auth_type = core::AuthType::AccessKey{"AKBENCH", "SKBENCH", std::nullopt};
  options.service_domain_type = core::ServiceDomainType::Endpoint{"bench", endpoint};
  options.shared_runtime = runtime;
  core::ConstructionSettings settings;
  settings.is_custom_domain = true;
  auto built = runtime->block_on(core::YorvClient::with_runtime_inner(options, runtime, settings));
  if (!built || !*built) {
    std::fprintf(stderr, "cannot build the client\n");
    return nullptr;
  }
  return std::move(**built);
}

}  // namespace bench

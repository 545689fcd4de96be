#pragma once
// The storage backend of the in-house variant of the service.
//
// Seam: the in-house SDK and its backend are not built yet. Until they
// are, building the backend fails with a client error, after every check
// the construction makes of the options.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/runtime/runtime.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/client/yorv_client_options.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv {

struct QorvelYorvOptions {
  std::shared_ptr<platform::Runtime> runtime;
  yorv_client::ServiceDomainType service_domain_type;
  std::string ak;
  std::string sk;
  std::int64_t max_retry_count = 3;
  bool enable_crc = true;
  std::optional<yorv_client::Timeouts> timeouts;
  std::optional<std::pair<std::string, std::string>> user_agent;
  bool verify_tls_certificate = true;
  std::optional<bool> backend_flag;
};

inline constexpr std::string_view kQorvelYorvUnavailable =
    "qorvel_yorv backend is not available in this build";

// Fails with kQorvelYorvUnavailable until the backend is built.
yorv_sdk::Result<std::shared_ptr<uni_client::UniClient>> create_qorvel_yorv_client(
    QorvelYorvOptions options);

}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv

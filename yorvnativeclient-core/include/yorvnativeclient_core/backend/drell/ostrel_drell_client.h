#pragma once
// The storage backend of the Drell service.
//
// Seam: the Drell SDK and its backend are not built yet. Until they are,
// building the backend fails with a client error, after every check the
// construction makes of the options.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/client/yorv_client_options.h"

namespace yorvnativeclient_core::uni_client_drell {

struct OstrelDrellOptions {
  // Either form; OAuth becomes the Drell SDK's bearer credentials.
  yorv_client::AuthType auth_type;
  std::string region;
  std::string endpoint;  // empty: the region's default
  std::int64_t max_retry_count = 3;
  bool enable_crc = true;
  std::optional<yorv_client::Timeouts> timeouts;
  std::optional<std::pair<std::string, std::string>> user_agent;
  bool verify_tls_certificate = true;
  std::optional<bool> backend_flag;
};

inline constexpr std::string_view kOstrelDrellUnavailable =
    "drell backend is not available in this build";

// Fails with kOstrelDrellUnavailable until the backend is built.
yorv_sdk::Result<std::shared_ptr<uni_client::UniClient>> create_ostrel_drell_client(
    OstrelDrellOptions options);

}  // namespace yorvnativeclient_core::uni_client_drell

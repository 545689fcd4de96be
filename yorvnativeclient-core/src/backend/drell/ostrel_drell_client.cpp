#include "yorvnativeclient_core/backend/drell/ostrel_drell_client.h"

#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::uni_client_drell {

yorv_sdk::Result<std::shared_ptr<uni_client::UniClient>> create_ostrel_drell_client(
    OstrelDrellOptions) {
  return std::unexpected(common::new_yorv_error(kOstrelDrellUnavailable));
}

}  // namespace yorvnativeclient_core::uni_client_drell

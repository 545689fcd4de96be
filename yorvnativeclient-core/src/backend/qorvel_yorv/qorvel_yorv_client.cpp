#include "yorvnativeclient_core/backend/qorvel_yorv/qorvel_yorv_client.h"

#include "yorvnativeclient_core/common/error.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv {

yorv_sdk::Result<std::shared_ptr<uni_client::UniClient>> create_qorvel_yorv_client(
    QorvelYorvOptions) {
  return std::unexpected(common::new_yorv_error(kQorvelYorvUnavailable));
}

}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv

/*
 * Answers each request for an Ostrel Drell client with the same unavailable error, whatever
 * options it is given.
 */
#include "yorvnativeclient_core/uni_client_drell.h"

#include "yorvnativeclient_core/common_error.h"

namespace yorvnativeclient_core::uni_client_drell {

yorv_sdk::Result<std::shared_ptr<uni_client::UniClient>> create_ostrel_drell_client(
    OstrelDrellOptions) {
  return std::unexpected(common::new_yorv_error(kOstrelDrellUnavailable));
}

}  // namespace yorvnativeclient_core::uni_client_drell

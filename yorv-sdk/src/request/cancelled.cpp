/*
 * Turns a cancelled call into a client error with a fixed message and no cause.
 */
#include "yorv_sdk/request/cancelled.h"

#include <string>

namespace yorv_sdk {

YorvError cancelled_error() {
  return YorvError::client_error(std::string(kCancelledMessage));
}

}  // namespace yorv_sdk

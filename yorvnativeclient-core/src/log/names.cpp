/*
 * Gives the names of the common and audit logs, taken from LOG_GUARD once a set-up has filled it
 * and from fixed defaults before.
 */
#include "yorvnativeclient_core/log/names.h"

#include "yorvnativeclient_core/log/setup.h"

namespace yorvnativeclient_core::common {

std::string_view get_common_log() noexcept {
  const LogGuard* guard = LOG_GUARD.get();
  return guard != nullptr ? std::string_view(guard->common_log) : "common";
}

std::string_view get_audit_log() noexcept {
  const LogGuard* guard = LOG_GUARD.get();
  return guard != nullptr ? std::string_view(guard->audit_log) : "audit";
}

}  // namespace yorvnativeclient_core::common

#pragma once
// The targets under which the core writes its log records: the common log
// for general records, the audit log for the lines about storage requests.
// The module path of a record stays its own field, never its target.
//
// "common" and "audit" until a log set-up (log_setup.h) completes, then the
// names that set-up was given, for the rest of the process. Reading them
// takes no lock; the texts stay valid until the process ends.
#include <string_view>

namespace yorvnativeclient_core::common {

std::string_view get_common_log() noexcept;
std::string_view get_audit_log() noexcept;

}  // namespace yorvnativeclient_core::common

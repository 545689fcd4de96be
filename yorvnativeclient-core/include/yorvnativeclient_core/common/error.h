#pragma once
// Errors made by the core, translation of the other storage SDKs' errors into
// the one error of every core operation, storage-class texts and single
// header lookups.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drell_sdk/error/error.h"
#include "qorvel_yorv_sdk/request/error.h"
#include "yorv_sdk/records/enumeration.h"
#include "yorv_sdk/request/error.h"

namespace yorvnativeclient_core::common {

// A client error with this message, no cause and an empty request URL: the
// same error the SDK's own client-error constructor makes.
yorv_sdk::YorvError new_yorv_error(std::string_view message);
yorv_sdk::YorvError new_yorv_error_with_string(std::string message);

// A Drell server error becomes a server error (absent request id, headers and
// status become empty, empty and 0); every other Drell error a client error
// carrying its display text, caused by an HTTP request error when the
// exchange (or its last attempt) failed in transport.
yorv_sdk::YorvError trans_drell_error(drell_sdk::error::Error error);

// Field by field: the client error keeps its message and cause kind and
// payload; the server error its message, code, host id, resource, request
// id, ec, headers and status.
yorv_sdk::YorvError trans_qorvel_yorv_error(qorvel_yorv_sdk::YorvError error);

// A head refused with 404 has no body to say what is missing: such an error
// gets, after its message (if any), that the object (bucket and key) does
// not exist. Any other error is returned as it is.
yorv_sdk::YorvError name_missing_object(yorv_sdk::YorvError error, std::string_view bucket,
                                        std::string_view key);

// The class whose name equals `text` byte for byte, else nothing.
std::optional<yorv_sdk::StorageClassType> trans_storage_class(std::string_view text) noexcept;
std::optional<yorv_sdk::StorageClassType> trans_storage_class(std::string&& text) noexcept;
std::optional<yorv_sdk::StorageClassType> trans_storage_class(const char* text) noexcept;

// The value stored under exactly `name` (no case folding), empty when absent.
// Maps hold header names in lower case.
std::string_view get_header_value_str(const std::unordered_map<std::string, std::string>& headers,
                                      std::string_view name);
std::string get_header_value_string(const std::unordered_map<std::string, std::string>& headers,
                                    std::string_view name);

}  // namespace yorvnativeclient_core::common

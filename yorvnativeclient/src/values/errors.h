#pragma once
// The error record every failure carries into Python, and the exception
// that carries it.
//
// A failure is first a PendingError: a plain value that needs no
// interpreter lock, so that it can be made on a thread that released the
// lock. It becomes Python objects only when raised.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "yorv_sdk/request/error.h"

namespace yorvnativeclient {

struct ErrorRecord {
  std::string message;
  std::optional<std::int64_t> status_code;
  std::string ec;
  std::string request_id;
};

struct PendingError {
  ErrorRecord record;
};

// Never fails. The secret parts of a request (its URL, headers) are
// dropped; only the message, status, ec and request id travel.
PendingError map_yorv_error(yorv_sdk::YorvError error);
PendingError map_string_to_error(std::string message);

// Raises `error` as YorvException(YorvError(...)); always returns null.
PyObject* raise_error(const PendingError& error);

// The registered class and exception type; set by the registration.
extern PyTypeObject* yorv_error_type;
extern PyObject* yorv_exception_type;

PyTypeObject* create_yorv_error_type();
// The exception type; null with "Failed to initialize new exception type."
// raised when it cannot be made.
PyObject* create_yorv_exception_type();

}  // namespace yorvnativeclient

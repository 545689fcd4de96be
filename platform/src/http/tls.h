#pragma once
// TLS material of the HTTP client, checked and converted with OpenSSL.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace platform::http::detail {

// One DER certificate as PEM text.
Result<std::string> der_certificate_to_pem(std::span<const std::uint8_t> der);

// Checks that the PEM text holds a certificate and a private key.
Result<void> check_identity_pem(std::string_view pem);

// The PEM bundle curl trusts by default, empty when it cannot be read.
std::string default_ca_bundle();

}  // namespace platform::http::detail

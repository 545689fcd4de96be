#pragma once
// TLS material of a client read from local files: an extra trusted root
// certificate and a client identity.
#include <cstdint>
#include <string>
#include <vector>

#include "yorv_sdk/request/error.h"

namespace yorv_sdk {

// The whole content of a local file. Client errors "open file {path} error"
// and "read file {path} error" with the system's text as an IoError cause.
Result<std::vector<std::uint8_t>> load_file_to_buf(const std::string& path);

// The file must hold one certificate in DER form; its bytes, checked.
// "build certificate error" with the decoder's text as an IoError cause.
Result<std::vector<std::uint8_t>> build_certificate(const std::string& path);

// The PEM text of `cert_path`, which must hold the certificate (chain) and
// the private key together; `key_path` is not read. "build identity error"
// with the decoder's text as an IoError cause.
Result<std::string> build_identity(const std::string& cert_path, const std::string& key_path);

}  // namespace yorv_sdk

/*
 * Loads certificate and key files for TLS and lets OpenSSL parse them, so that a malformed file is
 * reported here with its reason. Both builders read through load_file_to_buf and return the file's
 * bytes unchanged; the parsed objects serve only as a check and are freed on return.
 * build_certificate expects DER, build_identity expects PEM with certificate and key together.
 * Each empties OpenSSL's error queue before parsing, so openssl_error cannot pick up an older
 * failure.
 */
#include "yorv_sdk/client/tls_material.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace yorv_sdk {

namespace {

// Closes the descriptor on each way out of load_file_to_buf. A copy would close it a second time,
// so keep to a single instance per descriptor.
struct FileCloser {
  int fd;
  ~FileCloser() { ::close(fd); }
};

// The oldest queued OpenSSL error as text (the queue is cleared), or
// `fallback` when there is none.
std::string openssl_error(std::string_view fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char text[256];
  // Cuts the message to the buffer size and always terminates it.
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// Refuses encrypted PEM blocks instead of asking a terminal for a password.
int no_password(char*, int, int, void*) {
  return 0;
}

// The BIO reads straight from the vector's memory without copying it, so data must outlive the BIO
// and stay unchanged.
std::unique_ptr<BIO, BioFree> memory_bio(const std::vector<std::uint8_t>& data) {
  return std::unique_ptr<BIO, BioFree>(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

}  // namespace

Result<std::vector<std::uint8_t>> load_file_to_buf(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return client_error(fmt::format("open file {} error", path),
                        GenericError::io(std::strerror(errno)));
  }
  FileCloser closer{fd};
  std::vector<std::uint8_t> content;
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      return client_error(fmt::format("read file {} error", path),
                          GenericError::io(std::strerror(errno)));
    }
    // End of file. An empty file gives an empty vector here, not an error; the parsers are what
    // refuse it.
    if (count == 0) break;
    content.insert(content.end(), buffer, buffer + count);
  }
  return content;
}

Result<std::vector<std::uint8_t>> build_certificate(const std::string& path) {
  auto content = load_file_to_buf(path);
  if (!content) return std::unexpected(std::move(content.error()));
  ERR_clear_error();
  // d2i_X509 advances the pointer it is given, so it gets a separate cursor.
  const unsigned char* cursor = content->data();
  std::unique_ptr<X509, X509Free> cert(
      d2i_X509(nullptr, &cursor, static_cast<long>(content->size())));
  if (!cert) {
    return client_error("build certificate error",
                        GenericError::io(openssl_error("not a DER certificate")));
  }
  return content;
}

Result<std::string> build_identity(const std::string& cert_path, const std::string& key_path) {
  (void)key_path;  // the certificate file holds the key too
  auto content = load_file_to_buf(cert_path);
  if (!content) return std::unexpected(std::move(content.error()));
  ERR_clear_error();
  // Certificate and key may come in either order: each read skips the PEM
  // blocks of other kinds.
  auto cert_bio = memory_bio(*content);
  std::unique_ptr<X509, X509Free> cert(
      cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, no_password, nullptr) : nullptr);
  if (!cert) {
    return client_error("build identity error",
                        GenericError::io(openssl_error("no PEM certificate")));
  }
  // Reading the certificate has moved the first BIO forward, so the key search needs a new one
  // that starts at the beginning.
  auto key_bio = memory_bio(*content);
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_password, nullptr) : nullptr);
  if (!key) {
    return client_error("build identity error",
                        GenericError::io(openssl_error("no PEM private key")));
  }
  // Leaves no queued errors behind for later OpenSSL calls on this thread.
  ERR_clear_error();
  return std::string(content->begin(), content->end());
}

}  // namespace yorv_sdk

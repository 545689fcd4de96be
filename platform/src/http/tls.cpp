/*
 * Turns certificate input into PEM text that curl can take as blobs, and refuses bad input while
 * the client's settings are being built, before any transfer uses it. make_settings appends the
 * converted extra root to curl's default bundle, and stores a client identity only after its check
 * passes. The functions share no state of their own, but failures are worded from OpenSSL's
 * per-thread error queue, which is emptied each time it is read.
 */
#include "http/tls.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <sstream>

namespace platform::http::detail {

namespace {
struct BioDeleter {
  void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
struct X509Deleter {
  void operator()(X509* cert) const noexcept { X509_free(cert); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};

// OpenSSL's reason for the last failure of this thread, and a clean queue.
std::string openssl_reason() {
  unsigned long code = ERR_get_error();
  // Entries left in the queue would otherwise be reported as the reason of a later, unrelated
  // failure.
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// There is no passphrase to give for a key that needs one; OpenSSL's own
// callback would ask the process's terminal or standard input, and wait.
int no_passphrase(char*, int, int, void*) { return 0; }
}  // namespace

Result<std::string> der_certificate_to_pem(std::span<const std::uint8_t> der) {
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, X509Deleter> cert(
      d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // d2i_X509 moves the cursor past what it parsed, so trailing bytes show up here: a 900-byte
  // certificate in a 910-byte input stops at 900 and is refused.
  if (!cert || cursor != der.data() + der.size()) {
    return make_error(Errc::invalid_argument,
                      "extra root certificate is not one DER certificate: " + openssl_reason());
  }
  std::unique_ptr<BIO, BioDeleter> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1) {
    return make_error(Errc::unavailable, "cannot write a certificate as PEM: " + openssl_reason());
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  // The data still belongs to the BIO, so it is copied before the BIO is freed on return.
  return std::string(data, static_cast<std::size_t>(size));
}

Result<void> check_identity_pem(std::string_view pem) {
  // Each call reads the text from its start again, so the certificate and the key may come in
  // either order.
  auto open = [&] {
    return std::unique_ptr<BIO, BioDeleter>(
        BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  };
  auto for_cert = open();
  std::unique_ptr<X509, X509Deleter> cert(
      for_cert ? PEM_read_bio_X509(for_cert.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    return make_error(Errc::invalid_argument,
                      "client identity holds no PEM certificate: " + openssl_reason());
  }
  auto for_key = open();
  std::unique_ptr<EVP_PKEY, KeyDeleter> key(
      for_key ? PEM_read_bio_PrivateKey(for_key.get(), nullptr, &no_passphrase, nullptr) : nullptr);
  if (!key) {
    return make_error(Errc::invalid_argument,
                      "client identity holds no PEM private key: " + openssl_reason());
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    return make_error(Errc::invalid_argument,
                      "client identity key does not match its certificate: " + openssl_reason());
  }
  return {};
}

std::string default_ca_bundle() {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return {};
  char* path = nullptr;
  std::string file;
  // Copies the path while the handle that gave it still exists.
  if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) file = path;
  curl_easy_cleanup(easy);
  if (file.empty()) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

}  // namespace platform::http::detail

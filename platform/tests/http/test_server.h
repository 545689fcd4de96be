#pragma once
// Servers and helpers for the HTTP client tests: a child process (the
// Python test server or nginx) that is stopped when its handle goes away.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace platform::http::testing {

// A directory removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const noexcept { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class ChildServer {
 public:
  // Runs `argv` (argv[0] an absolute path) and waits until it prints
  // "port N" on stdout, or, with `port` given, until that port accepts
  // connections. Nullptr when it does not get there. `scheme` is for url().
  static std::unique_ptr<ChildServer> start(const std::vector<std::string>& argv,
                                            const std::string& scheme, std::uint16_t port = 0);
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;

 private:
  ChildServer() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::uint16_t port_ = 0;
  std::string scheme_;
};

// The Python test server (http_test_server.py); `args` are its options
// ("--cert", "--key" and "--client-ca" make it an https server).
std::unique_ptr<ChildServer> start_test_server(const std::vector<std::string>& args = {});

// nginx serving `dir`/www over TLS with HTTP/2, taking PUT uploads under
// /up/; nullptr without nginx.
std::unique_ptr<ChildServer> start_nginx_tls(const TempDir& dir, const std::string& cert,
                                             const std::string& key);

// Byte `index` of the test server's bodies.
inline std::uint8_t pattern_byte(std::uint64_t index) {
  return static_cast<std::uint8_t>((index % 251 + index / (1024 * 1024)) % 256);
}
// The offset of the first byte that differs from the pattern, or -1.
std::int64_t pattern_mismatch(std::span<const std::uint8_t> data, std::uint64_t offset);
std::vector<std::uint8_t> pattern_bytes(std::uint64_t offset, std::size_t size);

// Runs a shell command; true when it exits with 0.
bool run_command(const std::string& command);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& contents);

// A self-signed certificate for localhost, *.localhost and 127.0.0.1.
struct TestCertificate {
  std::string cert_pem_path;
  std::string key_pem_path;
  std::vector<std::uint8_t> cert_der;
  std::string cert_and_key_pem;
};
// Made with the openssl tool in `dir`; empty paths when that failed.
TestCertificate make_certificate(const TempDir& dir, const std::string& name,
                                 const std::string& common_name);

}  // namespace platform::http::testing

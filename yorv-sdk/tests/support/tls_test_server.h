#pragma once
// An nginx child process serving TLS with HTTP/2 for the client tests, and
// self-signed certificates made with the openssl tool. Both are found on the
// machine; tests skip when they are missing.
//
// The server listens on two loopback ports: `port` serves the files of
// `www/`, `mutual_port` asks for a client certificate signed by the given
// authority and answers with the subject of the one it got.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ports.h"

namespace yorv_sdk::testing {

// A directory removed with its contents on destruction.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "yorv-sdk-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary) << contents;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

inline bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A self-signed certificate valid for localhost, *.localhost and 127.0.0.1.
struct TestCertificate {
  std::string pem_path;           // certificate, PEM
  std::string der_path;           // certificate, DER
  std::string key_path;           // private key, PEM
  std::string cert_and_key_path;  // certificate and key in one PEM file
  bool ok = false;
};

inline TestCertificate make_certificate(const TempDir& dir, const std::string& name,
                                        const std::string& common_name) {
  TestCertificate made;
  made.pem_path = dir.file(name + ".crt");
  made.der_path = dir.file(name + ".der");
  made.key_path = dir.file(name + ".key");
  made.cert_and_key_path = dir.file(name + ".both.pem");
  made.ok =
      run_quietly(
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
          "-days 2 -keyout " +
          made.key_path + " -out " + made.pem_path + " -subj /CN=" + common_name +
          " -addext subjectAltName=DNS:localhost,DNS:*.localhost,IP:127.0.0.1") &&
      run_quietly("openssl x509 -in " + made.pem_path + " -outform DER -out " + made.der_path);
  if (made.ok)
    write_file(made.cert_and_key_path, read_file(made.pem_path) + read_file(made.key_path));
  return made;
}

class NginxTlsServer {
 public:
  // Nullptr when nginx is missing or does not come up.
  static std::unique_ptr<NginxTlsServer> start(const TempDir& dir, const TestCertificate& server,
                                               const TestCertificate& client_authority) {
    const std::string nginx = "/usr/sbin/nginx";
    if (::access(nginx.c_str(), X_OK) != 0) return nullptr;
    auto ports = yorv_test::free_ports(2);
    if (!ports) return nullptr;
    std::unique_ptr<NginxTlsServer> made(new NginxTlsServer());
    made->port_ = (*ports)[0];
    made->mutual_port_ = (*ports)[1];
    std::filesystem::create_directories(dir.file("www"));
    std::filesystem::create_directories(dir.file("logs"));
    std::ostringstream conf;
    // One process, no privilege switch: it runs as whoever runs the tests.
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
         << "error_log " << dir.file("logs/error.log") << ";\npid " << dir.file("nginx.pid")
         << ";\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      conf << "  " << temp << "_temp_path " << dir.file(temp) << ";\n";
    }
    conf << "  ssl_certificate " << server.pem_path << ";\n  ssl_certificate_key "
         << server.key_path << ";\n"
         << "  server {\n    listen 127.0.0.1:" << made->port_ << " ssl http2;\n"
         << "    root " << dir.file("www") << ";\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << made->mutual_port_ << " ssl http2;\n"
         << "    ssl_client_certificate " << client_authority.pem_path << ";\n"
         << "    ssl_verify_client on;\n"
         << "    location / { return 200 \"subject=$ssl_client_s_dn\"; }\n  }\n}\n";
    write_file(dir.file("nginx.conf"), conf.str());

    std::vector<std::string> argv = {nginx,        "-c", dir.file("nginx.conf"),    "-p",
                                     dir.file(""), "-e", dir.file("logs/error.log")};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    made->pid_ = ::fork();
    if (made->pid_ == 0) {
      // Only async-signal-safe calls until exec. The child dies with us.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (made->pid_ < 0) return nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(yorv_test::port_accepts(made->port_) &&
             yorv_test::port_accepts(made->mutual_port_))) {
      int status = 0;
      // nginx ends at once when one of its ports was taken meanwhile.
      if (::waitpid(made->pid_, &status, WNOHANG) == made->pid_) {
        made->pid_ = -1;
        return nullptr;
      }
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return made;
  }

  ~NginxTlsServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  NginxTlsServer(const NginxTlsServer&) = delete;
  NginxTlsServer& operator=(const NginxTlsServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  std::uint16_t mutual_port() const noexcept { return mutual_port_; }

 private:
  NginxTlsServer() = default;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::uint16_t mutual_port_ = 0;
};

}  // namespace yorv_sdk::testing

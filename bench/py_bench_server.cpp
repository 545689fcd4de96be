// The bench's own loopback servers as a program, for the Python
// benchmarks: it starts one server (forked, see upload_server.h and
// list_server.h), prints `PORT <port>` on stdout and serves until its
// standard input closes, then prints the server's CPU seconds on stderr.
//
//   py_bench_server upload yorv|s3 [SIZE CRC64]   multipart uploads; with
//                                                 SIZE and CRC64, completed
//                                                 objects must match them
//   py_bench_server list yorv|s3 COUNT            a listing of COUNT objects
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "list_server.h"
#include "upload_server.h"

namespace {

int serve_until_stdin_closes(std::uint16_t port) {
  std::printf("PORT %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 2 ? argv[1] : "";
  const std::string dialect_name = argc > 2 ? argv[2] : "";
  const bench::Dialect dialect = dialect_name == "s3" ? bench::Dialect::S3 : bench::Dialect::Yorv;
  if ((dialect_name == "yorv" || dialect_name == "s3") && kind == "upload" &&
      (argc == 3 || argc == 5)) {
    bench::ExpectedBody expected;
    if (argc == 5) {
      expected.size = std::strtoull(argv[3], nullptr, 10);
      expected.crc64 = std::strtoull(argv[4], nullptr, 10);
      expected.check_completed = true;
    }
    bench::UploadServer server(expected, dialect);
    if (!server.start()) return 1;
    serve_until_stdin_closes(server.port());
    std::fprintf(stderr, "upload server cpu: %.3f s\n", server.stop());
    return 0;
  }
  if ((dialect_name == "yorv" || dialect_name == "s3") && kind == "list" && argc == 4) {
    bench::ListServer server(std::strtoll(argv[3], nullptr, 10), dialect);
    if (!server.start()) return 1;
    const std::string endpoint = server.endpoint();
    const auto port = static_cast<std::uint16_t>(
        std::atoi(endpoint.substr(endpoint.rfind(':') + 1).c_str()));
    serve_until_stdin_closes(port);
    std::fprintf(stderr, "list server cpu: %.3f s\n", server.cpu_seconds());
    server.stop();
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s upload yorv|s3 [SIZE CRC64]\n"
               "       %s list yorv|s3 COUNT\n",
               argv[0], argv[0]);
  return 2;
}

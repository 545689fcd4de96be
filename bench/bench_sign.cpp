// Signing one typical request: a PUT of a key with a few headers, user
// metadata and one query parameter, with a security token. Requests are
// prepared in small batches outside the timed part (an attempt signs a
// request it has just built, so its bytes are in cache); only sign_header
// is timed. The figure is the median of several rounds.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "yorv_sdk/request/signing.h"

namespace {

using bench::Clock;

yorv_sdk::HttpRequest typical_put(int n) {
  yorv_sdk::HttpRequest request;
  request.operation = "PutObject";
  request.method = yorv_sdk::HttpMethodType::PUT;
  request.bucket = "bench-bucket";
  request.key = "datasets/train/part-" + std::to_string(100000 + n) + ".bin";
  request.header = {{"Content-Length", "1048576"},
                    {"Content-Type", "application/octet-stream"},
                    {"x-yorv-storage-class", "STANDARD"},
                    {"Cache-Control", "no-cache"}};
  request.meta = yorv_sdk::StringMap{{"x-yorv-meta-owner", "bench"}};
  request.query = yorv_sdk::StringMap{{"versionId", "v 1"}};
  return request;
}

}  // namespace

int main() {
  yorv_sdk::ConfigHolder config;
  config.region = "north-1";
  config.scheme = "https://";
  config.domain = "yorv-north-1.example.com";
  const yorv_sdk::AttemptContext context;
  const std::string access_key = "AKLTBENCHMARKACCESSKEY00";
  const std::string secret_key = "c2VjcmV0LWtleS1vZi10aGUtYmVuY2htYXJr";
  const std::string token = std::string(600, 't');

  constexpr int kBatch = 64;
  constexpr int kBatches = 400;
  constexpr int kRounds = 7;
  std::vector<double> per_request_us;
  for (int round = 0; round < kRounds; ++round) {
    Clock::duration signing{};
    for (int batch = 0; batch < kBatches; ++batch) {
      std::vector<yorv_sdk::HttpRequest> requests;
      requests.reserve(kBatch);
      for (int i = 0; i < kBatch; ++i) requests.push_back(typical_put(batch * kBatch + i));
      const auto start = Clock::now();
      for (auto& request : requests) {
        if (!yorv_sdk::sign_header(request, access_key, secret_key, token, config, context)) {
          std::fprintf(stderr, "signing failed\n");
          return 1;
        }
      }
      signing += Clock::now() - start;
    }
    per_request_us.push_back(std::chrono::duration<double, std::micro>(signing).count() /
                             (kBatch * kBatches));
  }
  std::printf("sign_request_us: %.3f us\n", bench::median(per_request_us));
  return 0;
}

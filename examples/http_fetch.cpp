// Fetches one URL with the platform HTTP client, streaming the body, and
// prints its size and CRC-64 (compared with the service's
// "x-yorv-hash-crc64ecma" header when the answer carries one).
//
//   http_fetch URL
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/codec/crc.h"
#include "platform/http/client.h"
#include "platform/runtime/runtime.h"

namespace {

// main creates a runtime, then a client on it, and blocks on the coroutine fetch, which hands
// everything back in one FetchResult. A failed send or body read travels as error text. An HTTP
// error status counts as a completed fetch: its body is still read and summed, and only the exit
// code reflects it.
struct FetchResult {
  int status = 0;
  std::uint64_t bytes = 0;
  std::uint64_t crc64 = 0;
  std::string service_crc64;
  std::string error;
};

// Both parameters are taken by value so that the coroutine frame owns them across every
// suspension.
asio::awaitable<FetchResult> fetch(std::shared_ptr<platform::http::Client> client, std::string url) {
  FetchResult result;
  auto response = co_await client->send(platform::http::Request("GET", std::move(url)));
  if (!response) {
    result.error = response.error().message;
    co_return result;
  }
  result.status = response->status();
  if (auto header = response->header("x-yorv-hash-crc64ecma")) result.service_crc64 = *header;
  platform::Crc64 crc;
  for (;;) {
    auto chunk = co_await response->body().next();
    if (!chunk) {
      result.error = chunk.error().message;
      co_return result;
    }
    // Two layers: a failed result is a read error, handled above, while a successful but empty
    // optional marks the end of the body.
    if (!*chunk) break;
    result.bytes += (*chunk)->size();
    crc.update((*chunk)->span());
  }
  result.crc64 = crc.value();
  co_return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s URL\n", argv[0]);
    return 2;
  }
  auto runtime = platform::Runtime::create({.worker_threads = 2});
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().message.c_str());
    return 1;
  }
  auto client = platform::http::Client::create(*runtime);
  if (!client) {
    std::fprintf(stderr, "http client: %s\n", client.error().message.c_str());
    return 1;
  }
  auto result = (*runtime)->block_on(fetch(*client, argv[1]));
  // Either block_on itself failed or fetch reported an error; the message is taken from whichever
  // applies.
  if (!result || !result->error.empty()) {
    std::fprintf(stderr, "fetch failed: %s\n",
                 result ? result->error.c_str() : result.error().message.c_str());
    return 1;
  }
  std::printf("status: %d\nbytes: %llu\ncrc64: %llu\n", result->status,
              static_cast<unsigned long long>(result->bytes),
              static_cast<unsigned long long>(result->crc64));
  if (!result->service_crc64.empty()) {
    // Compared as decimal text, so a computed 42 matches "42" but not "042".
    bool same = result->service_crc64 == std::to_string(result->crc64);
    std::printf("service crc64: %s (%s)\n", result->service_crc64.c_str(),
                same ? "match" : "MISMATCH");
    if (!same) return 1;
  }
  // 200 exits with 0; 304 or 404 exits with 1, even though the body arrived intact.
  return result->status < 300 ? 0 : 1;
}

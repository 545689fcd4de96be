// Takes one bucket through its whole life with the core client, against any
// server that speaks the public storage protocol: creates the bucket, puts
// three objects (the 20 MiB one as a multipart upload), heads the large one,
// lists the bucket page by page, then deletes the objects and the bucket.
// One line per step on stdout; the first failed step is printed on stderr
// with the error and ends the program with status 1 (bad arguments: 2).
//
//   YORV_SK=SK basic_ops --endpoint URL --region R --ak AK --bucket B
//
// The secret key comes from the environment only: on the command line every
// user of the machine could read it.
//
// A build folder configured with -DYORV_BUILD_EXAMPLES=ON builds it; `make
// demo` on a fresh build/release turns that off, so after the demo
//   cmake -S . -B build/release -DYORV_BUILD_EXAMPLES=ON
//   cmake --build build/release --target basic_ops
// makes build/release/examples/basic_ops (`make asan` builds it in
// build/asan/examples/).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/bytes.h"
#include "platform/codec/crc.h"
#include "yorv_sdk/request/error.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/write/write_parameters.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/client/yorv_client_options.h"

namespace {

namespace core = yorvnativeclient_core;
using core::yorv_client::YorvClient;

constexpr std::string_view kUsage =
    "usage: YORV_SK=SK basic_ops --endpoint URL --region R --ak AK --bucket B\n"
    "\n"
    "Creates bucket B, puts three objects into it (one of 20 MiB), heads one,\n"
    "lists them, then deletes them and the bucket, printing one line per step.\n"
    "\n"
    "  --endpoint URL  the service, e.g. http://localhost:9000\n"
    "  --region R      the region the requests are signed for\n"
    "  --ak AK         access key\n"
    "  --bucket B      a bucket name that does not exist yet\n"
    "  YORV_SK         (environment) the secret key\n";

constexpr std::int64_t kLargeSize = 20 * 1024 * 1024;
// Small on purpose, so that even three objects take more than one page.
constexpr std::int64_t kListPageSize = 2;

struct Arguments {
  std::string endpoint;
  std::string region;
  std::string ak;
  std::string sk;
  std::string bucket;
};

// The arguments, or the reason they cannot be used.
struct ParsedArguments {
  std::optional<Arguments> arguments;
  std::string problem;
  bool help = false;
};

ParsedArguments parse_arguments(int argc, char** argv) {
  Arguments arguments;
  // In the order of the usage line, which is the order missing ones are named.
  const std::array<std::pair<std::string_view, std::string*>, 4> flags = {{
      {"--endpoint", &arguments.endpoint},
      {"--region", &arguments.region},
      {"--ak", &arguments.ak},
      {"--bucket", &arguments.bucket},
  }};
  std::set<std::string_view> seen;
  ParsedArguments parsed;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "-h" || word == "--help") {
      parsed.help = true;
      return parsed;
    }
    if (word == "--sk") {
      parsed.problem = "the secret key is not taken from the command line: set YORV_SK";
      return parsed;
    }
    auto flag = std::find_if(flags.begin(), flags.end(),
                             [&](const auto& entry) { return entry.first == word; });
    if (flag == flags.end()) {
      parsed.problem = fmt::format("unknown argument '{}'", word);
      return parsed;
    }
    if (i + 1 >= argc) {
      parsed.problem = fmt::format("{} needs a value", word);
      return parsed;
    }
    if (!seen.insert(flag->first).second) {
      parsed.problem = fmt::format("{} is given twice", word);
      return parsed;
    }
    *flag->second = argv[++i];
  }
  std::vector<std::string_view> missing;
  for (const auto& [name, value] : flags) {
    if (value->empty()) missing.push_back(name);
  }
  if (!missing.empty()) {
    parsed.problem = fmt::format("missing {}", fmt::join(missing, ", "));
    return parsed;
  }
  const char* secret_key = std::getenv("YORV_SK");
  if (secret_key == nullptr || *secret_key == '\0') {
    parsed.problem = "set YORV_SK to the secret key";
    return parsed;
  }
  arguments.sk = secret_key;
  parsed.arguments = std::move(arguments);
  return parsed;
}

// Byte i is i % 251, so that no two parts of the large object look alike.
platform::Bytes patterned_bytes(std::int64_t size) {
  platform::BytesMut buffer(static_cast<std::size_t>(size));
  buffer.resize(static_cast<std::size_t>(size));
  for (std::int64_t i = 0; i < size; ++i) buffer.data()[i] = static_cast<std::uint8_t>(i % 251);
  return std::move(buffer).freeze();
}

yorv_sdk::YorvError demo_error(std::string message) {
  return yorv_sdk::YorvError::client_error(std::move(message));
}

// Prints the step's line; false when it failed.
bool report(std::string_view step, const yorv_sdk::Result<std::string>& outcome) {
  if (!outcome) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s: failed: %s\n", static_cast<int>(step.size()), step.data(),
                 outcome.error().to_string().c_str());
    return false;
  }
  if (outcome->empty()) {
    std::printf("%.*s: ok\n", static_cast<int>(step.size()), step.data());
  } else {
    std::printf("%.*s: ok (%s)\n", static_cast<int>(step.size()), step.data(), outcome->c_str());
  }
  std::fflush(stdout);
  return true;
}

yorv_sdk::Result<std::string> put_small(const YorvClient& client, const std::string& bucket,
                                        const std::string& key, platform::Bytes body,
                                        std::string content_type) {
  core::WriteParameters write_parameters;
  write_parameters.set_content_type(std::move(content_type));
  const auto size = static_cast<std::int64_t>(body.size());
  auto put = client.put_object_from_buffer(bucket, key, core::uni_client::ChunkSequence{body}, size,
                                           write_parameters, std::nullopt);
  if (!put) return std::unexpected(std::move(put.error()));
  return fmt::format("{} bytes, etag {}", size, put->first.etag);
}

// A multipart upload in parts of the client's write part size, sent one
// after the other; a failed part or completion aborts the upload so that no
// parts are left behind on the server.
yorv_sdk::Result<std::string> put_multipart(const YorvClient& client, const std::string& bucket,
                                            const std::string& key, const platform::Bytes& body) {
  auto created = client.run_blocking(
      client.async_create_multipart_upload(bucket, key, core::WriteParameters{}, std::nullopt));
  if (!created) return std::unexpected(std::move(created.error()));
  const std::string upload_id = created->first;

  const auto part_size = static_cast<std::size_t>(client.write_part_size);
  std::vector<core::uni_client::CompletedPart> parts;
  for (std::size_t offset = 0; offset < body.size(); offset += part_size) {
    const platform::Bytes part = body.slice(offset, part_size);
    const auto part_number = static_cast<std::int64_t>(parts.size()) + 1;
    auto uploaded = client.run_blocking(client.async_upload_part_from_buffer(
        bucket, key, upload_id, part_number, core::uni_client::ChunkSequence{part},
        static_cast<std::int64_t>(part.size()), std::nullopt));
    if (!uploaded) {
      (void)client.run_blocking(client.async_abort_multipart_upload(bucket, key, upload_id));
      return std::unexpected(std::move(uploaded.error()));
    }
    parts.push_back({part_number, uploaded->first.etag});
  }

  const std::size_t part_count = parts.size();
  auto completed = client.run_blocking(client.async_complete_multipart_upload(
      bucket, key, upload_id, std::move(parts), false, std::nullopt));
  if (!completed) {
    (void)client.run_blocking(client.async_abort_multipart_upload(bucket, key, upload_id));
    return std::unexpected(std::move(completed.error()));
  }
  return fmt::format("{} bytes in {} parts, etag {}", body.size(), part_count,
                     completed->first.etag);
}

// Checks what a head says against what was uploaded; the CRC-64 only when
// the server reports one.
yorv_sdk::Result<std::string> head_large(const YorvClient& client, const std::string& bucket,
                                         const std::string& key, std::int64_t size,
                                         std::uint64_t crc64) {
  auto head = client.head_object(bucket, key, std::nullopt);
  if (!head) return std::unexpected(std::move(head.error()));
  const core::YorvObject& object = head->first;
  if (object.size != size) {
    return std::unexpected(demo_error(fmt::format("size {} instead of {}", object.size, size)));
  }
  if (object.crc64 != 0 && object.crc64 != crc64) {
    return std::unexpected(demo_error(fmt::format("crc64 {} instead of {}", object.crc64, crc64)));
  }
  return fmt::format("size {}, etag {}, crc64 {}", object.size, object.etag,
                     object.crc64 != 0 ? std::to_string(object.crc64) : "not reported");
}

// Lists the whole bucket page by page and checks that it holds exactly
// `keys`.
yorv_sdk::Result<std::string> list_all(const YorvClient& client, const std::string& bucket,
                                       const std::set<std::string>& keys) {
  std::set<std::string> listed;
  std::int64_t pages = 0;
  std::optional<std::string> continuation_token;
  for (;;) {
    auto page = client.run_blocking(client.async_list_objects_no_stream(
        bucket, "", kListPageSize, std::nullopt, continuation_token, std::nullopt));
    if (!page) return std::unexpected(std::move(page.error()));
    ++pages;
    for (const core::YorvObject& object : page->first.objects) listed.insert(object.key);
    if (!page->first.is_truncated) break;
    if (page->first.next_continuation_token.empty()) {
      return std::unexpected(demo_error("a truncated page came without a continuation token"));
    }
    continuation_token = page->first.next_continuation_token;
  }
  if (listed != keys) {
    return std::unexpected(
        demo_error(fmt::format("listed {} objects ({}), expected {}", listed.size(),
                               fmt::join(listed, ", "), fmt::join(keys, ", "))));
  }
  return fmt::format("{} objects in {} pages: {}", listed.size(), pages, fmt::join(listed, ", "));
}

template <class T>
yorv_sdk::Result<std::string> just_status(const yorv_sdk::Result<T>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return std::string();
}

// Every step in order; false at the first that fails.
bool run_steps(const YorvClient& client, const std::string& bucket) {
  const std::string small_text_key = "basic-ops/hello.txt";
  const std::string small_binary_key = "basic-ops/pattern.bin";
  const std::string large_key = "basic-ops/large.bin";
  const platform::Bytes large_body = patterned_bytes(kLargeSize);
  const std::uint64_t large_crc64 = platform::crc64(0, large_body.span());

  if (!report(fmt::format("create bucket {}", bucket),
              just_status(client.create_bucket(bucket, "fns")))) {
    return false;
  }
  if (!report(fmt::format("put {}/{}", bucket, small_text_key),
              put_small(client, bucket, small_text_key,
                        platform::Bytes::copy_from("hello from basic_ops\n"), "text/plain"))) {
    return false;
  }
  if (!report(fmt::format("put {}/{}", bucket, small_binary_key),
              put_small(client, bucket, small_binary_key, patterned_bytes(64 * 1024),
                        "application/octet-stream"))) {
    return false;
  }
  if (!report(fmt::format("put {}/{} (multipart)", bucket, large_key),
              put_multipart(client, bucket, large_key, large_body))) {
    return false;
  }
  if (!report(fmt::format("head {}/{}", bucket, large_key),
              head_large(client, bucket, large_key, kLargeSize, large_crc64))) {
    return false;
  }
  const std::array<std::string, 3> keys = {small_text_key, small_binary_key, large_key};
  if (!report(fmt::format("list {}", bucket),
              list_all(client, bucket, std::set<std::string>(keys.begin(), keys.end())))) {
    return false;
  }
  for (const std::string& key : keys) {
    if (!report(fmt::format("delete {}/{}", bucket, key),
                just_status(client.delete_object(bucket, key, false)))) {
      return false;
    }
  }
  return report(fmt::format("delete bucket {}", bucket), just_status(client.delete_bucket(bucket)));
}

}  // namespace

int main(int argc, char** argv) {
  const ParsedArguments parsed = parse_arguments(argc, argv);
  if (parsed.help) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  if (!parsed.arguments) {
    std::fprintf(stderr, "basic_ops: %s\n\n%s", parsed.problem.c_str(), kUsage.data());
    return 2;
  }
  const Arguments& arguments = *parsed.arguments;

  core::yorv_client::YorvClientOptions options;
  options.cloud_type = core::uni_client::kCloudTypeYorv;
  options.auth_type =
      core::yorv_client::AuthType::AccessKey{arguments.ak, arguments.sk, std::nullopt};
  options.service_domain_type =
      core::yorv_client::ServiceDomainType::Endpoint{arguments.region, arguments.endpoint};
  auto client = YorvClient::with_cloud_type(std::move(options));
  if (!report(fmt::format("build client for {} (region {})", arguments.endpoint, arguments.region),
              just_status(client))) {
    return 1;
  }

  const bool succeeded = run_steps(**client, arguments.bucket);
  (*client)->close(false);
  report("close client", std::string());
  return succeeded ? 0 : 1;
}

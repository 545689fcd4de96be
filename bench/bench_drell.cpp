// The Drell backend: a core read stream and a core write stream next to
// curl moving the same bytes in the same run (quiet, then under the busy
// load; the read also over TLS with the run's own certificate trusted
// through the CA option), and HEADs through the Drell SDK with OAuth
// bearer tokens against the same HEADs signed with static keys.
//
// Prints (stdout, `name: value unit`):
//   drell_read_stream_gbps[_loaded]          one 1 GiB stream in 1 MiB reads, best round
//   drell_read_stream_vs_curl[_loaded]       that over curl's one GET of the same file
//   drell_read_stream_cpu_vs_curl[_loaded]   client CPU per GiB, ours over curl's (medians)
//   drell_read_stream_https_vs_curl, drell_read_stream_https_cpu_vs_curl   the same over TLS
//   drell_write_stream_gbps[_loaded]         one 1 GiB write stream in 8 MiB writes, best round
//   drell_write_stream_vs_curl[_loaded]      that over `curl -T` of the same bytes
//   drell_write_stream_cpu_per_gib_vs_curl[_loaded]  client CPU per GiB, ours over curl's
//   drell_head_per_s                         SDK head_file calls per second with OAuth, 64 in
//   flight drell_head_static_per_s                  the same with static keys (signed requests)
//   drell_head_oauth_vs_static               the first over the second
//   drell_head_cpu_us, drell_head_static_cpu_us  client CPU per call (medians, us)
// Needs /usr/sbin/nginx, /usr/bin/curl and /usr/bin/openssl; see bench/README.md.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_support.h"
#include "drell_sdk/client/client.h"
#include "drell_sdk/file/file_ops.h"
#include "platform/codec/crc.h"
#include "platform/runtime/runtime.h"
#include "upload_server.h"
#include "yorvnativeclient_core/backend/drell/ostrel_drell_client.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/client/yorv_client.h"
#include "yorvnativeclient_core/read/read_stream.h"
#include "yorvnativeclient_core/write/write_stream.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace core = yorvnativeclient_core;
using core::yorv_client::YorvClient;

// Instance "bench" and space "s" joined by '#', the form the core client takes. The nginx paths in
// kFiles and the HeadFileInput in head_round name the two apart, so all three have to change
// together.
constexpr const char* kNamespace = "bench#s";
constexpr const char* kFiles = "/v1/instances/bench/spaces/s/files/";
constexpr std::uint64_t kSize = 1ull << 30;
constexpr std::int64_t kReadLength = 1 << 20;
// Has to divide kSize exactly, since WriteBlock::count() is an integer division: 2^30 / 2^23 = 128
// writes. With a remainder the stream would end short of the kSize bytes that the upload server is
// told of and the rates are worked out from.
constexpr std::uint64_t kWriteLength = 8ull << 20;
constexpr int kRounds = 3;
constexpr int kHeadInFlight = 64;
constexpr int kHeadsEach = 400;
constexpr int kHeadRounds = 5;
// Used on both sides: the OAuth credentials start from it and nginx's token answer hands the same
// one back, so a token request leaves the refresh token unchanged.
constexpr const char* kRefreshToken = "rt-bench";

// The CRC-64 of `size` zero bytes (a power of two of at least 1 MiB).
std::uint64_t zero_bytes_crc64(std::uint64_t size) {
  std::vector<std::uint8_t> mib(1 << 20, 0);
  std::uint64_t crc = platform::crc64(0, mib);
  // Doubles the covered length by combining the CRC with itself, as both halves are the same
  // zeros: from 1 MiB to 1 GiB takes ten combines instead of a pass over 1 GiB. `have` is the
  // length `crc` covers so far, so a size that is no power of two would end at the next one above
  // it.
  for (std::uint64_t have = mib.size(); have < size; have *= 2) {
    crc = platform::crc64_combine(crc, crc, have);
  }
  return crc;
}

// nginx serving the Drell file paths: "blob" (1 GiB of zeros, with the
// headers a Drell answer carries), "small" (16 bytes) and the token
// endpoint (a fixed answer to every POST).
std::string drell_directives() {
  // Has to describe the bytes start_drell_nginx puts in "blob": kSize zeros, the content of a
  // sparse file.
  const std::string crc = std::to_string(zero_bytes_crc64(kSize));
  // The file's etag is nginx's own, which a ranged read asks it to match.
  return std::string("location = ") + kFiles + "blob { add_header x-drell-file-size " +
         std::to_string(kSize) + "; add_header x-drell-file-etag $sent_http_etag; " +
         "add_header x-drell-file-hash-crc64-ecma " + crc +
         "; add_header x-drell-file-type File; }\n"
         "    location = " +
         kFiles +
         "small { add_header x-drell-file-size 16; add_header x-drell-file-etag small; "
         "add_header x-drell-file-hash-crc64-ecma 0; }\n"
         "    location = /v2/oauth/token { default_type application/json; return 200 "
         "'{\"access_token\":\"at-bench\",\"refresh_token\":\"" +
         kRefreshToken + "\",\"token_type\":\"Bearer\",\"expires_in\":3600}'; }";
}

// Lays out the files that drell_directives describes, under this nginx's own www directory, then
// starts it. Each nginx needs its own call.
bool start_drell_nginx(bench::Nginx& nginx) {
  // substr(1) drops the leading slash: joining a std::filesystem::path with an absolute path
  // discards the left side, which would put the files in /v1 at the root of the file system.
  const std::filesystem::path files = nginx.www() / std::string(kFiles).substr(1);
  std::filesystem::create_directories(files);
  bench::make_sparse_file(files / "blob", kSize);
  // The 16 bytes agree with the x-drell-file-size header and with the size head_round checks. The
  // temporary stream closes at the end of the statement, so the content is written out before
  // nginx starts.
  std::ofstream(files / "small") << "0123456789abcdef";
  return nginx.start();
}

// Builds a core client for the Drell backend with static keys. The clients made here share the one
// runtime passed in, so their work runs on the same threads.
std::shared_ptr<YorvClient> core_client(const std::shared_ptr<platform::Runtime>& runtime,
                                        const std::string& endpoint) {
  core::yorv_client::YorvClientOptions options;
  options.cloud_type = core::uni_client::kCloudTypeDrell;
  options.auth_type =
      core::yorv_client::AuthType::AccessKey{"AKBENCHMARK", "SKBENCHMARK", std::nullopt};
  options.service_domain_type = core::yorv_client::ServiceDomainType::Endpoint{"north-1", endpoint};
  options.shared_runtime = runtime;
  auto built = runtime->block_on(YorvClient::with_runtime_inner(std::move(options), runtime, {}));
  // Two layers can fail: block_on itself, and the client's construction inside it. The return
  // below dereferences both, so it counts on bench::fail not returning.
  if (!built || !*built) {
    bench::fail("drell client: " + (built ? (*built).error().to_string() : built.error().message));
  }
  return std::move(**built);
}

// --- reads ---

asio::awaitable<std::uint64_t> read_file(std::shared_ptr<YorvClient> client,
                                         std::vector<std::uint8_t>* into) {
  auto stream = co_await client->async_get_object(kNamespace, "blob", std::nullopt, std::nullopt,
                                                  std::nullopt, false, false, false, std::nullopt,
                                                  std::nullopt, std::nullopt);
  std::uint64_t done = 0;
  // Reads in sequence, with `done` as both the next offset and the total. An empty result without
  // an error marks the end of the file; an error ends the run.
  for (;;) {
    auto chunks =
        co_await stream->async_read_chunks(static_cast<std::int64_t>(done), kReadLength, false);
    if (!chunks) bench::fail("drell read: " + chunks.error().to_string());
    if (!*chunks) break;
    done += (*chunks)->copy_to(*into);  // as the Python layer fills its bytes
  }
  co_await stream->async_close();
  co_return done;
}

// Times one whole stream, from opening to closing. The buffer is allocated before the clock
// starts, and CPU is taken for the whole process, so the work of the runtime's threads counts too.
bench::Sample timed_read(platform::Runtime& runtime, const std::shared_ptr<YorvClient>& client) {
  std::vector<std::uint8_t> into(kReadLength);
  const bench::Usage before = bench::process_usage();
  const auto start = bench::Clock::now();
  auto done = runtime.block_on(read_file(client, &into));
  bench::Sample sample;
  sample.seconds = bench::seconds_since(start);
  sample.cpu_seconds = bench::process_usage().cpu_seconds - before.cpu_seconds;
  // Without this check a stream that ended early would pass for a fast one, as the rates assume
  // kSize bytes.
  if (!done || *done != kSize) bench::fail("drell read came short");
  return sample;
}

// Compares our stream with curl on the same file. One uncounted pass of each comes first; then the
// two alternate, so that a drift in the machine's speed touches both sides. The suffix goes at the
// very end of a figure's name, as in drell_read_stream_vs_curl_loaded.
void read_series(const std::string& name, const char* suffix, platform::Runtime& runtime,
                 const std::shared_ptr<YorvClient>& client, const std::string& url,
                 const std::vector<std::string>& curl_options) {
  bench::run_curl(url, curl_options);
  timed_read(runtime, client);
  bench::Runs ours{kSize};
  bench::Runs curl{kSize};
  for (int round = 0; round < kRounds; ++round) {
    curl.add(bench::run_curl(url, curl_options));
    ours.add(timed_read(runtime, client));
    std::fprintf(stderr, "%s%s round %d: ours %.3f s (%.3f s CPU), curl %.3f s (%.3f s CPU)\n",
                 name.c_str(), suffix, round, ours.seconds.back(), ours.cpu_seconds.back(),
                 curl.seconds.back(), curl.cpu_seconds.back());
  }
  std::printf("%s_gbps%s: %.3f GB/s\n", name.c_str(), suffix, ours.best_gbps());
  std::printf("%s_vs_curl%s: %.3f x\n", name.c_str(), suffix, ours.best_gbps() / curl.best_gbps());
  // Here a value below 1 is in our favour, while in the throughput ratio above it is one over 1.
  std::printf("%s_cpu_vs_curl%s: %.3f x\n", name.c_str(), suffix,
              ours.median_cpu_per_gib() / curl.median_cpu_per_gib());
  // Output to a pipe or file is fully buffered, so the flush brings these figures out before the
  // next long series, which may still fail.
  std::fflush(stdout);
}

// --- writes ---

// 8 MiB of pseudo-random bytes; each write of a stream carries its number
// in its first 8 bytes, so no two writes are alike.
struct WriteBlock {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(kWriteLength);
  WriteBlock() {
    // The fixed seed gives the same block in every run. The loop stores 8 bytes at a time, so
    // kWriteLength must stay a multiple of 8 or the last copy would run past the end.
    std::mt19937_64 random(26);
    for (std::size_t at = 0; at < bytes.size(); at += 8) {
      const std::uint64_t word = random();
      std::memcpy(bytes.data() + at, &word, 8);
    }
  }
  // The file writer and timed_write both number their blocks from 0 to 127. They have to agree,
  // because the server is given the CRC-64 of the file and our stream must produce the same bytes.
  void number(std::uint64_t n) { std::memcpy(bytes.data(), &n, 8); }
  static constexpr std::uint64_t count() { return kSize / kWriteLength; }
};

// The file curl uploads: the same bytes; returns their CRC-64.
std::uint64_t write_upload_file(WriteBlock& block, const std::string& path) {
  std::ofstream file(path, std::ios::binary);
  std::uint64_t crc = 0;
  for (std::uint64_t n = 0; n < WriteBlock::count(); ++n) {
    block.number(n);
    // Passing the previous CRC as the seed continues it over the next block, so the result covers
    // the whole file.
    crc = platform::crc64(crc, block.bytes);
    file.write(reinterpret_cast<const char*>(block.bytes.data()),
               static_cast<std::streamsize>(block.bytes.size()));
  }
  // Zero stands for a failed write; main ends the run on it.
  return file ? crc : 0;
}

// Uploads the blocks through one write stream. Opening and closing are inside the timed span,
// since an upload is finished, and its checksum compared, only once the close returns. The random
// bytes were made beforehand; within the span just the 8-byte number changes.
bench::Sample timed_write(YorvClient& client, WriteBlock& block) {
  const bench::Usage before = bench::process_usage();
  const auto start = bench::Clock::now();
  auto stream = client.put_object(kNamespace, "written", core::WriteParameters{}, std::nullopt);
  if (!stream) bench::fail("drell write stream: " + stream.error().to_string());
  for (std::uint64_t n = 0; n < WriteBlock::count(); ++n) {
    // The same buffer is renumbered as soon as the previous write has returned, so this relies on
    // write() no longer reading the caller's bytes after that.
    block.number(n);
    auto written = (*stream)->write(block.bytes);
    if (!written) bench::fail("drell write: " + written.error().to_string());
  }
  // The close compares the combined CRC-64 of the parts with the server's.
  auto closed = (*stream)->close();
  if (!closed) bench::fail("drell close: " + closed.error().to_string());
  bench::Sample sample;
  sample.seconds = bench::seconds_since(start);
  sample.cpu_seconds = bench::process_usage().cpu_seconds - before.cpu_seconds;
  return sample;
}

// Alternates curl and our stream like read_series, but has no warm-up of its own: main runs one
// upload of each before the first call.
void write_series(const char* suffix, YorvClient& client, WriteBlock& block,
                  const std::string& file, const std::string& curl_url) {
  bench::Runs ours{kSize};
  bench::Runs curl{kSize};
  for (int round = 0; round < kRounds; ++round) {
    curl.add(bench::run_curl_upload(file, curl_url));
    ours.add(timed_write(client, block));
    std::fprintf(stderr, "write round %d%s: ours %.3f s (%.3f s CPU), curl %.3f s (%.3f s CPU)\n",
                 round, suffix, ours.seconds.back(), ours.cpu_seconds.back(), curl.seconds.back(),
                 curl.cpu_seconds.back());
  }
  std::printf("drell_write_stream_gbps%s: %.3f GB/s\n", suffix, ours.best_gbps());
  std::printf("drell_write_stream_vs_curl%s: %.3f x\n", suffix,
              ours.best_gbps() / curl.best_gbps());
  std::printf("drell_write_stream_cpu_per_gib_vs_curl%s: %.3f x\n", suffix,
              ours.median_cpu_per_gib() / curl.median_cpu_per_gib());
  std::fflush(stdout);
}

// --- HEADs ---

struct HeadRound {
  double per_second = 0;
  double cpu_seconds_each = 0;
};

// Runs 64 tasks that each send 400 HEADs one after another, which keeps at most 64 requests in
// flight. One failed call or wrong size fails the whole round.
HeadRound head_round(platform::Runtime& runtime, const drell_sdk::client::Client& client) {
  using Task = asio::awaitable<bool>;
  const double cpu_before = bench::process_cpu_seconds();
  const auto start = bench::Clock::now();
  auto ok =
      runtime.block_on([](platform::Runtime& rt, const drell_sdk::client::Client& sdk) -> Task {
        std::vector<platform::JoinHandle<bool>> tasks;
        for (int i = 0; i < kHeadInFlight; ++i) {
          // The client comes in as an argument, not a capture: a coroutine keeps its parameters in
          // its frame, while captures would go with the temporary lambda at the end of this
          // statement. The reference stays valid because every task is joined before block_on
          // returns.
          tasks.push_back(rt.spawn([](const drell_sdk::client::Client& c) -> Task {
            for (int n = 0; n < kHeadsEach; ++n) {
              drell_sdk::types::HeadFileInput input{"bench", "s", "small"};
              auto head = co_await drell_sdk::file::head_file(c, std::move(input));
              if (!head) {
                std::fprintf(stderr, "head_file: %s\n", head.error().display().c_str());
                co_return false;
              }
              if (head->size != 16) co_return false;
            }
            co_return true;
          }(sdk)));
        }
        bool all = true;
        // Each task is awaited before its outcome is looked at, so a failure does not leave the
        // others running on a client that may soon be gone.
        for (auto& task : tasks) {
          auto joined = co_await task.join();
          all = all && joined && *joined;
        }
        co_return all;
      }(runtime, client));
  if (!ok || !*ok) bench::fail("a HEAD failed");
  // 64 * 400 = 25,600 calls. A round of 0.5 s with 1.28 s of CPU gives 51,200 calls per second and
  // 50 us of CPU per call.
  constexpr double kCalls = kHeadInFlight * kHeadsEach;
  return {kCalls / bench::seconds_since(start),
          (bench::process_cpu_seconds() - cpu_before) / kCalls};
}

// Builds an SDK client on the shared runtime, so that the bearer and the signing client differ in
// their credentials alone.
drell_sdk::client::Client sdk_client(drell_sdk::credential::Credentials credentials,
                                     const std::shared_ptr<platform::Runtime>& runtime,
                                     const std::string& endpoint) {
  auto builder = drell_sdk::client::Client::builder(std::move(credentials));
  builder.config().config().endpoint = endpoint;
  builder.runtime(runtime);
  auto client = std::move(builder).build();
  if (!client) bench::fail("drell sdk client: " + client.error().display());
  return std::move(*client);
}

// Measures the same HEADs with bearer tokens and with signed requests, in turn within each round,
// against the same nginx.
void head_figures(const std::shared_ptr<platform::Runtime>& runtime, const std::string& endpoint) {
  auto oauth = drell_sdk::credential::Credentials::new_oauth("", kRefreshToken);
  if (!oauth) bench::fail("oauth credentials: " + oauth.error().display());
  const drell_sdk::client::Client bearer = sdk_client(std::move(*oauth), runtime, endpoint);
  const drell_sdk::client::Client signing =
      sdk_client(drell_sdk::credential::Credentials::static_keys("AKBENCHMARK", "SKBENCHMARK"),
                 runtime, endpoint);
  head_round(*runtime, bearer);  // the token, and the connections of both
  head_round(*runtime, signing);
  std::vector<double> bearer_rates, signing_rates, bearer_cpu, signing_cpu;
  for (int round = 0; round < kHeadRounds; ++round) {
    const HeadRound keys = head_round(*runtime, signing);
    const HeadRound tokens = head_round(*runtime, bearer);
    std::fprintf(stderr, "head round %d: oauth %.0f/s (%.1f us CPU), keys %.0f/s (%.1f us CPU)\n",
                 round, tokens.per_second, tokens.cpu_seconds_each * 1e6, keys.per_second,
                 keys.cpu_seconds_each * 1e6);
    bearer_rates.push_back(tokens.per_second);
    signing_rates.push_back(keys.per_second);
    bearer_cpu.push_back(tokens.cpu_seconds_each);
    signing_cpu.push_back(keys.cpu_seconds_each);
  }
  // The one token request is the warm-up's. The token lasts 3600 s and the watchdog is set to 30
  // minutes, so a second request would mean that token traffic had got into the bearer figures.
  const auto* state = bearer.credentials()->oauth();
  if (state == nullptr || state->token_requests() != 1) {
    bench::fail("the OAuth client asked for other than one token");
  }
  // Rates are the best round of each side, which need not be the same round; CPU figures are
  // medians.
  std::printf("drell_head_per_s: %.0f req/s\n", bench::largest(bearer_rates));
  std::printf("drell_head_static_per_s: %.0f req/s\n", bench::largest(signing_rates));
  std::printf("drell_head_oauth_vs_static: %.3f x\n",
              bench::largest(bearer_rates) / bench::largest(signing_rates));
  std::printf("drell_head_cpu_us: %.1f us\n", bench::median(bearer_cpu) * 1e6);
  std::printf("drell_head_static_cpu_us: %.1f us\n", bench::median(signing_cpu) * 1e6);
  std::fflush(stdout);
}

}  // namespace

int main() {
  bench::Watchdog watchdog(std::chrono::minutes(30));
  if (!bench::have_nginx_and_curl() || !bench::have_openssl()) {
    std::fprintf(stderr, "bench_drell needs /usr/sbin/nginx, /usr/bin/curl and /usr/bin/openssl\n");
    return 1;
  }
  std::fprintf(stderr, "load average at the start: %s\n", bench::load_average().c_str());
  bench::TempDir temp("bench-drell");
  if (temp.path().empty()) return 1;
  const std::string upload_file = temp.path() + "/object";
  WriteBlock block;
  // Comes before the upload server is built, because the server is given this CRC-64 to go with
  // the expected size.
  const std::uint64_t upload_crc = write_upload_file(block, upload_file);
  if (upload_crc == 0) bench::fail("could not write " + upload_file);
  // Forked before the runtime's threads start.
  bench::UploadServer server({kSize, upload_crc}, bench::Dialect::Drell);
  if (!server.start()) bench::fail("upload server did not start");

  bench::Nginx nginx(drell_directives(), 4);
  if (!start_drell_nginx(nginx)) return 1;
  bench::SelfSignedCert cert;
  if (!cert.make()) return 1;
  bench::Nginx tls_nginx(drell_directives());
  // False leaves HTTP/2 off, in line with the --http1.1 curl gets for the TLS series.
  tls_nginx.use_tls(cert.cert_pem(), cert.key_pem(), false);
  if (!start_drell_nginx(tls_nginx)) return 1;

  auto runtime = platform::Runtime::create({});
  if (!runtime) return 1;
  auto reader = core_client(*runtime, nginx.endpoint());
  auto writer = core_client(*runtime, server.endpoint());
  // The TLS reader: the same client with a backend that trusts the run's
  // certificate (verification stays on).
  auto tls_reader = core_client(*runtime, nginx.endpoint());
  core::uni_client_drell::OstrelDrellOptions tls_options;
  tls_options.runtime = *runtime;
  tls_options.auth_type =
      core::yorv_client::AuthType::AccessKey{"AKBENCHMARK", "SKBENCHMARK", std::nullopt};
  tls_options.region = "north-1";
  tls_options.endpoint = tls_nginx.endpoint();
  tls_options.extra_root_certificate = cert.der();
  auto tls_backend = core::uni_client_drell::OstrelDrellClient::create(std::move(tls_options));
  if (!tls_backend) bench::fail("tls backend: " + tls_backend.error().to_string());
  // Swapped in before the first read, so the whole TLS series goes through the backend that knows
  // the certificate.
  tls_reader->uni_client = std::move(*tls_backend);

  const std::string blob = std::string(kFiles) + "blob";
  read_series("drell_read_stream", "", **runtime, reader, nginx.url(blob), {});
  read_series("drell_read_stream_https", "", **runtime, tls_reader, tls_nginx.url(blob),
              {"--cacert", cert.cert_pem(), "--http1.1"});
  const std::string curl_url = server.url("/curl-object");
  // The uncounted first upload of each side, which write_series leaves to its caller.
  bench::run_curl_upload(upload_file, curl_url);
  timed_write(*writer, block);
  write_series("", *writer, block, upload_file, curl_url);
  head_figures(*runtime, nginx.endpoint());

  // Starts after the quiet figures and the HEADs are done, so the load touches just the two
  // "_loaded" series.
  bench::BusyLoad load;
  load.start();
  read_series("drell_read_stream", "_loaded", **runtime, reader, nginx.url(blob), {});
  write_series("_loaded", *writer, block, upload_file, curl_url);
  load.stop();

  reader->close(false);
  writer->close(false);
  tls_reader->close(false);
  return 0;
}

// Reading files and spaces: download, metadata, listings.
#include <fmt/format.h>

#include "drell_sdk/client/paths.h"
#include "drell_sdk/client/routines.h"
#include "drell_sdk/file/file_ops.h"

namespace drell_sdk::file {
namespace {

// The answer's body as a stream; keeps the answer (and its connection)
// until read to the end or dropped.
class ResponseBody final : public platform::http::BodySource {
 public:
  explicit ResponseBody(platform::http::Response response) : response_(std::move(response)) {}
  // Passes each chunk on as it arrives. An empty optional marks the end of the body, and an error
  // comes through unchanged.
  asio::awaitable<platform::Result<std::optional<platform::Bytes>>> next() override {
    co_return co_await response_.body().next();
  }

 private:
  platform::http::Response response_;
};

// Turns an empty list into "no query", so that listings without filters are built like requests
// that never had one.
std::optional<client::QueryPairs> query_or_none(types::QueryPairs pairs) {
  if (pairs.empty()) return std::nullopt;
  return pairs;
}

}  // namespace

// Returns once the answer's status and headers are in; the body is not read here but handed over
// as a stream. A failure in the middle of the body therefore reaches whoever reads that stream,
// not the caller awaiting this function.
Future<std::shared_ptr<types::GetFileOutput>> get_file(const Client& client,
                                                       types::GetFileInput input) {
  client::RequestSpec request;
  request.method = "GET";
  request.path = client::file_path(input.instance_id, input.space_id, input.file_path);
  // A range string takes precedence over the two numbers, even when it is left out as unusable:
  // the numbers are not tried in its place.
  if (input.range) {
    // A Range that no header may carry is left out: the whole file comes.
    if (client::is_header_value(*input.range)) request.headers.set("range", *input.range);
  } else if (input.range_start || input.range_end) {
    // An absent bound leaves its side blank. Start 100 and end 199 give "bytes=100-199", start 100
    // alone gives "bytes=100-", and end 500 alone gives "bytes=-500", which in HTTP asks for the
    // last 500 bytes.
    request.headers.set(
        "range",
        fmt::format("bytes={}-{}", input.range_start ? std::to_string(*input.range_start) : "",
                    input.range_end ? std::to_string(*input.range_end) : ""));
  }
  // Unlike an unusable range, an unusable condition fails the call, since a download without it
  // could return a different version than the caller asked for.
  if (input.if_match) {
    if (auto set =
            client::set_checked_header(request.headers, "if-match", *input.if_match, "if-match");
        !set) {
      co_return std::unexpected(std::move(set.error()));
    }
  }
  client::QueryPairs query;
  if (input.upload_id) query.emplace_back("uploadId", *input.upload_id);
  if (input.part_number) query.emplace_back("partNumber", std::to_string(*input.part_number));
  if (!query.empty()) request.query = std::move(query);
  auto response = co_await client::do_request_stream_with_headers(client, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Status, headers and metadata are taken out before the response is moved into the body stream
  // below.
  types::ResponseInfo info = client::build_response_info(response->status(), response->headers());
  types::FileMetadata metadata = types::read_file_metadata(info, false);
  std::optional<std::string> content_range;
  if (auto header = info.header("content-range")) content_range = std::string(*header);
  // A ranged download is not checked, whatever the configuration says.
  const bool check = client.config().enable_crc64_check && !input.is_ranged();
  types::ByteStream body = std::make_shared<ResponseBody>(std::move(*response));
  // The limiter wraps the response stream, so its pace follows the reader: bytes are limited as
  // they are pulled, not while this function runs.
  if (input.rate_limiter) {
    body = std::make_shared<rate_limiter::RateLimitedStream>(std::move(body),
                                                             std::move(input.rate_limiter));
  }
  co_return std::make_shared<types::GetFileOutput>(
      std::move(info), std::move(metadata), std::move(content_range), check, std::move(body));
}

// Asks for the headers alone and reads the same kind of metadata from them as a download does.
Future<types::HeadFileOutput> head_file(const Client& client, types::HeadFileInput input) {
  client::RequestSpec request;
  request.method = "HEAD";
  request.path = client::file_path(input.instance_id, input.space_id, input.file_path);
  auto response = co_await client::do_request_stream_with_headers(client, std::move(request));
  if (!response) co_return std::unexpected(std::move(response.error()));
  // Ends the exchange, so that its connection goes back to the pool. A HEAD
  // answer has no body, whatever length it announces (the one a GET would
  // carry): no size limit applies.
  for (;;) {
    auto chunk = co_await response->body().next();
    // Reported as a body failure, so the detailed message shows body:true and request:false.
    if (!chunk) co_return std::unexpected(error::Error::http_body(std::move(chunk.error())));
    if (!*chunk) break;
  }
  types::HeadFileOutput output;
  output.response_info = client::build_response_info(response->status(), response->headers());
  // Assigns only the metadata base of the output, leaving the response info set just above intact.
  // That info has to be filled first, as the metadata is read from it.
  static_cast<types::FileMetadata&>(output) = types::read_file_metadata(output.response_info, true);
  co_return output;
}

Future<types::ListFilesOutput> list_files(const Client& client, types::ListFilesInput input) {
  client::RequestSpec request =
      client::json_request("GET", client::files_path(input.instance_id, input.space_id),
                           query_or_none(input.to_query_pairs()), std::nullopt);
  co_return co_await client::do_request_json<types::ListFilesOutput>(client, std::move(request));
}

Future<types::ListSpacesOutput> list_spaces(const Client& client, types::ListSpacesInput input) {
  client::RequestSpec request =
      client::json_request("GET", client::spaces_path(input.instance_id),
                           query_or_none(input.to_query_pairs()), std::nullopt);
  co_return co_await client::do_request_json<types::ListSpacesOutput>(client, std::move(request));
}

// The ids are taken by value so that the coroutine owns them; references could dangle once it is
// suspended.
Future<types::GetSpaceOutput> get_space(const Client& client, std::string instance_id,
                                        std::string space_id) {
  client::RequestSpec request = client::json_request(
      "GET", client::space_path(instance_id, space_id), std::nullopt, std::nullopt);
  co_return co_await client::do_request_json<types::GetSpaceOutput>(client, std::move(request));
}

}  // namespace drell_sdk::file

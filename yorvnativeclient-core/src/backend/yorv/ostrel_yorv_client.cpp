// Construction of the public backend's two SDK clients, their lifecycle and
// pre-signed URLs.
#include "yorvnativeclient_core/backend/yorv/ostrel_yorv_client.h"

#include <utility>

#include "backend/yorv/fields.h"
#include "yorv_sdk/client/config.h"
#include "yorv_sdk/request/presign.h"
#include "yorvnativeclient_core/common/error.h"
#include "yorvnativeclient_core/client/task_runtime.h"

namespace yorvnativeclient_core::uni_client_yorv {
namespace {

// Fills in the limits that were not usefully given. Each field is judged by itself, and a value
// below 1 counts as not given: a connection timeout of 0 with a request timeout of 5000 becomes
// the SDK's default connection timeout with 5000 kept. Absent limits start as ClientLimits{} and
// go through the same tests.
ClientLimits effective_limits(const std::optional<ClientLimits>& given) {
  const yorv_sdk::ConfigHolder defaults = yorv_sdk::ConfigHolder::default_config();
  ClientLimits limits = given.value_or(ClientLimits{});
  if (limits.connection_timeout_ms < 1) limits.connection_timeout_ms = defaults.connection_timeout;
  if (limits.request_timeout_ms < 1) limits.request_timeout_ms = defaults.request_timeout;
  // Also keeps the later cast to unsigned in build_client meaningful: -1 would turn into
  // 18446744073709551615 connections there.
  if (limits.max_connections < 1) {
    limits.max_connections = static_cast<std::int64_t>(defaults.max_idle_connections);
  }
  return limits;
}

// Builds one client. create calls it twice with the same arguments, so it only reads the options
// and copies what it needs. The limits must already have gone through effective_limits.
yorv_sdk::Result<std::shared_ptr<yorv_sdk::YorvClientImpl>> build_client(
    const OstrelYorvOptions& options, const ClientLimits& limits) {
  yorv_sdk::YorvClientBuilder builder;
  // Each client gets its own TaskRuntime object, made from the same options.runtime.
  builder.region(options.region)
      .endpoint(options.endpoint)
      .ak(options.ak)
      .sk(options.sk)
      .runtime(std::make_shared<yorv_client::TaskRuntime>(options.runtime));
  if (options.security_token) builder.security_token(*options.security_token);
  // A reference to the builder's own configuration, so the assignments below take effect only if
  // they come before build().
  yorv_sdk::ConfigHolder& config = builder.config();
  config.max_retry_count = options.max_retry_count;
  config.connection_timeout = limits.connection_timeout_ms;
  config.request_timeout = limits.request_timeout_ms;
  config.max_idle_connections = static_cast<std::uint64_t>(limits.max_connections);
  config.enable_crc = options.enable_crc;
  config.verify_certificates = options.enable_verify_ssl;
  config.is_custom_domain = options.is_custom_domain;
  config.dns_cache_async_refresh = options.dns_cache_async_refresh;
  // Without a given mode the SDK's own default stays in place.
  if (options.file_read_mode) config.file_reader_mode = *options.file_read_mode;
  config.auto_content_type = true;
  config.user_agent_product = std::string(kUserAgentProduct);
  config.user_agent_client = std::string(kUserAgentModule);
  config.user_agent_version = std::string(kUserAgentVersion);
  if (options.user_agent) builder.user_agent_pairs({*options.user_agent});
  // build() consumes the builder, which is not used after this.
  return std::move(builder).build();
}

// Appends the upper case of one code point when it is made of ASCII
// letters; false for any other code point, whose upper case can then match
// none of the method names.
bool append_ascii_upper(std::string& out, char32_t code_point) {
  // Only a to z change: 'p' (0x70) becomes 'P' (0x50). Digits and signs are kept, and a name with
  // one of them then matches no method.
  if (code_point < 0x80) {
    const auto c = static_cast<char>(code_point);
    out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    return true;
  }
  // The only code points beyond ASCII whose full upper case is ASCII.
  switch (code_point) {
    case 0x00DF:  // sharp s
      out.append("SS");
      return true;
    case 0x0131:  // dotless i
      out.push_back('I');
      return true;
    // This one can complete a method name: "po", U+017F, "t" becomes "POST".
    case 0x017F:  // long s
      out.push_back('S');
      return true;
    case 0xFB00:
      out.append("FF");
      return true;
    case 0xFB01:
      out.append("FI");
      return true;
    case 0xFB02:
      out.append("FL");
      return true;
    case 0xFB03:
      out.append("FFI");
      return true;
    case 0xFB04:
      out.append("FFL");
      return true;
    // Both ligatures of s and t give the same two letters, so "po" followed by U+FB06 also becomes
    // "POST".
    case 0xFB05:
    case 0xFB06:
      out.append("ST");
      return true;
    default:
      return false;
  }
}

// The next code point of UTF-8 text, or nothing for a malformed sequence.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  // The caller must ensure pos < text.size(). The cast matters where char is signed: a byte above
  // 0x7F would be negative there and pass the ASCII test below. On failure pos is left where it
  // was, so a caller that did not stop would loop forever.
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  char32_t code_point = 0;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    code_point = lead & 0x07;
  } else {
    // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up cannot start a sequence.
    return std::nullopt;
  }
  // Catches a sequence cut off by the end of the text. The subtraction cannot wrap, since pos is
  // below the size.
  if (text.size() - pos < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: 0xC5 0xBF gives 0x05, then (0x05 << 6) | 0x3F = 0x17F.
    code_point = (code_point << 6) | (next & 0x3F);
  }
  pos += length;
  return code_point;
}

}  // namespace

// Maps a method name to the SDK's enum, ignoring case. An unknown, empty or malformed name is not
// an error but means GET: "put" gives PUT, "patch" gives GET.
yorv_sdk::HttpMethodType presign_method(std::string_view method) {
  std::string upper;
  // Enough for the whole result, because no code point's upper case takes more bytes than its own
  // UTF-8 form.
  upper.reserve(method.size());
  for (std::size_t pos = 0; pos < method.size();) {
    std::optional<char32_t> code_point = next_code_point(method, pos);
    if (!code_point || !append_ascii_upper(upper, *code_point)) {
      return yorv_sdk::HttpMethodType::GET;
    }
  }
  if (upper == "PUT") return yorv_sdk::HttpMethodType::PUT;
  if (upper == "POST") return yorv_sdk::HttpMethodType::POST;
  if (upper == "DELETE") return yorv_sdk::HttpMethodType::DELETE;
  if (upper == "HEAD") return yorv_sdk::HttpMethodType::HEAD;
  return yorv_sdk::HttpMethodType::GET;
}

// Both clients are built from the same options and limits, so they differ only in the operations
// sent to them. The first failure ends the call, and no half-built object is returned.
yorv_sdk::Result<std::shared_ptr<OstrelYorvClient>> OstrelYorvClient::create(
    OstrelYorvOptions options) {
  const ClientLimits limits = effective_limits(options.limits);
  auto read_client = build_client(options, limits);
  if (!read_client) return std::unexpected(std::move(read_client.error()));
  auto write_client = build_client(options, limits);
  if (!write_client) return std::unexpected(std::move(write_client.error()));
  return std::make_shared<OstrelYorvClient>(std::move(*read_client), std::move(*write_client));
}

// Both pointers must be non-null: the methods dereference them without a test.
OstrelYorvClient::OstrelYorvClient(std::shared_ptr<yorv_sdk::YorvClientImpl> read_client,
                                   std::shared_ptr<yorv_sdk::YorvClientImpl> write_client)
    : read_client_(std::move(read_client)), write_client_(std::move(write_client)) {}

asio::awaitable<void> OstrelYorvClient::shutdown() const {
  // Both are told first: a shutdown cut short while it waits for the read
  // client must not leave the write client's tasks running.
  read_client_->begin_shutdown();
  write_client_->begin_shutdown();
  // The waits follow one another, but the write client has been winding down since its
  // begin_shutdown above.
  co_await read_client_->shutdown();
  co_await write_client_->shutdown();
}

// Gives both clients the new credentials, and reports success only if both accepted them.
Future<void> OstrelYorvClient::refresh_credential(std::string ak, std::string sk,
                                                  std::optional<std::string> security_token) const {
  // An absent token is passed on as an empty one.
  std::string token = security_token.value_or(std::string());
  bool refreshed = false;
  {
    // Keeps two concurrent refreshes from leaving the clients with different credentials. The
    // block ends before the coroutine finishes and holds no co_await, since a coroutine may resume
    // on another thread and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(refresh_mutex_);
    // The write client gets copies because the read client, called second, takes the originals. If
    // the write client refuses, the read client is not called.
    refreshed = write_client_->refresh_credentials(ak, sk, token) &&
                read_client_->refresh_credentials(std::move(ak), std::move(sk), std::move(token));
  }
  if (!refreshed) co_return std::unexpected(common::new_yorv_error("refresh credentials failed"));
  co_return yorv_sdk::Result<void>();
}

// Signs a URL for any supported method, on the read client even for PUT or DELETE. An unknown
// method name is signed as GET, as presign_method decides.
Future<SignedUrl> OstrelYorvClient::pre_signed_url(std::string method, std::string bucket,
                                                   std::string key, std::int64_t expires,
                                                   StringMap header, StringMap query,
                                                   std::string alternative_endpoint,
                                                   std::optional<bool> is_custom_domain,
                                                   bool sign_all_headers) const {
  yorv_sdk::PreSignedURLInput input;
  input.method = presign_method(method);
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  input.expires = expires;
  input.header = fields::ordered(std::move(header));
  input.query = fields::ordered(std::move(query));
  input.alternative_endpoint = std::move(alternative_endpoint);
  // Stays optional, so that an absent value remains distinct from an explicit false.
  input.is_custom_domain = is_custom_domain;
  input.sign_all_headers = sign_all_headers;
  auto output = co_await yorv_sdk::pre_signed_url(*read_client_, std::move(input));
  if (!output) co_return std::unexpected(std::move(output.error()));
  // The signed headers are returned with the URL because a signature that covers headers holds
  // only for a request that sends them.
  co_return SignedUrl(std::move(output->signed_url),
                      fields::unordered(std::move(output->signed_header)));
}

}  // namespace yorvnativeclient_core::uni_client_yorv

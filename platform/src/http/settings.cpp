#include "http/settings.h"

#include "platform/codec/encoding.h"

#include <algorithm>

#include "http/tls.h"
#include "http/transfer.h"
#include "http/upload.h"
#include "platform/http/header.h"

namespace platform::http::detail {

namespace {
// Curl's own bounds of its receive buffer.
constexpr long kMinReceiveBuffer = 1024;
constexpr long kMaxReceiveBuffer = CURL_MAX_READ_SIZE;
// Larger upload buffers mean fewer, larger writes to the socket.
constexpr long kUploadBuffer = 1024 * 1024;
// curl's own upload buffer size. Curl allocates its upload buffer (and its
// receive buffer) afresh for every transfer, whatever the options: a body
// that fits the default gets 64 KiB rather than a megabyte to fault in.
constexpr std::uint64_t kDefaultUploadBuffer = 64 * 1024;

Result<std::optional<ProxySettings>> make_proxy(const std::optional<ProxyOptions>& options,
                                                std::string_view what) {
  if (!options || options->url.empty()) return std::optional<ProxySettings>();
  auto target = parse_target(options->url, what);
  if (!target) return std::unexpected(target.error());
  ProxySettings proxy;
  proxy.url = options->url;
  proxy.target = std::move(*target);
  proxy.username = options->username;
  proxy.password = options->password;
  return std::optional<ProxySettings>(std::move(proxy));
}

// Collects the first failure of a series of curl_easy_setopt calls.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <class T>
  void set(CURLoption option, T value) {
    if (code_ == CURLE_OK) code_ = curl_easy_setopt(easy_, option, value);
  }
  void set_blob(CURLoption option, const std::string& data) {
    curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_NOCOPY};
    set(option, &blob);
  }
  Result<void> result() const {
    if (code_ == CURLE_OK) return {};
    return make_error(Errc::unavailable,
                      std::string("cannot configure the transfer: ") + curl_easy_strerror(code_),
                      static_cast<int>(code_));
  }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};
}  // namespace

Result<std::shared_ptr<const Settings>> make_settings(const ClientOptions& options) {
  auto settings = std::make_shared<Settings>();
  if (options.user_agent.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return make_error(Errc::invalid_argument, "user agent holds a line break or NUL");
  }
  // Sent as a header on every request: the rule of header values holds.
  if (!validate_header("User-Agent", options.user_agent)) {
    return make_error(Errc::invalid_argument, "user agent holds a control character");
  }
  settings->user_agent = options.user_agent;
  settings->connect_timeout = options.connect_timeout;
  settings->request_timeout = options.request_timeout;
  settings->max_idle_age_seconds = static_cast<long>(std::max<std::int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(options.pool_idle_timeout).count()));
  settings->reuse_connections = options.pool_max_idle_per_host > 0;
  settings->max_connects =
      static_cast<long>(std::min<std::size_t>(options.pool_max_idle_per_host, 1 << 20));
  settings->max_redirects = static_cast<long>(std::min<std::size_t>(options.max_redirects, 1000));

  auto http_proxy = make_proxy(options.http_proxy, "http proxy url");
  if (!http_proxy) return std::unexpected(http_proxy.error());
  settings->http_proxy = std::move(*http_proxy);
  auto https_proxy = make_proxy(options.https_proxy, "https proxy url");
  if (!https_proxy) return std::unexpected(https_proxy.error());
  settings->https_proxy = std::move(*https_proxy);

  settings->verify_peer = !options.accept_invalid_certs;
  if (!options.extra_root_der.empty()) {
    auto pem = der_certificate_to_pem(options.extra_root_der);
    if (!pem) return std::unexpected(pem.error());
    // A CA blob replaces curl's default CA file (the default CA directory
    // may stay in use, but that is a build choice): load the default
    // bundle too, so that the extra root adds to the system roots.
    settings->ca_pem = default_ca_bundle();
    if (!settings->ca_pem.empty() && settings->ca_pem.back() != '\n') settings->ca_pem += '\n';
    settings->ca_pem += *pem;
  }
  if (!options.client_identity_pem.empty()) {
    if (auto valid = check_identity_pem(options.client_identity_pem); !valid) {
      return std::unexpected(valid.error());
    }
    settings->identity_pem = options.client_identity_pem;
  }
  settings->http2 = options.enable_http2;
  settings->receive_buffer = std::clamp<long>(
      static_cast<long>(std::min<std::size_t>(options.receive_buffer_size, kMaxReceiveBuffer)),
      kMinReceiveBuffer, kMaxReceiveBuffer);
  settings->queue_bytes = options.body_queue_bytes != 0
                              ? options.body_queue_bytes
                              : 4 * static_cast<std::size_t>(settings->receive_buffer);
  return std::shared_ptr<const Settings>(std::move(settings));
}

Result<void> configure_easy(Transfer& transfer, const std::shared_ptr<const Settings>& shared,
                            PreparedRequest& request, EasyRequest easy_request) {
  const Settings& settings = *shared;
  CURL* easy = transfer.easy();
  Options options(easy);
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
  options.set(CURLOPT_ERRORBUFFER, transfer.error_buffer());
  // The URL as checked, without curl parsing its text again.
  options.set(CURLOPT_CURLU, request.url.get());
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Object names may hold "." and ".." segments: send the path as given.
  options.set(CURLOPT_PATH_AS_IS, 1L);

  const std::string& method = *easy_request.method;
  if (request.head) {
    options.set(CURLOPT_NOBODY, 1L);
  } else if (request.upload) {
    options.set(CURLOPT_UPLOAD, 1L);
    options.set(CURLOPT_INFILESIZE_LARGE,
                static_cast<curl_off_t>(request.upload_length ? *request.upload_length : -1));
    options.set(CURLOPT_READFUNCTION, &Transfer::on_read);
    options.set(CURLOPT_READDATA, static_cast<void*>(&transfer));
    options.set(CURLOPT_SEEKFUNCTION, &Transfer::on_seek);
    options.set(CURLOPT_SEEKDATA, static_cast<void*>(&transfer));
    if (!request.upload_length || *request.upload_length > kDefaultUploadBuffer) {
      options.set(CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
    }
    if (method != "PUT") options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    options.set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  options.set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  options.set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  options.set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
  options.set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  options.set(CURLOPT_HTTPHEADER, request.headers.get());
  if (!settings.user_agent.empty()) options.set(CURLOPT_USERAGENT, settings.user_agent.c_str());

  options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(easy_request.connect_timeout.count()));
  options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(easy_request.total_timeout.count()));
  options.set(CURLOPT_TCP_NODELAY, 1L);
  options.set(CURLOPT_TCP_KEEPALIVE, 0L);
  options.set(CURLOPT_MAXAGE_CONN, settings.max_idle_age_seconds);
  // libcurl's own resend of a request happens only over a reused
  // connection. A fresh one is closed after its transfer: kept, every such
  // request would add an idle connection to a cache that may be large.
  if (!settings.reuse_connections || request.fresh_connection) {
    options.set(CURLOPT_FORBID_REUSE, 1L);
  }
  if (request.fresh_connection) options.set(CURLOPT_FRESH_CONNECT, 1L);
  if (settings.max_redirects > 0) {
    options.set(CURLOPT_FOLLOWLOCATION, 1L);
    options.set(CURLOPT_MAXREDIRS, settings.max_redirects);
  }

  // An empty proxy and no-proxy list keep the environment's settings out.
  const ProxySettings* proxy = settings.proxy_for(request.target);
  options.set(CURLOPT_PROXY, proxy ? proxy->url.c_str() : "");
  options.set(CURLOPT_NOPROXY, "");
  if (proxy) {
    options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (!proxy->username.empty()) {
      // curl percent-decodes these two settings before use: encode them so
      // that a credential holding "%" arrives unchanged.
      // curl copies string settings, so these may go out of scope.
      const std::string proxy_username = percent_encode(proxy->username);
      const std::string proxy_password = percent_encode(proxy->password);
      options.set(CURLOPT_PROXYUSERNAME, proxy_username.c_str());
      options.set(CURLOPT_PROXYPASSWORD, proxy_password.c_str());
      options.set(CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
    }
  }

  if (!settings.verify_peer) {
    options.set(CURLOPT_SSL_VERIFYPEER, 0L);
    options.set(CURLOPT_SSL_VERIFYHOST, 0L);
    options.set(CURLOPT_PROXY_SSL_VERIFYPEER, 0L);
    options.set(CURLOPT_PROXY_SSL_VERIFYHOST, 0L);
  }
  if (!settings.ca_pem.empty()) {
    options.set_blob(CURLOPT_CAINFO_BLOB, settings.ca_pem);
    options.set_blob(CURLOPT_PROXY_CAINFO_BLOB, settings.ca_pem);
  }
  if (!settings.identity_pem.empty()) {
    options.set(CURLOPT_SSLCERTTYPE, "PEM");
    options.set_blob(CURLOPT_SSLCERT_BLOB, settings.identity_pem);
    options.set(CURLOPT_SSLKEYTYPE, "PEM");
    options.set_blob(CURLOPT_SSLKEY_BLOB, settings.identity_pem);
  }
  options.set(CURLOPT_HTTP_VERSION, settings.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS)
                                                   : static_cast<long>(CURL_HTTP_VERSION_1_1));
  options.set(CURLOPT_BUFFERSIZE, settings.receive_buffer);
  // Names reach curl's cache only as the resolver's answers, which stay
  // until replaced; nothing else may linger there.
  options.set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);

  // The blobs above are not copied and the lists are only pointed at.
  transfer.hold(std::move(request.headers));
  transfer.hold(std::shared_ptr<const void>(shared));
  transfer.hold(std::shared_ptr<const void>(std::move(request.url)));
  return options.result();
}

}  // namespace platform::http::detail

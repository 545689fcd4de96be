#pragma once
// Settings of an HTTP client, fixed when the client is created.
//
// How the pool settings map onto libcurl, which has no per-host idle limit:
// - pool_idle_timeout: a pooled connection idle for longer is not reused
//   (it is closed when next found in the pool);
// - pool_max_idle_per_host: the size of each multi handle's connection
//   cache, that is the idle connections kept over all hosts of that handle
//   (for a client that talks to one host the two are the same);
//   0 closes every connection after its exchange.
#include <chrono>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::http {

class ReceiveDonations;

class Resolver;

struct ProxyOptions {
  // "http://host:port" or "https://host:port"; user information in the URL
  // is sent to the proxy as basic credentials, like the fields below.
  std::string url;
  // Basic credentials for the proxy; used when `username` is not empty.
  // They are never written into messages or logs.
  std::string username;
  std::string password;
};

struct ClientOptions {
  // The "User-Agent" header of every request; empty sends none.
  std::string user_agent;
  // Time allowed for name resolution and connecting (TCP and TLS).
  std::chrono::milliseconds connect_timeout{10000};
  // Time allowed for a whole exchange, from resolution until the response
  // body has been read; 0 means none. Request::timeout overrides it.
  std::chrono::milliseconds request_timeout{120000};
  std::chrono::seconds pool_idle_timeout{90};
  std::size_t pool_max_idle_per_host = 32;
  // 0: redirects reach the caller unchanged. Otherwise they are followed up
  // to this many times, and one more fails the request.
  std::size_t max_redirects = 0;
  // Proxies for "http" and "https" destinations. Without one the request
  // goes straight to the server: the environment's proxy settings are
  // never used.
  std::optional<ProxyOptions> http_proxy;
  std::optional<ProxyOptions> https_proxy;
  // Server certificates are verified against the system roots unless this
  // is set.
  bool accept_invalid_certs = false;
  // An extra trusted root certificate (DER), trusted besides the system
  // roots.
  std::vector<std::uint8_t> extra_root_der;
  // A TLS client identity: one PEM text holding the certificate (chain)
  // and its private key.
  std::string client_identity_pem;
  // Finds the addresses of host names; nullptr uses system_resolver().
  std::shared_ptr<Resolver> resolver;
  // Offer HTTP/2 over TLS (the server picks by ALPN); plain http always
  // uses HTTP/1.1.
  bool enable_http2 = true;
  // Upper bound of multi handles (each driven by one worker thread, so one
  // core); the client uses min(runtime worker threads, this), at least 1:
  // by default one per worker. Each opens on the first request routed to
  // it and holds a few descriptors from then on.
  std::size_t max_multi_handles = std::numeric_limits<std::size_t>::max();
  // Size of curl's receive buffer, which is also the largest body chunk.
  std::size_t receive_buffer_size = 512 * 1024;
  // Response body bytes queued ahead of the reader before the transfer
  // pauses; 0 means four receive buffers. The queue exceeds it by less
  // than curl's largest write (CURL_MAX_WRITE_SIZE, 16 KiB).
  std::size_t body_queue_bytes = 0;
  // Where the client takes lent receive buffers from; nullptr takes them
  // from the process's box, shared_receive_donations().
  std::shared_ptr<ReceiveDonations> receive_donations;
};

}  // namespace platform::http

// HTTPS: trusting an extra root, accepting invalid certificates, client
// identities, and HTTP/2 negotiated over TLS.
#include "platform/http/client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/test_support.h"
#include "quiet_fork.h"

namespace platform::http::testing {
namespace {

// Two HTTPS servers share one certificate; the second also gets the client certificate as its
// client CA. Certificates and servers are made once for the suite, while each test has its own
// runtime.
class HttpTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    server_cert_ = new TestCertificate(make_certificate(*dir_, "server", "localhost"));
    // Same common name as the server's certificate, so a refusal with this root comes from trust
    // and not from the name.
    other_cert_ = new TestCertificate(make_certificate(*dir_, "other", "localhost"));
    client_cert_ = new TestCertificate(make_certificate(*dir_, "client", "client-one"));
    // Leaves both server pointers null; SetUp then fails each test with the reason.
    if (server_cert_->cert_der.empty() || client_cert_->cert_der.empty()) return;
    server_ = start_test_server(
                  {"--cert", server_cert_->cert_pem_path, "--key", server_cert_->key_pem_path})
                  .release();
    mutual_server_ =
        start_test_server({"--cert", server_cert_->cert_pem_path, "--key",
                           server_cert_->key_pem_path, "--client-ca", client_cert_->cert_pem_path})
            .release();
  }
  static void TearDownTestSuite() {
    // The servers go before the directory that holds their certificate and key files.
    delete server_;
    delete mutual_server_;
    delete server_cert_;
    delete other_cert_;
    delete client_cert_;
    delete dir_;
  }
  void SetUp() override {
    // Checked first, because a missing certificate also leaves the servers null and this message
    // names the cause.
    ASSERT_FALSE(server_cert_->cert_der.empty()) << "openssl could not make a certificate";
    ASSERT_NE(server_, nullptr);
    ASSERT_NE(mutual_server_, nullptr);
    runtime_ = make_test_runtime();
  }

  Result<Response> get(const std::shared_ptr<Client>& client, const std::string& target) {
    // Two results are nested: the outer one tells whether the task ran, the inner one how the
    // request went. Only the outer must succeed, so tests can look at a refused request.
    auto result = runtime_->block_on(client->send(Request("GET", target)));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
  }
  std::string body_of(Response& response) {
    return text_of(*runtime_->block_on(collect(response)));
  }

  static inline TempDir* dir_ = nullptr;
  static inline TestCertificate* server_cert_ = nullptr;
  static inline TestCertificate* other_cert_ = nullptr;
  static inline TestCertificate* client_cert_ = nullptr;
  static inline ChildServer* server_ = nullptr;
  static inline ChildServer* mutual_server_ = nullptr;
  std::shared_ptr<Runtime> runtime_;
};

TEST_F(HttpTlsTest, ServerCertificatesAreVerifiedUnlessToldOtherwise) {
  struct Case {
    std::string name;
    const std::vector<std::uint8_t>* extra_root;
    bool accept_invalid;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"system roots only", nullptr, false, false},
      {"extra root of the server", &server_cert_->cert_der, false, true},
      {"extra root of someone else", &other_cert_->cert_der, false, false},
      {"invalid certificates accepted", nullptr, true, true},
  };
  for (const auto& c : cases) {
    // One host is matched by address and the other by the *.localhost name, so both kinds of entry
    // in the certificate are used.
    for (std::string host : {"127.0.0.1", "bucket.localhost"}) {
      SCOPED_TRACE(c.name + " at " + host);
      ClientOptions options;
      if (c.extra_root) options.extra_root_der = *c.extra_root;
      options.accept_invalid_certs = c.accept_invalid;
      auto client = make_client(runtime_, options);
      auto response = get(client, server_->url("/bytes/300000", host));
      ASSERT_EQ(response.has_value(), c.succeeds) << (response ? "" : response.error().message);
      if (!response) {
        EXPECT_EQ(response.error().code, Errc::http);
        EXPECT_EQ(response.error().native_code, 60);  // CURLE_PEER_FAILED_VERIFICATION
        // Verification fails during the handshake, before a request is sent, so it counts as a
        // failure to connect.
        EXPECT_TRUE(is_connect_failure(response.error()));
        continue;
      }
      // The server speaks only HTTP/1.1; ALPN settles on it.
      EXPECT_EQ(response->http_version(), 11);
      auto body = *runtime_->block_on(collect(*response));
      EXPECT_EQ(body.size(), 300000u);
      EXPECT_EQ(pattern_mismatch(body, 0), -1);
    }
  }
}

// A secure request is never followed onto plain text, where the secrets its
// headers may carry would go out in clear.
TEST_F(HttpTlsTest, RedirectsFromHttpsAreNeverFollowedToPlainHttp) {
  auto plain = start_test_server();
  ASSERT_NE(plain, nullptr);
  ClientOptions options;
  options.extra_root_der = server_cert_->cert_der;
  options.max_redirects = 3;
  auto client = make_client(runtime_, options);
  struct Case {
    std::string to;
    bool followed;
  };
  // The targets have the same path and differ in server and scheme. One hop is well within the
  // limit of three, so the limit is not what stops the second case.
  for (const Case& c : {Case{server_->url("/redirect/0"), true},
                        Case{plain->url("/redirect/0"), false}}) {
    SCOPED_TRACE(c.to);
    auto response =
        runtime_->block_on(client->send(Request("GET", server_->url("/redirect-status/302?to=" +
                                                                    c.to))));
    ASSERT_TRUE(response.has_value());
    // A redirect that is not followed comes back as an error, not as the 302 response.
    ASSERT_EQ(response->has_value(), c.followed)
        << (*response ? "" : response->error().message);
    if (c.followed) EXPECT_EQ(body_of(**response), "arrived");
  }
}

TEST_F(HttpTlsTest, ClientIdentityIsPresentedWhenGiven) {
  ClientOptions options;
  options.extra_root_der = server_cert_->cert_der;
  // Made before the identity is set below; the two clients differ in nothing else.
  auto anonymous = make_client(runtime_, options);
  options.client_identity_pem = client_cert_->cert_and_key_pem;
  auto identified = make_client(runtime_, options);

  auto response = get(identified, mutual_server_->url("/whoami"));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(body_of(*response), "client-one");

  auto refused = get(anonymous, mutual_server_->url("/whoami"));
  ASSERT_FALSE(refused.has_value());
  // The refusal shows up as a failed transfer and not as an HTTP status.
  EXPECT_TRUE(is_transport_failure(refused.error())) << refused.error().message;
}

// The client has no passphrase to give: a key that needs one is refused as
// it is. Asking for one would read the process's terminal or standard
// input, and wait there for an answer.
TEST_F(HttpTlsTest, AnEncryptedIdentityKeyIsRefusedWithoutAskingForAPassphrase) {
  const std::string encrypted = dir_->file("client-encrypted.key");
  ASSERT_TRUE(run_command("openssl pkey -in " + client_cert_->key_pem_path +
                          " -aes256 -passout pass:secret -out " + encrypted + " 2>/dev/null"));
  ClientOptions options;
  options.client_identity_pem = read_file(client_cert_->cert_pem_path) + read_file(encrypted);
  // A child without a terminal, whose standard input holds the passphrase.
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  // Matches the key's passphrase, so a client that did read standard input could unlock the key
  // and would be caught by exit code 1. Seven bytes fit in the pipe's buffer, so the write does
  // not wait for a reader.
  const std::string passphrase = "secret\n";
  ASSERT_EQ(::write(input[1], passphrase.data(), passphrase.size()),
            static_cast<ssize_t>(passphrase.size()));
  ::close(input[1]);
  const pid_t child = yorv_test::quiet_fork();
  ASSERT_GE(child, 0);
  // setsid() drops the controlling terminal, which leaves the pipe as the only place a prompt
  // could read from. The child leaves through _exit, so it does not run the parent's teardown and
  // stop the servers.
  if (child == 0) {
    ::setsid();
    ::dup2(input[0], STDIN_FILENO);
    // Only the forking thread exists in the child, so the fixture's runtime is of no use here.
    auto runtime = Runtime::create(RuntimeOptions{1, 1, "tls-child"});
    if (!runtime) _exit(4);
    auto made = Client::create(*runtime, options);
    char left[16];
    // All seven bytes must still be there; a client that read some makes the count short. The
    // parent closed the write end before the fork, so an emptied pipe gives 0 instead of blocking.
    const bool input_untouched = ::read(STDIN_FILENO, left, sizeof(left)) ==
                                 static_cast<ssize_t>(passphrase.size());
    if (made) _exit(1);
    if (made.error().code != Errc::invalid_argument) _exit(2);
    _exit(input_untouched ? 0 : 3);
  }
  ::close(input[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: accepted with the passphrase read from standard input, 2: refused otherwise,"
         " 3: refused after reading standard input, 4: no runtime";
}

TEST_F(HttpTlsTest, Http2IsNegotiatedWithAServerThatSpeaksIt) {
  TempDir nginx_dir;
  auto nginx = start_nginx_tls(nginx_dir, server_cert_->cert_pem_path, server_cert_->key_pem_path);
  if (!nginx) GTEST_SKIP() << "nginx is not available";
  // 3145731 bytes, so the last block is a partial one.
  const std::size_t size = 3 * 1024 * 1024 + 3;
  auto blob = pattern_bytes(0, size);
  write_file(nginx_dir.file("www/blob"), std::string(blob.begin(), blob.end()));

  for (bool http2 : {true, false}) {
    SCOPED_TRACE(http2 ? "http2 offered" : "http/1.1 only");
    ClientOptions options;
    options.extra_root_der = server_cert_->cert_der;
    options.enable_http2 = http2;
    options.max_multi_handles = 1;
    auto client = make_client(runtime_, options);
    int expected_version = http2 ? 20 : 11;

    // Several streams at once on one multi handle (one connection on h2).
    std::vector<JoinHandle<std::string>> handles;
    for (int i = 0; i < 6; ++i) {
      // The lambda captures nothing and takes its arguments by value: they are kept in the
      // coroutine's frame, while captures would be lost with the temporary lambda.
      handles.push_back(runtime_->spawn([](std::shared_ptr<Client> c, std::string target,
                                           std::size_t expected_size,
                                           int version) -> asio::awaitable<std::string> {
        auto response = co_await c->send(Request("GET", target));
        // ASSERT macros contain a plain return and cannot be used in a coroutine, so failures
        // travel as text and an empty string means success.
        if (!response) co_return response.error().message;
        if (response->http_version() != version) co_return "wrong http version";
        if (response->content_length() != std::optional<std::uint64_t>(expected_size)) {
          co_return "wrong declared length";
        }
        auto body = co_await response->read_all(expected_size);
        if (!body) co_return body.error().message;
        if (body->size() != expected_size || pattern_mismatch(body->span(), 0) != -1) {
          co_return "bad body";
        }
        co_return "";
      }(client, nginx->url("/blob", "bucket.localhost"), size, expected_version)));
    }
    for (auto& handle : handles) {
      auto result = handle.join_blocking();
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, "");
    }

    // A streamed upload of unknown length, then read back.
    auto data = pattern_bytes(5, 2 * 1024 * 1024 + 11);
    // A path for each version, because nginx answers 201 only for a new file and 204 when it
    // replaces one.
    std::string path = http2 ? "/up/h2" : "/up/h1";
    Request put("PUT", nginx->url(path, "bucket.localhost"));
    // The 2097163 bytes make 12 rounds of the three sizes, then 100000, 7 and a last 10640: 39
    // chunks, with a pause before each.
    put.body = Body::stream(
        std::make_shared<ChunkSource>(ChunkSource::split(data, {100000, 7, 65536}), true));
    auto stored = runtime_->block_on(client->send(std::move(put)));
    ASSERT_TRUE(stored.has_value());
    ASSERT_TRUE(stored->has_value()) << stored->error().message;
    EXPECT_EQ((*stored)->http_version(), expected_version);
    EXPECT_EQ((*stored)->status(), 201);
    // Read from nginx's directory, so the check does not depend on a download by the same client.
    auto on_disk = read_file(nginx_dir.file("www" + path));
    EXPECT_TRUE(std::vector<std::uint8_t>(on_disk.begin(), on_disk.end()) == data);
  }
}

}  // namespace
}  // namespace platform::http::testing

// Pre-signed URLs used by a holder without credentials: the service checks
// the signature from what arrives on the wire, so an encoding, sorting or
// hashing slip of the signer shows as a refusal here.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "multipart/emulator_support.h"
#include "platform/codec/digest.h"
#include "platform/codec/encoding.h"
#include "platform/http/client.h"
#include "yorv_sdk/request/presign.h"

namespace yorv_sdk::testing {
namespace {

class PreSignedUrlWireTest : public EmulatorOpsTest {
 protected:
  // Signs `input` with the client, then sends the URL with the returned
  // headers (and `body`) through a client that holds no credentials.
  platform::http::Response send_presigned(const PreSignedURLInput& input, const std::string& body) {
    auto client = make_client();
    EXPECT_TRUE(client);
    Result<PreSignedURLOutput> output = run(pre_signed_url(*client, input));
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a result that holds a value.
    EXPECT_TRUE(output.has_value()) << output.error().to_string();
    platform::http::Request request(http_method_text(input.method), output->signed_url);
    // The holder has to send each returned header back with its value unchanged, because the
    // signature was computed with them; for a request with signed headers the URL alone is not
    // enough.
    for (const auto& [name, value] : output->signed_header) {
      EXPECT_TRUE(request.add_header(name, value));
    }
    // GET and HEAD requests go out without a body, and `body` is then ignored.
    if (input.method == HttpMethodType::PUT) {
      request.body = platform::http::Body::bytes(platform::Bytes::copy_from(body));
    }
    auto response = run(client->http_client()->send(std::move(request)));
    EXPECT_TRUE(response.has_value()) << response.error().message;
    return std::move(*response);
  }
};

struct WireCase {
  std::string name;
  HttpMethodType method;
  std::string bucket;
  std::string key;
  StringMap header;
  StringMap query;
  // Last and defaulted, so that the rows of the table can leave it out; only the row ending in
  // true turns it on.
  bool sign_all_headers = false;
};

TEST_F(PreSignedUrlWireTest, TheServiceAcceptsWhatTheUrlAllows) {
  const std::string body = "presigned body";
  // Must be the hash of the very bytes the PUT sends, since one row passes it on as the
  // x-yorv-content-sha256 header.
  const std::string body_sha256 = platform::hex_lower(platform::sha256(body));
  const std::vector<WireCase> cases = {
      {"plain get", HttpMethodType::GET, "src-bkt", "source.bin", {}, {}},
      {"bucket with blanks around it", HttpMethodType::HEAD, " src-bkt ", "source.bin", {}, {}},
      {"key that needs escaping", HttpMethodType::PUT, "src-bkt", "dir/a b+c%~*(1)/é.txt",
       {{"Content-Type", "text/plain"}, {"x-yorv-meta-note", "n1"}}, {}},
      {"query that needs escaping", HttpMethodType::GET, "src-bkt", "source.bin", {},
       {{"x-test", "a b&c=d/é+"}, {"z empty", ""}}},
      {"every header signed", HttpMethodType::GET, "src-bkt", "source.bin",
       {{"Accept", "*/*"}, {"X-Custom", " spaced  value "}}, {}, true},
      {"content hash as payload hash", HttpMethodType::PUT, "src-bkt", "hashed",
       {{"x-yorv-content-sha256", body_sha256}}, {}},
      {"bucket alone", HttpMethodType::HEAD, "src-bkt", "", {}, {}},
  };
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs a fresh request log, because the check below expects exactly one logged
    // request.
    ASSERT_TRUE(emulator_->reset());
    PreSignedURLInput input;
    input.method = c.method;
    input.bucket = c.bucket;
    input.key = c.key;
    input.header = c.header;
    input.query = c.query;
    input.sign_all_headers = c.sign_all_headers;
    input.expires = 60;
    platform::http::Response response = send_presigned(input, body);
    // The answer's text is read after this only to explain an unexpected status; a failed read
    // gives an empty explanation.
    const int status = response.status();
    auto answer = run(response.read_all(1 << 22));
    EXPECT_EQ(status, 200) << (answer ? std::string(answer->view()) : std::string());

    const std::vector<LoggedRequest> requests = logged_requests();
    // Stops the test on a wrong count, since requests[0] does not exist when the log is empty.
    ASSERT_EQ(requests.size(), 1u);
    // The service knows the access key although no Authorization header arrived, so the
    // credentials came with the URL.
    EXPECT_EQ(requests[0].access_key, kEmulatorAccessKey);
    EXPECT_FALSE(requests[0].has_header("Authorization"));
    if (c.method == HttpMethodType::PUT) {
      // The lookup uses the unescaped key, so a PUT passes only if the escapes in the URL decode
      // back to the same text, blank, percent sign and é included. The PUT rows all address
      // src-bkt, hence the literal.
      EXPECT_EQ(emulator_->get_object("src-bkt", c.key), body);
    }
  }
}

// A holder that sends something other than what was signed is refused.
TEST_F(PreSignedUrlWireTest, ASignedHeaderSentOtherwiseIsRefused) {
  auto client = make_client();
  ASSERT_TRUE(client);
  PreSignedURLInput input;
  input.method = HttpMethodType::PUT;
  input.bucket = "src-bkt";
  input.key = "typed";
  input.header = {{"x-yorv-meta-note", "signed"}};
  Result<PreSignedURLOutput> output = run(pre_signed_url(*client, input));
  ASSERT_TRUE(output.has_value()) << output.error().to_string();
  platform::http::Request request("PUT", output->signed_url);
  for (const auto& [name, value] : output->signed_header) {
    // Only the value changes, after signing; the name stays. The comparison is case-sensitive, so
    // it relies on the signer returning the name in lower case: otherwise nothing would be altered
    // and the request would go out as signed.
    ASSERT_TRUE(request.add_header(name, name == "x-yorv-meta-note" ? "changed" : value));
  }
  request.body = platform::http::Body::bytes(platform::Bytes());
  auto response = run(client->http_client()->send(std::move(request)));
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status(), 403);
  (void)run(response->read_all(1 << 20));
  // The status alone does not show that nothing was written, so the store is asked as well.
  EXPECT_FALSE(emulator_->get_object("src-bkt", "typed").has_value());
}

}  // namespace
}  // namespace yorv_sdk::testing

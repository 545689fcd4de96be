// One request and its attempts, against the emulator's Drell face: signed
// requests that reach exactly their own file, the headers every request
// carries, retries of time-outs and connection failures (and of nothing a
// second send could repeat), of reads that met an earlier answer's surplus
// on a pooled connection, the retry header and pauses, log events.
#include "drell_sdk/client/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drell_sdk/client/paths.h"
#include "drell_sdk/file/file_ops.h"
#include "platform/http/error.h"
#include "platform/log/test_capture.h"
#include "answer_once_then_refuse.h"
#include "platform/text/ids.h"
#include "ports.h"
#include "support/drell_test_support.h"
#include "surplus_answers.h"

namespace drell_sdk::client {
namespace {

using namespace std::chrono_literals;
using testing::RecordingClock;
using testing::run;

// Files are set up through the emulator's admin calls rather than the client under test, and its
// request log shows what really arrived. Tests compare exact numbers of log entries, so they rely
// on the log holding none from an earlier test.
class DrellClientTest : public testing::EmulatorSuite<DrellClientTest> {
 protected:
  std::string endpoint() const { return emulator_->endpoint(); }
  // A failed ASSERT leaves just this helper, not the calling test, which goes on without the file.
  // The headers come by value because the content type is appended to them.
  void put(std::string_view path, std::string_view data, yorv_test::AdminHeaders headers = {}) {
    headers.emplace_back("Content-Type", "application/octet-stream");
    // The name is encoded here too; a raw '#', '?' or '%' would otherwise change which file the
    // admin call stores.
    ASSERT_EQ(emulator_->admin("PUT", "files/i1/s1/" + encode_segments(path), headers, data).status,
              200);
  }
  std::vector<yorv_test::LoggedRequest> log(std::string_view operation = {}) {
    return yorv_test::logged_requests(*emulator_, operation);
  }
  bool inject(std::string_view fault) { return emulator_->inject(fault); }
};

// Reads a whole file into one string. The coroutine holds client by reference, so the client has
// to outlive the run, while the path is moved into its frame. A failure to open is passed on
// whole, with its server or http details; a failure in mid-stream keeps its message alone.
asio::awaitable<error::Result<std::string>> download(const Client& client, std::string path) {
  types::GetFileInput input{"i1", "s1", std::move(path)};
  auto output = co_await file::get_file(client, std::move(input));
  if (!output) co_return std::unexpected(std::move(output.error()));
  std::string bytes;
  for (;;) {
    // Three outcomes: an error, a chunk, or an empty value that marks the end of the body.
    auto chunk = co_await (*output)->next();
    if (!chunk) co_return error::client_error(chunk.error().message);
    if (!*chunk) break;
    bytes.append((*chunk)->view());
  }
  co_return bytes;
}

TEST_F(DrellClientTest, SignedRequestsReachExactlyTheirOwnFile) {
  // Names that a path would otherwise resolve, split or cut: each is its
  // own file, and the signature covers the path as its caller named it.
  const std::vector<std::string> names = {"a b/c.txt", "x#y?z=1", "100%",  "../up",
                                          "./.",       "dot/..",  "d/./e", "\xC3\xBC\xC3\xB1",
                                          "k:rename"};
  // The index in the content shows which file a read really reached, so a mix-up of two names
  // cannot pass.
  for (std::size_t i = 0; i < names.size(); ++i) put(names[i], "content " + std::to_string(i));
  // This is where "../up" would lead if something resolved the dots; its content then gives the
  // mistake away.
  put("up", "not this one");
  const Client client = testing::keys_client(endpoint());
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto bytes = run(download(client, names[i]));
    ASSERT_TRUE(bytes) << names[i] << ": " << bytes.error().display();
    EXPECT_EQ(*bytes, "content " + std::to_string(i)) << names[i];
  }
  // Looks at the log as well as the results, so a refused request hidden behind a later success
  // would still show.
  for (const auto& request : log("GetFile")) EXPECT_EQ(request.status, 200) << request.path;
}

TEST_F(DrellClientTest, RefusedCredentialsAreTheServicesErrors) {
  put("f", "x");
  // The access key is one the emulator knows and the secret is not its own, so the refusal is
  // about the signature and not about an unknown key.
  const Client wrong = testing::make_client(
      endpoint(), credential::Credentials::static_keys(std::string(testing::kAccessKey), "other"),
      nullptr, [](config::ClientConfig&) {});
  auto refused = run(download(wrong, "f"));
  ASSERT_FALSE(refused);
  const error::DrellError* server = refused.error().server();
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->code, "SignatureDoesNotMatch");
  EXPECT_EQ(server->status, 403);
  EXPECT_TRUE(server->request_id && !server->request_id->empty());

  // Without authentication nothing is signed, whatever the credentials.
  const Client anonymous = testing::make_client(
      endpoint(), credential::Credentials::static_keys("AK", "SK", "token"), nullptr,
      [](config::ClientConfig& config) { config.auth_enabled = false; });
  auto unsigned_answer = run(download(anonymous, "f"));
  ASSERT_FALSE(unsigned_answer);
  // An unsigned request gets 401, unlike the 403 for a wrong signature above.
  EXPECT_EQ(unsigned_answer.error().server()->status, 401);
  const auto sent = log("GetFile").back();
  EXPECT_FALSE(sent.has_header("authorization"));
  EXPECT_FALSE(sent.has_header("x-security-token"));

  // A security token is sent and signed, an empty one too.
  ASSERT_EQ(emulator_
                ->admin("PUT", "auth",
                        R"({"access_key":"AKDRELLTEST","secret_key":"SKDRELLTEST",)"
                        R"("security_token":""})")
                .status,
            200);
  const Client with_token = testing::make_client(
      endpoint(), credential::Credentials::static_keys("AKDRELLTEST", "SKDRELLTEST", ""), nullptr,
      [](config::ClientConfig&) {});
  EXPECT_TRUE(run(download(with_token, "f")));
  // An absent header would not equal the empty text, so this tells a token sent empty from one not
  // sent at all.
  EXPECT_EQ(log("GetFile").back().header("x-security-token"), "");
  EXPECT_FALSE(run(download(testing::keys_client(endpoint()), "f")));  // the token is missing
}

TEST_F(DrellClientTest, EveryRequestCarriesItsHostDateAndContentType) {
  const Client client = testing::keys_client(endpoint());
  struct Case {
    std::string path;
    std::optional<std::string> content_type;
    std::string sent;
  };
  // "page.HTML" needs the lower-cased lookup. "data.bin" has an extension that maps to
  // application/octet-stream, so its row shows that a type set by the caller wins.
  const std::vector<Case> cases = {
      {"notes", std::nullopt, "application/octet-stream"},  // never "application/json"
      {"notes.unknownext", std::nullopt, "application/octet-stream"},
      {"page.HTML", std::nullopt, "text/html"},
      {"data.bin", "text/plain", "text/plain"},
  };
  for (const Case& c : cases) {
    types::PutFileInput input;
    input.body = types::Body::bytes(platform::Bytes::copy_from(std::string_view("x")));
    input.instance_id = "i1";
    input.space_id = "s1";
    input.file_path = c.path;
    input.content_type = c.content_type;
    ASSERT_TRUE(run(file::put_file(client, std::move(input)))) << c.path;
    // The calls run one after another, so the last entry belongs to the upload just made.
    const auto sent = log("PutFile").back();
    EXPECT_EQ(sent.header("content-type"), c.sent) << c.path;
    EXPECT_EQ(sent.header("host"), "localhost:" + std::to_string(emulator_->port()));
    EXPECT_TRUE(sent.has_header("x-date"));
    EXPECT_TRUE(sent.header("user-agent")->starts_with("drell-sdk-cpp/2.0.1 (linux/"));
  }
  // A JSON body without a content type of its own is JSON.
  ASSERT_TRUE(run(file::rename_file(client, {"i1", "s1", "notes", "renamed", false})));
  EXPECT_EQ(log("RenameFile").back().header("content-type"), "application/json");

  types::PutFileInput bad;
  bad.instance_id = "i1";
  bad.space_id = "s1";
  bad.file_path = "x";
  // The line break would end this header and start another one, so the value has to be refused as
  // a whole.
  bad.content_type = "text/plain\r\nx-evil: 1";
  auto refused = run(file::put_file(client, std::move(bad)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "client error: invalid content-type: failed to parse header value");
}

TEST_F(DrellClientTest, ConnectionFailuresAreRetriedWithGrowingPausesAndTheRetryHeader) {
  auto closed = yorv_test::LoopbackPort::closed();
  ASSERT_TRUE(closed) << closed.error();
  // Records the pauses the client asks for, which lets the test compare them exactly.
  auto clock = std::make_shared<RecordingClock>();
  const Client client =
      testing::keys_client("http://127.0.0.1:" + std::to_string(closed->port()), clock);
  // Has to be in place before the call, since the events checked below are logged while it runs.
  platform::log::LogCapture capture("drell_sdk::client=trace");
  auto failed = run(file::head_file(client, {"i1", "s1", "f"}));
  ASSERT_FALSE(failed);
  ASSERT_NE(failed.error().http(), nullptr);
  EXPECT_TRUE(failed.error().http()->connect);
  EXPECT_TRUE(failed.error().http()->nothing_sent) << "no attempt could connect";
  // Three pauses, each twice the one before, lie between four attempts; none follows the last.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms}));
  std::vector<std::string> events;
  for (const auto& record : capture.records()) {
    // The event for each execution is left out, so the list below shows the retry decisions alone.
    if (record.message != "executing DRELL request") events.push_back(record.message);
  }
  // The first three failures each log a pair of events; the fourth has no retry left and ends the
  // list.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "request failed, will retry", "retrying DRELL request",
                        "request failed, will retry", "retrying DRELL request",
                        "request failed, will retry", "retrying DRELL request", "request failed"}));
  // A request that must not run twice is still retried when it never
  // reached the service.
  clock = std::make_shared<RecordingClock>();
  const Client again =
      testing::keys_client("http://127.0.0.1:" + std::to_string(closed->port()), clock);
  auto renamed = run(file::rename_file(again, {"i1", "s1", "a", "b", false}));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(clock->sleeps().size(), 3u);
  ASSERT_NE(renamed.error().http(), nullptr);
  EXPECT_TRUE(renamed.error().http()->nothing_sent);
}

// An attempt that reached the service makes a later refused connect no
// call that sent nothing: a head whose request went out and timed out, and
// a request refused for its token whose renewal (a call of its own to the
// same address) could not connect.
TEST_F(DrellClientTest, ARefusedConnectAfterAnAttemptThatWentOutIsNoCallThatSentNothing) {
  {
    yorv_test::AnswerOnceThenRefuse server("");  // holds the request unanswered
    ASSERT_TRUE(server.port()) << server.port().error();
    auto clock = std::make_shared<RecordingClock>();
    // The server holds the first request without an answer, so this time limit is what ends that
    // attempt and lets the next one meet the refused connect.
    const Client client = testing::make_client(
        "http://127.0.0.1:" + std::to_string(server.port()->port()),
        credential::Credentials::static_keys(std::string(testing::kAccessKey),
                                             std::string(testing::kSecretKey)),
        clock, [](config::ClientConfig& config) { config.request_timeout = 500ms; });
    auto failed = run(file::head_file(client, {"i1", "s1", "f"}));
    ASSERT_FALSE(failed);
    // Four attempts in all: one that times out, then three that are refused. The pauses follow the
    // first three.
    EXPECT_EQ(clock->sleeps().size(), 3u) << "the time-out and two refusals were retried";
    ASSERT_NE(failed.error().http(), nullptr) << failed.error().display();
    EXPECT_TRUE(failed.error().http()->connect) << "the last attempt was refused";
    // The two flags differ in scope: connect tells of the last attempt, nothing_sent of the whole
    // call. Taking both from the last attempt would wrongly report that the service saw nothing.
    EXPECT_FALSE(failed.error().http()->nothing_sent) << "the first one went out";
  }
  {
    // The reply closes its connection, so the token request cannot reuse it; it must connect anew
    // and is refused.
    yorv_test::AnswerOnceThenRefuse server(
        "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(server.port()) << server.port().error();
    auto credentials = credential::Credentials::new_oauth("at-refused", "rt-0");
    ASSERT_TRUE(credentials) << credentials.error().display();
    const Client client =
        testing::make_client("http://127.0.0.1:" + std::to_string(server.port()->port()),
                             std::move(*credentials), std::make_shared<RecordingClock>(),
                             [](config::ClientConfig&) {});
    auto failed = run(file::head_file(client, {"i1", "s1", "f"}));
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().http(), nullptr) << failed.error().display();
    EXPECT_TRUE(failed.error().http()->connect) << "the token request was refused";
    // The failure reported is that of the token request, yet the flag also has to count the head
    // that was sent before it.
    EXPECT_FALSE(failed.error().http()->nothing_sent) << "the head itself was answered";
  }
}

TEST_F(DrellClientTest, TimeoutsAreRetriedOnlyWhereASecondSendIsHarmless) {
  put("f", "data");
  auto clock = std::make_shared<RecordingClock>();
  const Client client = testing::make_client(
      endpoint(),
      credential::Credentials::static_keys(std::string(testing::kAccessKey),
                                           std::string(testing::kSecretKey)),
      clock, [](config::ClientConfig& config) { config.request_timeout = 1000ms; });
  // The delay must outlast the client's request_timeout, or the first attempt would succeed and no
  // retry be seen. The fault hits one request, so the second attempt gets its answer.
  ASSERT_TRUE(inject(R"({"operation": "HeadFile", "head_delay": 3})"));
  auto headed = run(file::head_file(client, {"i1", "s1", "f"}));
  ASSERT_TRUE(headed) << headed.error().display();
  const auto heads = log("HeadFile");
  ASSERT_EQ(heads.size(), 2u);
  // The header counts retries and not sends: the first request goes without it, and the second one
  // says attempt=1.
  EXPECT_FALSE(heads[0].has_header("x-sdk-retry-count"));
  EXPECT_EQ(heads[1].header("x-sdk-retry-count"), "attempt=1; max=3");
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{100ms}));

  // A rename that may have reached the service is not sent again.
  ASSERT_TRUE(inject(R"({"operation": "RenameFile", "head_delay": 3})"));
  auto renamed = run(file::rename_file(client, {"i1", "s1", "f", "g", false}));
  ASSERT_FALSE(renamed);
  // Unlike the refused connect in the tests above, a time-out leaves open whether the rename took
  // place; a second send could then act on files already moved.
  EXPECT_TRUE(renamed.error().http() && renamed.error().http()->timeout);
  // The log, not the error, proves that no second request went out.
  EXPECT_EQ(log("RenameFile").size(), 1u);

  // A stream is sent once, whatever the failure.
  ASSERT_TRUE(inject(R"({"operation": "PutFile", "head_delay": 3})"));
  types::PutFileInput input;
  // The chunks are used up as they are sent, so a second attempt would have no start to go back
  // to.
  input.body = types::Body::stream(
      std::make_shared<testing::ChunkSource>(std::vector<std::string>{"ab", "cd"}));
  input.instance_id = "i1";
  input.space_id = "s1";
  input.file_path = "streamed";
  EXPECT_FALSE(run(file::put_file(client, std::move(input))));
  EXPECT_EQ(log("PutFile").size(), 1u);
}

TEST_F(DrellClientTest, AnswersAreNotRetriedAndRedirectsAreErrors) {
  put("f", "data");
  const Client client = testing::keys_client(endpoint(), std::make_shared<RecordingClock>());
  // A reply, even a 503, settles the call: the error reaches the caller after one request, while a
  // time-out of the same operation is tried again.
  ASSERT_TRUE(inject(R"({"operation": "HeadFile", "status": 503})"));
  auto busy = run(file::head_file(client, {"i1", "s1", "f"}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().server()->status, 503);
  EXPECT_EQ(log("HeadFile").size(), 1u);

  // A client that followed the Location would report on "/x" instead; the 302 itself has to come
  // back as the error.
  ASSERT_TRUE(inject(R"({"operation": "GetFile", "status": 302, "headers": {"Location": "/x"}})"));
  auto moved = run(download(client, "f"));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().server()->status, 302);

  auto missing = run(file::head_file(client, {"i1", "s1", "missing"}));
  ASSERT_FALSE(missing);
  // A reply to HEAD has no body to carry an error code, so the status is what is checked here; the
  // listing below can be checked by its code.
  EXPECT_EQ(missing.error().server()->status, 404);
  auto no_space = run(file::list_files(client, {"i1", "nope"}));
  ASSERT_FALSE(no_space);
  EXPECT_EQ(no_space.error().server()->code, "NoSuchSpace");
}

TEST_F(DrellClientTest, AFileBodyIsReopenedForEveryAttempt) {
  // The random part keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("drell-client-" + platform::uuid_v4());
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "part").string();
  // The unnamed stream is destroyed at the end of this statement, which writes the text out and
  // closes the file before the client opens it.
  std::ofstream(path) << "file content";
  auto clock = std::make_shared<RecordingClock>();
  const Client client = testing::make_client(
      endpoint(),
      credential::Credentials::static_keys(std::string(testing::kAccessKey),
                                           std::string(testing::kSecretKey)),
      clock, [](config::ClientConfig& config) { config.request_timeout = 1000ms; });
  // Makes the first attempt time out, so the upload can succeed only through a second one that
  // reads the file again.
  ASSERT_TRUE(inject(R"({"operation": "PutFile", "head_delay": 3})"));
  types::PutFileInput input;
  input.body = types::Body::file(path);
  input.instance_id = "i1";
  input.space_id = "s1";
  input.file_path = "from-file";
  auto put_answer = run(file::put_file(client, std::move(input)));
  ASSERT_TRUE(put_answer) << put_answer.error().display();
  // The stored text is complete, so the second attempt began at the start of the file and not
  // where the first had stopped.
  EXPECT_EQ(emulator_->admin("GET", "files/i1/s1/from-file").body, "file content");
  EXPECT_EQ(log("PutFile").size(), 2u);

  // A file that is gone fails every attempt's preparation.
  std::filesystem::remove_all(dir);
  platform::log::LogCapture capture("drell_sdk::client=warn");
  types::PutFileInput gone;
  gone.body = types::Body::file(path);
  // The length of "file content", which is 12 bytes, declared up front because the file can no
  // longer be measured.
  gone.content_length = 12;
  gone.instance_id = "i1";
  gone.space_id = "s1";
  gone.file_path = "gone";
  auto failed = run(file::put_file(client, std::move(gone)));
  ASSERT_FALSE(failed);
  // The system's own text for the missing file is kept at the end of the message.
  EXPECT_EQ(failed.error().display(),
            "client error: failed to prepare body: No such file or directory");
  std::vector<std::string> events;
  for (const auto& record : capture.records()) {
    if (record.message.starts_with("body")) events.push_back(record.message);
  }
  // Preparing the body follows the same limit as sending: three failures that are retried and a
  // fourth that ends the call.
  EXPECT_EQ(events,
            (std::vector<std::string>{
                "body preparation failed, will retry", "body preparation failed, will retry",
                "body preparation failed, will retry", "body preparation failed"}));
}

// A download answered with more body than its Content-Length declares,
// the surplus arriving after the download ended, leaves it on the pooled
// connection, where the next call reads it as the start of its reply. A
// read goes out again on a new connection; a write, which went out and may
// have been carried out, fails once as one whose answer was lost.
TEST_F(DrellClientTest, AReadThatMeetsAnEarlierAnswersSurplusIsSentAgain) {
  // One worker, so one connection pool: the call after the download takes
  // its connection.
  platform::RuntimeOptions one_worker;
  one_worker.worker_threads = 1;
  one_worker.blocking_threads = 1;
  one_worker.name = "drell-surplus";
  auto runtime = platform::Runtime::create(one_worker);
  ASSERT_TRUE(runtime) << runtime.error().message;
  // The failure of a call, none when it succeeded.
  const auto failure_of = [](auto outcome) -> std::optional<error::Error> {
    if (outcome) return std::nullopt;
    return std::move(outcome.error());
  };
  // The request text is what the server is expected to list for the call, and sent_again selects
  // between the two sets of checks below.
  struct Case {
    std::string name;
    std::function<std::optional<error::Error>(const Client&)> call;
    std::string request;
    bool sent_again;
  };
  const std::vector<Case> cases = {
      {"head",
       [&](const Client& c) { return failure_of(run(file::head_file(c, {"i1", "s1", "g"}))); },
       "HEAD /v1/instances/i1/spaces/s1/files/g", true},
      {"download", [&](const Client& c) { return failure_of(run(download(c, "g"))); },
       "GET /v1/instances/i1/spaces/s1/files/g", true},
      {"put",
       [&](const Client& c) {
         // Built inside the lambda because put_file takes over its input, so each call needs a new
         // one.
         types::PutFileInput input;
         input.body = types::Body::bytes(platform::Bytes::copy_from(std::string_view("new")));
         input.instance_id = "i1";
         input.space_id = "s1";
         input.file_path = "g";
         return failure_of(run(file::put_file(c, std::move(input))));
       },
       "POST /v1/instances/i1/spaces/s1/files/g", false},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    // The first text is the declared body; the second follows it undeclared and is what the next
    // call on that connection runs into.
    yorv_test::SurplusAnswers server("data", "-and-bytes-it-never-declared");
    ASSERT_TRUE(server.port()) << server.port().error();
    // Server, clock and client are new for each case, so neither pauses nor pooled connections
    // carry over from the one before.
    auto clock = std::make_shared<RecordingClock>();
    client::ClientBuilder builder = Client::builder(credential::Credentials::static_keys(
        std::string(testing::kAccessKey), std::string(testing::kSecretKey)));
    builder.config().config().endpoint = server.url();
    // Without this runtime and its single worker the next call might draw on another pool and miss
    // the surplus.
    builder.runtime(*runtime);
    builder.clock(clock);
    auto built = std::move(builder).build();
    ASSERT_TRUE(built) << built.error().display();

    // Has to finish before the call under test, because its connection goes back to the pool with
    // the surplus on it. The download itself ends at the declared length and sees "data" alone.
    auto downloaded = run(download(*built, "f"));
    ASSERT_TRUE(downloaded) << downloaded.error().display();
    EXPECT_EQ(*downloaded, "data");
    const std::optional<error::Error> failure = each.call(*built);
    if (each.sent_again) {
      EXPECT_FALSE(failure) << failure->detailed_message();
    } else {
      ASSERT_TRUE(failure);
      ASSERT_NE(failure->http(), nullptr) << failure->display();
      // The error names its cause: the bytes read were left over on a reused connection and were
      // no reply to this write.
      EXPECT_TRUE(platform::http::is_stale_connection_reply(failure->http()->error))
          << failure->display();
      EXPECT_FALSE(failure->http()->nothing_sent) << "the write went out";
    }
    const auto requests = server.requests();
    // The download and the call's first request both carry 0. A read adds a third entry, the same
    // request with 1; a write adds none, which proves that it went out once.
    std::vector<std::pair<std::string, int>> expected = {
        {"GET /v1/instances/i1/spaces/s1/files/f", 0}, {each.request, 0}};
    if (each.sent_again) expected.emplace_back(each.request, 1);
    EXPECT_EQ(requests, expected) << "the call's first request met the surplus";
    // The repeated read waits once, like other retries, and the write that is given up does not
    // wait at all.
    EXPECT_EQ(clock->sleeps().size(), each.sent_again ? 1u : 0u);
  }
}

TEST_F(DrellClientTest, ASwappedCredentialIsSeenThroughEveryCopy) {
  put("f", "x");
  const Client client = testing::make_client(
      endpoint(), credential::Credentials::static_keys(std::string(testing::kAccessKey), "wrong"),
      nullptr, [](config::ClientConfig&) {});
  // Copied before the credential is changed; a copy made afterwards would prove nothing about
  // shared state.
  const Client copy = client;
  // Shows that the copy begins with the wrong secret, so the success below can only come from the
  // swap.
  EXPECT_FALSE(run(file::head_file(copy, {"i1", "s1", "f"})));
  // The swap is made on the original and checked on the copy, so the two must share the credential
  // and not hold one each.
  client.refresh_credential(credential::Credentials::static_keys(std::string(testing::kAccessKey),
                                                                 std::string(testing::kSecretKey)));
  EXPECT_TRUE(run(file::head_file(copy, {"i1", "s1", "f"})));
}

}  // namespace
}  // namespace drell_sdk::client

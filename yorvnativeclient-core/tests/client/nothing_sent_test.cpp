// Calls whose requests never left: every attempt met a port that refuses
// connections, so storage cannot have done the work and the call fails
// with that transport error as it is, never with an outcome to look up.
// Once one attempt was answered (a server error that may follow the
// work), a later refused connect does not make the call's outcome known.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "answer_once_then_refuse.h"
#include "platform/log/test_capture.h"
#include "ports.h"
#include "refused_until_listening.h"
#include "support/yorv_client_emulator_test_support.h"
#include "yorvnativeclient_core/backend/uni_client.h"
#include "yorvnativeclient_core/write/write_stream.h"

namespace yorvnativeclient_core::yorv_client::emulator_testing {
namespace {

using Client = std::shared_ptr<YorvClient>;

// One call of the tables, made on the client given; `unknown_after_500`:
// a 500 that may follow its work, then refused connects, leave its
// outcome unknown.
struct RefusedCall {
  const char* label;
  std::function<std::optional<yorv_sdk::YorvError>(const Client&)> call;
  bool unknown_after_500 = true;
};

template <class T>
std::optional<yorv_sdk::YorvError> error_of(yorv_sdk::Result<T> outcome) {
  if (outcome) return std::nullopt;
  return std::move(outcome.error());
}

// A write stream of `size` bytes with 1 MiB parts, closed.
std::optional<yorv_sdk::YorvError> write(const Client& client, const std::string& key,
                                         std::size_t size) {
  WriteParameters parameters;
  parameters.write_part_size = kMiB;
  auto stream = client->put_object(kFlat, key, parameters, std::nullopt);
  if (!stream) return stream.error();
  const std::string data = pattern(size, 3);
  for (std::size_t at = 0; at < data.size(); at += 700000) {
    auto written = (*stream)->write(std::string_view(data).substr(at, 700000));
    if (!written) return written.error();
  }
  auto closed = (*stream)->close();
  if (!closed) return closed.error();
  return std::nullopt;
}

std::vector<RefusedCall> refused_calls() {
  WriteParameters forbid;
  forbid.forbid_overwrite = true;
  return {
      {"put that may overwrite",
       [](const Client& client) {
         return error_of(client->put_object_from_buffer(kFlat, "p", chunks_of({"bytes"}), 5,
                                                        WriteParameters{}, std::nullopt));
       }},
      {"put that forbids overwriting",
       [forbid](const Client& client) {
         return error_of(client->put_object_from_buffer(kFlat, "fo", chunks_of({"bytes"}), 5,
                                                        forbid, std::nullopt));
       }},
      {"delete",
       [](const Client& client) { return error_of(client->delete_object(kFlat, "d", false)); }},
      // The object's own rename: rename() looks the names up first.
      {"rename",
       [](const Client& client) {
         return error_of(client->run_blocking(client->async_rename_object(
             kFlat, "dst", kFlat, "src", "\"etag\"", 5, 0, std::nullopt, std::nullopt, false,
             false)));
       }},
      {"create bucket",
       [](const Client& client) { return error_of(client->create_bucket("made", "")); }},
      {"delete bucket",
       [](const Client& client) { return error_of(client->delete_bucket("gone-once")); }},
      {"write stream closed as one put",
       [](const Client& client) { return write(client, "small", 5000); }},
      // Its creation is what met the 500, and a creation whose answer was
      // lost is sent again: nothing is written unknown to the client.
      {"write stream closed as a multipart upload",
       [](const Client& client) { return write(client, "large", 2 * kMiB + 3); }, false},
  };
}

class NothingSentTest : public CoreClientEmulatorTest {
 protected:
  Client client_at(std::uint16_t port, std::int64_t retries) {
    YorvClientOptions options = client_options("http://localhost:" + std::to_string(port));
    options.max_retry_count = retries;
    auto built = build(std::move(options));
    EXPECT_TRUE(built.has_value()) << built.error().to_string();
    return built ? std::move(*built) : nullptr;
  }
};

TEST_F(NothingSentTest, ACallWhoseConnectsAllFailedReportsTheConnectFailure) {
  auto closed = yorv_test::LoopbackPort::closed();
  ASSERT_TRUE(closed) << closed.error();
  for (const std::int64_t retries : {0, 2}) {
    Client refused = client_at(closed->port(), retries);
    ASSERT_TRUE(refused);
    for (const RefusedCall& c : refused_calls()) {
      SCOPED_TRACE(std::string(c.label) + ", retries " + std::to_string(retries));
      const std::optional<yorv_sdk::YorvError> error = c.call(refused);
      ASSERT_TRUE(error.has_value());
      const std::string text = error->to_string();
      EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;
      EXPECT_EQ(text.find("outcome unknown"), std::string::npos) << text;
    }
    refused->close(false);
  }
}

constexpr const char* kServerError =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

TEST_F(NothingSentTest, ARefusedConnectAfterAnAnswerThatMayFollowTheWorkLeavesTheOutcomeUnknown) {
  for (const RefusedCall& c : refused_calls()) {
    SCOPED_TRACE(c.label);
    yorv_test::AnswerOnceThenRefuse server(kServerError);
    ASSERT_TRUE(server.port()) << server.port().error();
    Client client = client_at(server.port()->port(), 2);
    ASSERT_TRUE(client);
    const std::optional<yorv_sdk::YorvError> error = c.call(client);
    ASSERT_TRUE(error.has_value());
    const std::string text = error->to_string();
    EXPECT_EQ(text.find("outcome unknown") != std::string::npos, c.unknown_after_500) << text;
    if (!c.unknown_after_500) {
      EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;
    }
    client->close(false);
  }
}

// Lets the server listen at the first failed attempt an SDK logs, from
// that attempt's own thread: before the call sends again.
class ListenAtFirstFailure final : public platform::log::Layer {
 public:
  explicit ListenAtFirstFailure(yorv_test::RefusedUntilListening& server) : server_(&server) {}
  bool enabled(platform::log::Level, std::string_view) const noexcept override { return true; }
  platform::log::Level max_level() const noexcept override { return platform::log::Level::trace; }
  void on_record(const platform::log::Record& record) noexcept override {
    if (record.message.starts_with("do ") &&
        record.message.find(" failed, cost: ") != std::string_view::npos) {
      server_->listen();
    }
  }

 private:
  yorv_test::RefusedUntilListening* server_;
};

// A put that forbids overwriting, whose first attempt was refused and whose
// next one the service refuses with 412 (the key holds an object), reports
// that 412 as it is: no attempt of its own stored anything the condition
// could have met. On the public backend the client sends it again, on the
// in-house one its SDK does.
TEST_F(NothingSentTest, AConditionalPutRefusedOnceThenAnswered412ReportsThe412) {
  WriteParameters forbid;
  forbid.forbid_overwrite = true;
  for (const std::uint8_t cloud_type : {std::uint8_t{0}, uni_client::kCloudTypeQorvelYorv}) {
    SCOPED_TRACE("cloud type " + std::to_string(cloud_type));
    yorv_test::RefusedUntilListening server(
        "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(server.port()) << server.port().error();
    YorvClientOptions options =
        client_options("http://localhost:" + std::to_string(server.port()->port()));
    options.cloud_type = cloud_type;
    options.max_retry_count = 2;
    auto built = build(std::move(options));
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    Client client = std::move(*built);
    std::shared_ptr<platform::log::Subscriber> previous = platform::log::uninstall();
    const bool hooked =
        platform::log::install(std::make_shared<platform::log::Subscriber>(
                                   std::vector<std::shared_ptr<platform::log::Layer>>{
                                       std::make_shared<ListenAtFirstFailure>(server)}))
            .has_value();
    auto put = client->put_object_from_buffer(kFlat, "fo", chunks_of({"bytes"}), 5, forbid,
                                              std::nullopt);
    platform::log::uninstall();
    if (previous) (void)platform::log::install(previous);
    ASSERT_TRUE(hooked);
    EXPECT_TRUE(server.listening()) << "an attempt was refused first";
    ASSERT_FALSE(put.has_value());
    ASSERT_NE(put.error().server(), nullptr) << put.error().to_string();
    EXPECT_EQ(put.error().server()->status_code, 412) << put.error().to_string();
    client->close(false);
  }
}

}  // namespace
}  // namespace yorvnativeclient_core::yorv_client::emulator_testing

/*
 * Gives a test two ways to the same storage: the client under test, built from options(), and
 * admin calls that reach the emulator directly. The static emulator_ must be started by
 * SetUpTestSuite before SetUp can reset it and options() can ask it for its endpoint. A test can
 * place a file with put, act through backend_, then compare the bytes from stored or the requests
 * from log.
 */
#pragma once
// The Drell backend against the emulator's Drell face: one emulator per test
// suite (spaces i1#s1 and i1#s2, static keys, OAuth with the refresh token
// "rt-0"), reset before each test, a fresh backend per test.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emulator_process.h"
#include "request_log.h"
#include "stop_test.h"
#include "support/uni_client_yorv_test_support.h"
#include "yorvnativeclient_core/backend/drell/ostrel_drell_client.h"

namespace yorvnativeclient_core::uni_client_drell::testing {

using uni_client_yorv::testing::backend_test_runtime;
using uni_client_yorv::testing::chunks;
using uni_client_yorv::testing::ChunkStream;
using uni_client_yorv::testing::read_all;
using uni_client_yorv::testing::run;

inline constexpr std::string_view kAccessKey = "AKDRELLBACKEND";
inline constexpr std::string_view kSecretKey = "SKDRELLBACKEND";
// Namespaces of the emulator: two spaces of one instance.
inline const std::string kBucket = "i1#s1";
inline const std::string kOther = "i1#s2";

// Stops the test when create fails, so callers can use the pointer without a check. A test that
// needs other settings can change a copy of options() and pass it here.
inline std::shared_ptr<OstrelDrellClient> make_backend(OstrelDrellOptions options) {
  auto backend = OstrelDrellClient::create(std::move(options));
  if (!backend) yorv_test::stop_test("no backend: " + backend.error().to_string());
  return std::move(*backend);
}

class DrellBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The key pair is the one options() gives the client, so both sides agree. i2#s1 comes on top
    // of the spaces named by kBucket and kOther.
    emulator_ = new yorv_test::EmulatorProcess(
        {"--drell", "--space", "i1#s1", "--space", "i1#s2", "--space", "i2#s1", "--ak",
         std::string(kAccessKey), "--sk", std::string(kSecretKey), "--oauth-refresh-token", "rt-0",
         "--oauth-lifetime", "3600"});
  }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    // A failed assertion leaves SetUp at once, so an emulator that did not start is reported with
    // its own error before it is reset.
    ASSERT_TRUE(emulator_->ok()) << emulator_->error();
    ASSERT_TRUE(emulator_->reset());
    backend_ = make_backend(options());
  }

  OstrelDrellOptions options() const {
    OstrelDrellOptions options;
    options.runtime = backend_test_runtime();
    options.auth_type = yorv_client::AuthType::AccessKey{std::string(kAccessKey),
                                                         std::string(kSecretKey), std::nullopt};
    options.region = "north-1";
    options.endpoint = emulator_->endpoint();
    return options;
  }

  // Stores a file directly in the emulator.
  void put(std::string_view space_path, std::string_view data,
           yorv_test::AdminHeaders headers = {}) {
    // The name is matched by exact spelling: "content-type" would not count, and the default would
    // be added beside it.
    const bool typed = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
      return header.first == "Content-Type";
    });
    if (!typed) headers.emplace_back("Content-Type", "application/octet-stream");
    // The assertion ends only this function; the calling test goes on after a failed put.
    ASSERT_EQ(emulator_->admin("PUT", "files/" + std::string(space_path), headers, data).status,
              200)
        << space_path;
  }
  std::optional<std::string> stored(std::string_view space_path) {
    auto answer = emulator_->admin("GET", "files/" + std::string(space_path));
    // Any status but 200 gives nullopt, so a missing file and a refused admin call look alike.
    if (answer.status != 200) return std::nullopt;
    return answer.body;
  }
  std::vector<yorv_test::LoggedRequest> log(std::string_view operation = {}) {
    return yorv_test::logged_requests(*emulator_, operation);
  }
  bool inject(std::string_view fault) { return emulator_->inject(fault); }

  static yorv_test::EmulatorProcess* emulator_;
  std::shared_ptr<OstrelDrellClient> backend_;
};

inline yorv_test::EmulatorProcess* DrellBackendTest::emulator_ = nullptr;

}  // namespace yorvnativeclient_core::uni_client_drell::testing

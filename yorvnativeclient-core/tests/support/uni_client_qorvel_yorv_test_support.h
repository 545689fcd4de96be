#pragma once
// The in-house backend against the emulator's in-house face: one emulator
// per test suite (one face and the discovery stand-ins), reset before each
// test, a fresh backend per test over the face's fixed endpoint.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "inhouse_emulator.h"
#include "support/uni_client_yorv_test_support.h"
#include "yorvnativeclient_core/backend/qorvel_yorv/qorvel_yorv_client.h"

namespace yorvnativeclient_core::uni_client_qorvel_yorv::testing {

using uni_client_yorv::testing::backend_test_runtime;
using uni_client_yorv::testing::chunks;
using uni_client_yorv::testing::ChunkStream;
using uni_client_yorv::testing::read_all;
using uni_client_yorv::testing::run;

inline constexpr std::string_view kBucket = "bkt";

class QorvelBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emulator_ = new yorv_test::InhouseEmulator(1); }
  static void TearDownTestSuite() {
    delete emulator_;
    emulator_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(emulator_->ok()) << emulator_->error();
    ASSERT_TRUE(emulator_->reset());
    ASSERT_TRUE(emulator_->create_bucket(kBucket));
    backend_ = make_backend(options());
  }

  // The emulator's keys, its face as endpoint, the test runtime.
  static QorvelYorvOptions options() {
    QorvelYorvOptions given;
    given.runtime = backend_test_runtime();
    given.service_domain_type =
        yorv_client::ServiceDomainType::Endpoint{"north-1", "http://" + emulator_->face_address()};
    given.ak = std::string(yorv_test::InhouseEmulator::kAccessKey);
    given.sk = std::string(yorv_test::InhouseEmulator::kSecretKey);
    given.timeouts = yorv_client::Timeouts{10000, 30000, 16};
    return given;
  }
  static std::shared_ptr<QorvelYorvClient> make_backend(QorvelYorvOptions given) {
    return std::make_shared<QorvelYorvClient>(std::move(given));
  }
  std::vector<yorv_test::LoggedRequest> requests() const { return emulator_->inhouse_requests(); }
  bool stored(std::string_view key, std::string_view data) const {
    return emulator_->process().put_object(kBucket, key, data);
  }
  std::optional<std::string> object(std::string_view key) const {
    return emulator_->process().get_object(kBucket, key);
  }

  static yorv_test::InhouseEmulator* emulator_;
  std::shared_ptr<QorvelYorvClient> backend_;
};

inline yorv_test::InhouseEmulator* QorvelBackendTest::emulator_ = nullptr;

}  // namespace yorvnativeclient_core::uni_client_qorvel_yorv::testing

// The start of a copy of one object: what is refused before anything
// starts, what is accepted, and that the job runs without its caller.
#include <gtest/gtest.h>

#include "support/copy_test_support.h"

namespace yorvnativeclient_core::testing {
namespace {

// Starts copies of single objects through async_copy_object and checks what is refused at the
// start and what becomes a job. A refusal comes back from the start itself, while an accepted copy
// yields a handle whose outcome is waited for separately.
class ObjectCopyTest : public CopyTest {
 protected:
  void SetUp() override {
    backend_->add_bucket("b");
    backend_->add_bucket("other");
    backend_->put("b", "k", 5);
    backend_->put("b", "k/", 0);
  }

  // Returns as soon as the copy is refused or its job exists, not when the copy is done. The
  // source bucket is always b.
  yorv_sdk::Result<std::shared_ptr<RenameHandler>> start_copy(std::string bucket, std::string key,
                                                              std::string src_key) {
    return client_->run_blocking(client_->async_copy_object(
        std::move(bucket), std::move(key), "b", std::move(src_key), "", -1, 0, false, false,
        std::nullopt, std::nullopt));
  }
};

TEST_F(ObjectCopyTest, RefusalsComeBeforeAnyJob) {
  // With both keys empty the message is about the source, which fixes the order of the two checks.
  const struct {
    const char* label;
    std::string bucket, key, src_key, message;
  } refusals[] = {
      {"both empty", "b", "", "", "src_key is empty"},
      {"no destination key", "b", "", "k", "key is empty"},
      {"onto itself", "b", "k", "k", "both bucket and key are same"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.label);
    auto job = start_copy(refusal.bucket, refusal.key, refusal.src_key);
    ASSERT_FALSE(job.has_value());
    EXPECT_TRUE(job.error().is_client_error());
    EXPECT_EQ(job.error().message(), refusal.message);
  }
  // Checked after all rows: no refusal has touched the backend.
  EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(ObjectCopyTest, KeysThatOnlyLookAlikeAreCopied) {
  // A copy is onto itself just when bucket and key are both equal, letter for letter. A trailing
  // slash, another case or another bucket makes a different object.
  const struct {
    const char* label;
    std::string bucket, key, src_key;
  } accepted[] = {
      {"trailing slash", "b", "k/", "k"},
      {"letter case", "b", "K", "k"},
      {"another bucket", "other", "k", "k"},
  };
  for (const auto& copy : accepted) {
    SCOPED_TRACE(copy.label);
    auto job = start_copy(copy.bucket, copy.key, copy.src_key);
    ASSERT_TRUE(job.has_value()) << job.error().to_string();
    ASSERT_TRUE(outcome(**job).has_value());
    EXPECT_TRUE(backend_->has(copy.bucket, copy.key));
  }
}

TEST_F(ObjectCopyTest, AJobDroppedByItsCallerStillCopies) {
  backend_->hold_operation("copy_object");
  ASSERT_TRUE(start_copy("b", "dropped", "k").has_value());  // the handle goes at once
  // The handle is gone while the request is still held, so the copy that appears after the release
  // was finished by a job that keeps itself alive.
  ASSERT_TRUE(eventually([&] { return backend_->waiting("copy_object") == 1; }));
  backend_->release_operation("copy_object");
  EXPECT_TRUE(eventually([&] { return backend_->has("b", "dropped"); }));
}

}  // namespace
}  // namespace yorvnativeclient_core::testing

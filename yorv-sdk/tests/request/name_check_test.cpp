/*
 * Tests the bucket and key rules applied before a request is built, and that separate code paths
 * agree on them. check_bucket is tried alone on raw names, then check_bucket_and_key is driven
 * through FakeInput, which answers with a value or an error as each case needs. Another table
 * sends the same padded names through that check, a real translator and pre-signing, since a name
 * trimmed on one path and refused on another would make the same input work or fail depending on
 * the call.
 */
#include "yorv_sdk/request/name_check.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "yorv_sdk/object/get_records.h"
#include "yorv_sdk/request/presign.h"

namespace yorv_sdk {
namespace {

// The tests compare these texts for equality, so a change of wording fails them as well.
constexpr std::string_view kLength = "invalid bucket name, the length must be [3, 63]";
constexpr std::string_view kHyphen =
    "invalid bucket name, the bucket name can be neither starting with '-' nor ending with '-'";
constexpr std::string_view kCharset = "invalid bucket name, the character set is illegal";

TEST(CheckBucketTest, RulesInOrder) {
  struct Case {
    std::string bucket;
    std::optional<std::string_view> error;
  };
  // Both ends of the length range are tried from each side: 3 and 63 pass, 2 and 64 fail. A name
  // that breaks several rules reports the first one checked.
  const Case cases[] = {
      {"abc", std::nullopt},
      {std::string(63, 'a'), std::nullopt},
      {"a-b-9", std::nullopt},
      {"123", std::nullopt},
      {"ab", kLength},
      {"", kLength},
      {std::string(64, 'a'), kLength},
      {"-ab", kHyphen},
      {"abc-", kHyphen},
      {"-", kLength},    // length is checked before the hyphen rule
      {"--A", kHyphen},  // hyphen rule before the character set
      {"Abc", kCharset},
      {"a_c", kCharset},
      {"a.c", kCharset},
      {"a c", kCharset},
      {"ab\xc3\xa9", kCharset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bucket);
    Result<void> checked = check_bucket(c.bucket);
    if (!c.error) {
      // The streamed part runs only when the expectation fails, so error() is not called on a
      // success.
      EXPECT_TRUE(checked.has_value()) << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), *c.error);
    EXPECT_EQ(checked.error().source(), nullptr);
    EXPECT_EQ(checked.error().request_url(), "");
  }
}

// An input whose bucket and key answers are set per case; nullopt stands
// for an input that has none (it answers with an error).
class FakeInput final : public InputDescriptor {
 public:
  FakeInput(std::string_view operation, std::optional<std::string> bucket,
            std::optional<std::string> key)
      : operation_(operation), bucket_(std::move(bucket)), key_(std::move(key)) {}

  std::string_view operation() const override { return operation_; }
  Result<std::string_view> bucket() const override {
    if (!bucket_) return client_error("unsupported");
    // The view points into bucket_, so it must not be used after this object is gone.
    return std::string_view(*bucket_);
  }
  Result<std::string_view> key() const override {
    // Uses the base class's answer, so a missing key looks just as it does for an input type that
    // does not override key().
    if (!key_) return InputDescriptor::key();
    return std::string_view(*key_);
  }

 private:
  std::string_view operation_;
  std::optional<std::string> bucket_;
  std::optional<std::string> key_;
};

TEST(CheckBucketAndKeyTest, Groups) {
  struct Case {
    std::string_view name;
    FakeInput input;
    bool custom_domain;
    std::optional<CheckedNames> expected;  // nullopt: refused
    std::string_view error = {};
  };
  // An error from bucket() or key() means the input has no such name and yields an empty string,
  // but a key that is present and empty is refused. The key is judged before the bucket, and a
  // custom domain lifts the bucket rules, not the key rule. Trimming serves the check alone: "  ab
  // " is measured as 2 characters, while " bkt\t" is handed back with its blanks.
  const Case cases[] = {
      {"bucket and key", FakeInput("GetObject", "bkt", "a/b"), false,
       CheckedNames{"GetObject", "bkt", "a/b"}},
      {"key is not trimmed", FakeInput("GetObject", "bkt", " k "), false,
       CheckedNames{"GetObject", "bkt", " k "}},
      {"bucket trimmed for the check only", FakeInput("HeadObject", " bkt\t", "k"), false,
       CheckedNames{"HeadObject", " bkt\t", "k"}},
      {"bucket only", FakeInput("ListObjectsType2", "bkt", std::nullopt), false,
       CheckedNames{"ListObjectsType2", "bkt", ""}},
      {"neither", FakeInput("ListBuckets", std::nullopt, std::nullopt), false,
       CheckedNames{"ListBuckets", "", ""}},
      {"custom domain skips the bucket rules", FakeInput("GetObject", "My_Bucket", "k"), true,
       CheckedNames{"GetObject", "My_Bucket", "k"}},
      {"empty key", FakeInput("PutObject", "bkt", ""), false, std::nullopt, "invalid object name"},
      {"empty key before a bad bucket", FakeInput("PutObject", "B", ""), false, std::nullopt,
       "invalid object name"},
      {"empty key with a custom domain", FakeInput("PutObject", "bkt", ""), true, std::nullopt,
       "invalid object name"},
      {"bad bucket", FakeInput("HeadBucket", "Bkt", std::nullopt), false, std::nullopt, kCharset},
      {"short bucket", FakeInput("GetObject", "  ab  ", "k"), false, std::nullopt, kLength},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<CheckedNames> names = check_bucket_and_key(c.input, c.custom_domain);
    if (c.expected) {
      ASSERT_TRUE(names.has_value()) << names.error().to_string();
      EXPECT_EQ(*names, *c.expected);
    } else {
      ASSERT_FALSE(names.has_value());
      EXPECT_EQ(names.error().message(), c.error);
    }
  }
}

// One bucket name is judged alike on every road: the operations' check,
// the name their translators send, and pre-signing.
TEST(CheckBucketAndKeyTest, TrimsWhatTranslatorsAndPreSigningTrim) {
  struct Case {
    std::string_view name;
    std::string bucket;
    bool accepted;
  };
  // Trimming covers Unicode white space, not just ASCII. U+200B does not have that property, so it
  // stays in the name and makes it illegal, as does a blank between two letters.
  const Case cases[] = {
      {"ascii blanks", " \tbkt\n", true},
      {"ideographic space", "\u3000bkt\u3000", true},
      {"no-break space", "\u00a0bkt", true},
      {"em space and line separator", "bkt\u2003\u2028", true},
      {"next line", "\u0085bkt", true},
      {"zero-width space is no white space", "\u200bbkt", false},
      {"padding inside the name", "bk\u3000t", false},
  };
  // Scheme and domain are set by hand, which is enough to build a request and a URL; nothing is
  // sent.
  ConfigHolder config = ConfigHolder::default_config();
  config.scheme = "https://";
  config.domain = "yorv-north-1.example.com";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HeadObjectInput input(c.bucket, "k");
    const Result<CheckedNames> checked = check_bucket_and_key(input, false);
    PreSignedURLInput presign_input;
    presign_input.bucket = c.bucket;
    presign_input.key = "k";
    const Result<PreSignedURLOutput> presigned =
        auth::pre_signed_url(config, "AK", "SK", "", presign_input);
    EXPECT_EQ(checked.has_value(), c.accepted);
    EXPECT_EQ(presigned.has_value(), c.accepted);
    // A refused name has no request or URL to look into.
    if (!c.accepted) continue;
    Result<HttpRequest> request = input.trans(config);
    ASSERT_TRUE(request.has_value()) << request.error().to_string();
    // The check hands the name back untrimmed, so the translator has to trim for itself and reach
    // the same bare name.
    EXPECT_EQ(request->bucket, "bkt");
    EXPECT_TRUE(presigned->signed_url.starts_with("https://bkt.yorv-north-1.example.com/k?"))
        << presigned->signed_url;
  }
}

TEST(CheckBucketAndKeyTest, PlaceholderInputHasNeitherBucketNorKey) {
  MockAsyncInputTranslator mock;
  Result<CheckedNames> names = check_bucket_and_key(mock, false);
  ASSERT_TRUE(names.has_value());
  // The outer parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(*names, (CheckedNames{"MockAsyncInputTranslator", "", ""}));
  // Both answers are errors, which the check above read as "has none". The texts differ because
  // the mock overrides bucket() but leaves key() to InputDescriptor.
  EXPECT_EQ(mock.bucket().error().message(), "invoke MockAsyncInputTranslator.bucket");
  EXPECT_EQ(mock.key().error().message(), "invoke InputDescriptor.key");
}

}  // namespace
}  // namespace yorv_sdk

// The core records: the object constructor, the defaults that mean "not
// given", and copies that are deep and keep every list's order.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "yorvnativeclient_core/common/meta_parameters.h"
#include "yorvnativeclient_core/common/sse_type.h"
#include "yorvnativeclient_core/write/write_parameters.h"
#include "yorvnativeclient_core/common/model.h"
#include "yorvnativeclient_core/common/model_results.h"

namespace yorvnativeclient_core {
namespace {

using std::chrono::seconds;

// Turns seconds since the Unix epoch into the time type of the records.
platform::SystemTime at(std::int64_t unix_seconds) {
  return platform::SystemTime(seconds(unix_seconds));
}

TEST(YorvObjectMake, PutsEachArgumentInItsFieldAndLeavesTheRestEmpty) {
  // The three leading texts and the other arguments all differ, so two swapped arguments would
  // show up in the checks below.
  const auto object =
      YorvObject::make("bkt", "dir/key", 1234, "\"etag\"", 0x995DC9BBDF1939FA, at(1700000000),
                       "Appendable", yorv_sdk::StorageClassType::Ia);
  EXPECT_EQ(object.bucket, "bkt");
  EXPECT_EQ(object.key, "dir/key");
  EXPECT_EQ(object.size, 1234);
  EXPECT_EQ(object.etag, "\"etag\"");
  // This value does not fit a signed 64-bit integer, so the field has to keep the full unsigned
  // range.
  EXPECT_EQ(object.crc64, 0x995DC9BBDF1939FAu);
  EXPECT_EQ(object.last_modified, at(1700000000));
  EXPECT_EQ(object.object_type, "Appendable");
  EXPECT_EQ(object.storage_class, yorv_sdk::StorageClassType::Ia);
  EXPECT_TRUE(object.website_redirect_location.empty());
  EXPECT_EQ(object.meta_parameters, MetaParameters{});
}

TEST(YorvObjectMake, EmptyTextsStayEmpty) {
  // The arguments are the "not given" values themselves: size -1, checksum 0 and no time or class.
  // The result has to equal a default-built object, with empty texts kept as they are.
  const auto object = YorvObject::make("", "", -1, "", 0, std::nullopt, "", std::nullopt);
  EXPECT_EQ(object, YorvObject{});
}

TEST(CoreRecords, DefaultsReadAsNotGiven) {
  const YorvObject object;
  // The size defaults to -1 and not 0, because 0 is the real size of an empty object.
  EXPECT_EQ(object.size, -1);
  EXPECT_EQ(object.crc64, 0u);
  EXPECT_FALSE(object.last_modified.has_value());
  EXPECT_FALSE(object.storage_class.has_value());

  const MetaParameters meta;
  EXPECT_TRUE(meta.cache_control.empty() && meta.content_disposition.empty() &&
              meta.content_encoding.empty() && meta.content_language.empty() &&
              meta.content_type.empty() && meta.user_meta.empty());
  EXPECT_FALSE(meta.expires.has_value());
  EXPECT_FALSE(meta.metadata_directive.has_value());

  const WriteParameters write;
  // For the optional texts this tests presence, not content: a field set to an empty text would
  // already count as given.
  EXPECT_FALSE(write.write_part_size || write.content_type || write.storage_class ||
               write.if_match || write.website_redirect_location || write.sse);
  EXPECT_FALSE(write.forbid_overwrite);

  EXPECT_EQ(GetResult{}.size, -1);
  EXPECT_FALSE(ObjectList{}.is_truncated);
}

TEST(CoreRecords, ListingPageCopiesAreDeepAndKeepOrder) {
  VersionList page;
  // The keys are deliberately out of order, so a container or copy that sorted them would fail the
  // checks below.
  for (const char* key : {"c", "a", "b"}) {
    YorvVersion version;
    version.key = key;
    version.meta_parameters.user_meta["k"] = key;
    page.versions.push_back(version);
    page.delete_markers.push_back(YorvDeleteMarker{.key = key});
    page.common_prefixes.push_back(YorvCommonPrefix{.prefix = std::string(key) + "/"});
  }
  VersionList copy = page;
  // The original is changed after the copy was made. A copy that shared its maps or lists would
  // show "changed" for the first version, or lose its three delete markers.
  page.versions[0].meta_parameters.user_meta["k"] = "changed";
  page.delete_markers.clear();

  // The sizes are asserted first because the loop indexes the lists without a bounds check.
  ASSERT_EQ(copy.versions.size(), 3u);
  ASSERT_EQ(copy.delete_markers.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string expected[] = {"c", "a", "b"};
    EXPECT_EQ(copy.versions[i].key, expected[i]);
    EXPECT_EQ(copy.delete_markers[i].key, expected[i]);
    EXPECT_EQ(copy.common_prefixes[i].prefix, expected[i] + "/");
  }
  EXPECT_EQ(copy.versions[0].meta_parameters.user_meta.at("k"), "c");

  MultipartUploadList uploads{.uploads = {{"k2", "u2"}, {"k1", "u1"}}};
  const auto uploads_copy = uploads;
  // The same holds for upload lists: the change to the original's first upload must not reach the
  // copy, which keeps "u2".
  uploads.uploads[0].upload_id = "x";
  EXPECT_EQ(uploads_copy.uploads[0], (YorvMultipartUpload{"k2", "u2"}));
  EXPECT_EQ(uploads_copy.uploads[1], (YorvMultipartUpload{"k1", "u1"}));
}

TEST(WriteParameters, SettersReplaceAndCopiesAreIndependent) {
  WriteParameters write;
  write.set_content_type("text/plain");
  // A second call replaces the earlier value; nothing is appended or refused.
  write.set_content_type("application/json");
  write.set_storage_class("IA");
  write.set_sse(SSEType::KmsKey{"key-1"});
  EXPECT_EQ(write.content_type, "application/json");

  WriteParameters copy = write;
  copy.set_content_type("image/png");
  // The copy switches to another kind of encryption while the original has to keep its KMS key, so
  // both the kind and its contents are independent.
  copy.set_sse(SSEType::CustomerKey{"k", "md5"});
  EXPECT_EQ(write.content_type, "application/json");
  ASSERT_TRUE(write.sse.has_value());
  // `kms_key()` gives a pointer that is null when another variant is held, so it is checked before
  // it is dereferenced.
  ASSERT_NE(write.sse->kms_key(), nullptr);
  EXPECT_EQ(write.sse->kms_key()->key_id, "key-1");
  ASSERT_NE(copy.sse->customer_key(), nullptr);
  EXPECT_EQ(copy.sse->customer_key()->key_md5, "md5");
}

TEST(SSEType, EachVariantAnswersOnlyForItself) {
  const SSEType customer = SSEType::CustomerKey{"key", "md5"};
  const SSEType kms = SSEType::KmsKey{"id"};
  const SSEType managed = SSEType::ServiceManaged{};
  // The two key accessors return pointers, read here as true or false. For each value one of the
  // three answers is true and the other two are false.
  EXPECT_TRUE(customer.customer_key() && !customer.kms_key() && !customer.is_service_managed());
  EXPECT_TRUE(!kms.customer_key() && kms.kms_key() && !kms.is_service_managed());
  EXPECT_TRUE(!managed.customer_key() && !managed.kms_key() && managed.is_service_managed());
  // Equality looks at the contents too: two customer keys that differ only in their MD5 text are
  // not equal.
  EXPECT_NE(customer, SSEType(SSEType::CustomerKey{"key", "other"}));
}

}  // namespace
}  // namespace yorvnativeclient_core

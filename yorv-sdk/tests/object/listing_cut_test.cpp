// A listing page's body ended early (a connection closed mid-way, or a
// shorter body framed as whole) is refused at every offset, never read as a
// shorter page: the whole page reads, and no start of it does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "multipart/test_support.h"
#include "yorv_sdk/multipart/list_records.h"
#include "yorv_sdk/object/list_records.h"
#include "yorv_sdk/object/versions_records.h"

namespace yorv_sdk {
namespace {

// A page that goes on, in the order the service sends its members.
constexpr std::string_view kObjects =
    R"({"Name":"b","Prefix":"","MaxKeys":2,"Delimiter":"/","IsTruncated":true,"KeyCount":3,)"
    R"("NextContinuationToken":"dG9rZW4=","CommonPrefixes":[{"Prefix":"d/"}],"Contents":[)"
    R"({"Key":"a","LastModified":"2024-01-02T03:04:05Z","ETag":"\"e1\"","Size":1,)"
    R"("Owner":{"ID":"o"},"StorageClass":"STANDARD","HashCrc64ecma":"7","Type":"Normal",)"
    R"("UserMeta":[{"Key":"x-yorv-meta-k","Value":"v"}]},)"
    R"({"Key":"b","LastModified":"2024-01-02T03:04:05Z","ETag":"\"e2\"","Size":22}]})";

// Entries differ in how much they carry: the first version has a date and an ETag, the second does
// without them, and the delete marker has no size. Cuts therefore fall inside full and sparse
// entries, and between the two lists.
constexpr std::string_view kVersions =
    R"({"Name":"b","Prefix":"","KeyMarker":"","VersionIdMarker":"","MaxKeys":3,)"
    R"("Delimiter":"","IsTruncated":true,"NextKeyMarker":"c","NextVersionIdMarker":"v3",)"
    R"("CommonPrefixes":[],"Versions":[{"Key":"a","VersionId":"v1","IsLatest":true,)"
    R"("LastModified":"2024-01-02T03:04:05Z","ETag":"\"e\"","Size":1},)"
    R"({"Key":"b","VersionId":"v2","IsLatest":false,"Size":2}],)"
    R"("DeleteMarkers":[{"Key":"c","VersionId":"v3","IsLatest":true}]})";

constexpr std::string_view kUploads =
    R"({"Bucket":"b","Prefix":"","KeyMarker":"","UploadIdMarker":"","MaxUploads":2,)"
    R"("Delimiter":"","IsTruncated":true,"NextKeyMarker":"k2","NextUploadIdMarker":"u2",)"
    R"("CommonPrefixes":[],"Uploads":[{"Key":"k1","UploadId":"u1","Owner":{"ID":"o"},)"
    R"("StorageClass":"STANDARD","Initiated":"2024-03-05T06:07:08Z"},)"
    R"({"Key":"k2","UploadId":"u2"}]})";

// One row of the table: a page that must read, and the decoder it is tried on. Each decoder is
// reduced to the same text-in, message-out shape so that one loop can drive them all.
struct Decoder {
  std::string_view name;
  std::string_view whole;
  // The error's message, or "" when the body read as a page.
  std::function<std::string(std::string_view)> refusal;
};

// Turns a result into text that can be compared. A refusal with an empty message would look like a
// page here, which is why the test compares with the exact message and not just with "not empty".
template <class Page>
std::string refusal_of(const Result<Page>& page) {
  return page ? std::string() : page.error().message();
}

TEST(ListingCut, EveryStartOfAPageIsRefusedAsDamagedJson) {
  const Decoder decoders[] = {
      {"objects", kObjects,
       [](std::string_view body) { return refusal_of(decode_list_objects_type2(body)); }},
      {"objects, streaming road", kObjects,
       [](std::string_view body) {
         // This decoder gives no reason when it gives up, so a fixed text stands in for the
         // message.
         return internal::stream_list_objects_type2(body) ? std::string()
                                                          : std::string("not a page");
       }},
      {"versions", kVersions,
       [](std::string_view body) { return refusal_of(decode_list_object_versions(body)); }},
      {"uploads", kUploads,
       [](std::string_view body) {
         // The uploads page is read through the output's own entry point, which also wants the
         // response's details; a 200 keeps the status from being the cause of a refusal.
         return refusal_of(
             ListMultipartUploadsOutput::from_body(body, testing::response_info(200)));
       }},
  };
  for (const Decoder& decoder : decoders) {
    // The whole page has to read first. Without this check a decoder that refused everything would
    // pass the loop below.
    ASSERT_EQ(decoder.refusal(decoder.whole), "") << decoder.name;
    const std::string expected =
        decoder.name == "objects, streaming road" ? "not a page" : "parse json error";
    // Sizes run from 0, the empty body, to one byte short of the whole, where just the closing
    // brace is missing.
    for (std::size_t size = 0; size < decoder.whole.size(); ++size) {
      // The view is cut without a copy, so the rest of the page still lies right behind it in
      // memory. A decoder that read past the end of its view would find the missing bytes and
      // accept the cut.
      const std::string_view cut = decoder.whole.substr(0, size);
      ASSERT_EQ(decoder.refusal(cut), expected) << decoder.name << " cut after " << size
                                                << " bytes: " << cut;
    }
  }
}

}  // namespace
}  // namespace yorv_sdk

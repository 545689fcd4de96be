// A listing answer's body ended early (a connection closed mid-way, or a
// shorter body framed as whole) is refused at every offset, never read as a
// shorter page: the whole answer reads, and no start of it does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "qorvel_yorv_sdk/multipart/records.h"
#include "qorvel_yorv_sdk/object/list_records.h"
#include "qorvel_yorv_sdk/request/response.h"

namespace qorvel_yorv_sdk {
namespace {

// Pages that go on, with the service's spacing and member order.
constexpr std::string_view kObjects =
    R"({"success": 0, "payload": {"isTruncated": true, "startAfter": "", "keyCount": 3, )"
    R"("nextContinuationToken": "dG9rZW4=", "commonPrefix": ["d/"], "objects": [)"
    R"({"key": "a", "lastModified": "Tue, 02 Jan 2024 03:04:05 GMT", "etag": "e1", "size": 1, )"
    R"("storageClass": "STANDARD", "hashCrc64ecma": "7", )"
    R"("userMeta": [{"key": "x-yorv-meta-k", "value": "v"}]}, )"
    R"({"key": "b", "etag": "e2", "size": 22}]}})";

// This page ends on a delete marker, so the next markers name "c" and "v3" from that second list
// and not the last entry of "objects".
constexpr std::string_view kVersions =
    R"({"success": 0, "payload": {"isTruncated": true, "keyMarker": "", "maxKeys": 3, )"
    R"("nextKeyMarker": "c", "nextVersionIdMarker": "v3", "commonPrefix": [], "objects": [)"
    R"({"key": "a", "versionId": "v1", "isLatest": true, "size": 1}, )"
    R"({"key": "b", "versionId": "v2", "isLatest": false, "size": 2}], )"
    R"("deleteMarkers": [{"key": "c", "versionId": "v3", "isLatest": true, )"
    R"("owner": {"ID": "o"}}]}})";

// Unlike the two pages above, this one has no success and payload wrapper, and its member names
// are capitalised.
constexpr std::string_view kUploads =
    R"({"Bucket": "b", "Prefix": "", "KeyMarker": "", "UploadIdMarker": "", "MaxUploads": 2, )"
    R"("Delimiter": "", "IsTruncated": true, "NextKeyMarker": "k2", "NextUploadIdMarker": "u2", )"
    R"("CommonPrefixes": [], "Upload": [{"Key": "k1", "UploadId": "u1", "Owner": {"ID": "o"}, )"
    R"("StorageClass": "STANDARD", "Initiated": "2024-03-05T06:07:08Z"}, )"
    R"({"Key": "k2", "UploadId": "u2"}]})";

// Returns an empty string when the body parses and the error message otherwise, so a success and a
// refusal can be compared in the same way.
template <class Page>
std::string refusal(std::string_view body) {
  Result<Page> page = parse_json_by_buf<Page>(body);
  return page ? std::string() : page.error().message();
}

TEST(ListingCut, EveryStartOfAnAnswerIsRefusedAsDamagedJson) {
  // The instances of refusal share one signature although their page types differ, which lets a
  // single table and loop cover them.
  struct Decoder {
    std::string_view name;
    std::string_view whole;
    std::function<std::string(std::string_view)> refusal;
  };
  const Decoder decoders[] = {
      {"objects", kObjects, refusal<Envelope<ListObjectsType2Output>>},
      {"versions", kVersions, refusal<Envelope<ListObjectVersionsOutput>>},
      {"uploads", kUploads, refusal<ListMultipartUploadsOutput>},
  };
  for (const Decoder& decoder : decoders) {
    // The whole answer must parse first. If the sample itself were malformed, the refusals below
    // would prove nothing.
    ASSERT_EQ(decoder.refusal(decoder.whole), "") << decoder.name;
    // The cuts run from the empty body up to the text that lacks just its final brace, which is
    // the one closest to a valid page.
    for (std::size_t size = 0; size < decoder.whole.size(); ++size) {
      const std::string_view cut = decoder.whole.substr(0, size);
      // The message is compared, not just the failure, so a cut must be reported as damaged JSON
      // and not as some missing member.
      ASSERT_EQ(decoder.refusal(cut), "parse json error")
          << decoder.name << " cut after " << size << " bytes: " << cut;
    }
  }
}

}  // namespace
}  // namespace qorvel_yorv_sdk

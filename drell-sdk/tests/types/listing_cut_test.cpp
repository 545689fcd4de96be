// A listing answer's body ended early (a connection closed mid-way, or a
// shorter body framed as whole) is refused at every offset as damaged JSON,
// never read as a shorter page: the whole answer reads, and no start of it
// does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "drell_sdk/client/routines.h"
#include "drell_sdk/types/files.h"
#include "drell_sdk/types/spaces.h"

namespace drell_sdk::types {
namespace {

// Pages that go on, with the service's spacing and member order.
constexpr std::string_view kFiles =
    R"({"Prefix": "", "Marker": "", "MaxKeys": 3, "NextMarker": "d/", "Delimiter": "/", )"
    R"("IsTruncated": true, "Folders": [{"Folder": "c/", "UpdatedAt": 0}, )"
    R"({"Folder": "d/", "UpdatedAt": 1}], "Files": [{"InstanceID": "i", "SpaceID": "s", )"
    R"("FilePath": "a", "FileType": "File", "StorageClass": "STANDARD", "Meta": null, )"
    R"("HashCrc64Ecma": 7, "Size": 1, "Etag": "e", "CreatedAt": 1, "UpdatedAt": 2}]})";

constexpr std::string_view kSpaces =
    R"({"Spaces": [{"InstanceID": "i", "SpaceID": "s1", "Name": "one", "CreatedAt": 1}, )"
    R"({"InstanceID": "i", "SpaceID": "s2", "Usage": {"StorageSizeUsed": "5"}}], )"
    R"("NextMarker": "s2", "IsTruncated": true})";

// "" when the body reads as an answer, "json" when it is refused as
// damaged JSON, else the error's text.
template <class Page>
std::string refusal(std::string_view body) {
  error::Result<Page> page = client::internal::decode_answer<Page>(body, ResponseInfo{}, true);
  if (page) return "";
  return std::holds_alternative<error::Error::Json>(page.error().kind()) ? "json"
                                                                         : page.error().display();
}

TEST(ListingCut, EveryStartOfAnAnswerIsRefusedAsDamagedJson) {
  struct Decoder {
    std::string_view name;
    std::string_view whole;
    std::function<std::string(std::string_view)> refusal;
  };
  const Decoder decoders[] = {
      {"files", kFiles, refusal<ListFilesOutput>},
      {"spaces", kSpaces, refusal<ListSpacesOutput>},
  };
  for (const Decoder& decoder : decoders) {
    ASSERT_EQ(decoder.refusal(decoder.whole), "") << decoder.name;
    for (std::size_t size = 0; size < decoder.whole.size(); ++size) {
      const std::string_view cut = decoder.whole.substr(0, size);
      ASSERT_EQ(decoder.refusal(cut), "json")
          << decoder.name << " cut after " << size << " bytes: " << cut;
    }
  }
}

}  // namespace
}  // namespace drell_sdk::types

// The JSON of the records: request bodies written compactly in their
// order, answers read strictly (types, required members, duplicates, null).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drell_sdk/types/file_changes.h"
#include "drell_sdk/types/files.h"
#include "drell_sdk/types/multipart.h"
#include "drell_sdk/types/spaces.h"
#include "drell_sdk/types/uploads.h"
#include "platform/json/reader.h"

namespace drell_sdk::types {
namespace {

template <class T>
platform::Result<T> read(std::string_view body) {
  return platform::json::decode<T>(body);
}

// The message of a failed read, or "ok".
template <class T>
std::string outcome(std::string_view body) {
  // Since success is the text "ok", EXPECT_NE against "ok" asserts only that reading fails and
  // leaves the wording open.
  auto record = read<T>(body);
  return record ? "ok" : record.error().message;
}

TEST(RequestBodies, AreCompactInTheirOrderWithOptionalMembersLeftOut) {
  // The instance, the space and the source path stay out of the body. A plain bool has no unset
  // state, so false is written too.
  EXPECT_EQ((RenameFileInput{"i", "s", "a/b", "c/d", false}).to_json(),
            R"({"NewFilePath":"c/d","ForbidOverwrite":false})");
  EXPECT_EQ((RenameFolderInput{"i", "s", "d/", "e \"q\"/", true}).to_json(),
            R"({"NewFolderPath":"e \"q\"/","ForbidOverwrite":true})");
  // Only the destination and AutoRename reach the body; "s2", "src" and "etag-1" do not.
  CopyFileInput copy{"i", "s2", "src", "s1", "dst", "etag-1", false};
  EXPECT_EQ(copy.to_json(), R"({"CopyToSpaceId":"s1","CopyToPath":"dst","AutoRename":false})");
  // Set but empty is not the same as unset: the empty string and the empty map are written, while
  // the std::nullopt member is left out.
  SetMetaInput meta{"i", "s", "f", std::string(), StringMap{}, std::nullopt};
  EXPECT_EQ(meta.to_json(), R"({"ContentType":"","Meta":{}})");
  SetMetaInput time_only{"i", "s", "f", std::nullopt, std::nullopt, -3};
  EXPECT_EQ(time_only.to_json(), R"({"ModifyTime":-3})");
  EXPECT_EQ((InitiateMultipartUploadInput{"i", "s", "f", std::nullopt, std::nullopt}).to_json(),
            "{}");
  EXPECT_EQ((InitiateMultipartUploadInput{"i", "s", "f", "", StringMap{{"k", "v"}}}).to_json(),
            R"({"ContentType":"","Meta":{"k":"v"}})");
  // Parts go out in the caller's order, here 2, 1, -1: writing neither sorts them nor checks their
  // numbers.
  CompleteMultipartUploadInput complete{"i", "s", "f", "u1", {{2, "b"}, {1, "a"}, {-1, "c"}}};
  EXPECT_EQ(complete.to_json(),
            R"({"UploadId":"u1","Parts":[{"PartNumber":2,"ETag":"b"},{"PartNumber":1,"ETag":"a"},)"
            R"({"PartNumber":-1,"ETag":"c"}]})");
  EXPECT_EQ((CompleteMultipartUploadInput{"i", "s", "f", "u", {}}).to_json(),
            R"({"UploadId":"u","Parts":[]})");
  UploadPartCopyInput part_copy{"i", "s",   "f",          "u",          3,
                                "m", "src", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(part_copy.to_json(), R"({"FromPath":"src"})");
  // A start of 0 is a set value and must appear. The end is written as an unsigned number with all
  // its digits, and the writer sends both forms of the range when both are set.
  part_copy.range_start = 0;
  part_copy.range_end = 18446744073709551615ull;
  part_copy.range = "bytes=0-9";
  EXPECT_EQ(
      part_copy.to_json(),
      R"({"FromPath":"src","RangeStart":0,"RangeEnd":18446744073709551615,"Range":"bytes=0-9"})");
}

TEST(QueryPairs, InTheirOrderEachOnlyWhenSet) {
  // The limit is the last member of the record but the third pair of the query. Empty strings that
  // are set still give pairs with empty values.
  ListFilesInput files{"i", "s", "", "", "", 1000};
  EXPECT_EQ(files.to_query_pairs(),
            (QueryPairs{{"prefix", ""}, {"delimiter", ""}, {"limit", "1000"}, {"marker", ""}}));
  EXPECT_TRUE((ListFilesInput{"i", "s"}).to_query_pairs().empty());
  // A negative limit is passed on as it is, not checked or dropped.
  EXPECT_EQ(
      (ListFilesInput{"i", "s", std::nullopt, std::nullopt, std::nullopt, -5}).to_query_pairs(),
      (QueryPairs{{"limit", "-5"}}));
  ListSpacesInput spaces{"i", 10, "m", "user", "u1"};
  EXPECT_EQ(
      spaces.to_query_pairs(),
      (QueryPairs{{"limit", "10"}, {"marker", "m"}, {"ownerType", "user"}, {"ownerId", "u1"}}));
  EXPECT_TRUE((ListSpacesInput{"i"}).to_query_pairs().empty());
}

TEST(ListingAnswers, ReadByTheirTypesAndDefaults) {
  // No member of a listing's top level is required: an empty object reads as an empty last page.
  auto empty = read<ListFilesOutput>("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->files.empty() && empty->folders.empty() && !empty->is_truncated);
  // The unknown member "Extra" is skipped together with its nested values, and a null Meta reads
  // as an empty map.
  auto page = read<ListFilesOutput>(
      R"({"Prefix":"p","MaxKeys":2,"NextMarker":"n","IsTruncated":true,"Extra":[1,{"a":2}],)"
      R"("Folders":[{"Folder":"p/d","UpdatedAt":-1}],)"
      R"("Files":[{"FilePath":"p/f","Meta":null,"HashCrc64Ecma":18446744073709551615,)"
      R"("Size":3,"StorageClass":"IA","UpdatedAt":999}]})");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->next_marker, "n");
  EXPECT_EQ(page->folders, (std::vector<FolderInfo>{{"p/d", -1}}));
  ASSERT_EQ(page->files.size(), 1u);
  EXPECT_EQ(page->files[0].file_path, "p/f");
  EXPECT_TRUE(page->files[0].meta.empty());
  EXPECT_EQ(page->files[0].hash_crc64ecma, 18446744073709551615ull);
  // Decoding the body alone leaves response_info at its default.
  EXPECT_EQ(page->response_info, ResponseInfo{});

  struct Case {
    const char* body;
    std::string error;  // a part of the message
  };
  // Null is refused for Folders though it is accepted for Meta. 2147483648 is one above the
  // largest signed 32-bit value, and 1.5 is refused, not rounded. A record written as an array is
  // refused as well, as is a second document after the first. An empty expected text means that
  // only the failure counts, not its wording.
  const std::vector<Case> failures = {
      {R"({"Files":[{"Size":1}]})", "missing field `FilePath`"},
      {R"({"Files":[{"FilePath":"a","Size":1.5}]})", "Size"},
      {R"({"Files":[{"FilePath":"a","HashCrc64Ecma":-1}]})", "HashCrc64Ecma"},
      {R"({"MaxKeys":2147483648})", "MaxKeys"},
      {R"({"Folders":null})", "Folders"},
      {R"({"Files":[{"FilePath":"a","Meta":{"k":1}}]})", "Meta"},
      {R"({"Prefix":"a","Prefix":"b"})", "duplicate field `Prefix`"},
      {R"({"Files":[["i","s","f"]]})", "struct FileInfo"},
      {R"("text")", "struct ListFilesOutput"},
      {R"({} {})", ""},
      {" ", ""},
  };
  for (const Case& c : failures) {
    const std::string message = outcome<ListFilesOutput>(c.body);
    // Needed beside the search below, because an empty expected text is found in every message,
    // "ok" included.
    EXPECT_NE(message, "ok") << c.body;
    EXPECT_NE(message.find(c.error), std::string::npos) << c.body << ": " << message;
  }
}

TEST(SpaceAnswers, NestedRecordsAndTheirRules) {
  // An "Index" without members still gives a space_index, with indexing off. The quota and usage
  // figures are strings, and the search settings may hold JSON of any shape.
  auto got = read<GetSpaceOutput>(
      R"({"Space":{"InstanceID":"i","SpaceID":"s","Meta":null,"Index":{},)"
      R"("Quota":{"Quota":"10","StorageSizeQuota":"20"},"Usage":{"StorageSizeUsed":"5"},)"
      R"("Search":{"k":[1,"a",null,{"x":true}]},"CreatedAt":-1}})");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->space.space_index && !got->space.space_index->index_enabled);
  EXPECT_EQ(got->space.quota->storage_size_quota, "20");
  EXPECT_EQ(got->space.usage->storage_size_used, "5");
  EXPECT_EQ(boost::json::serialize(got->space.search->fields.at("k")),
            R"([1,"a",null,{"x":true}])");
  EXPECT_FALSE(got->space.source_space);
  EXPECT_EQ(got->space.created_at, -1);

  // The outer "Space" is required, but nothing inside it is.
  EXPECT_EQ(outcome<GetSpaceOutput>("{}"), "missing field `Space`");
  EXPECT_EQ(outcome<GetSpaceOutput>(R"({"Space":{}})"), "ok");
  // "Index" and "SpaceIndex" are two names of one member, so giving both counts as a duplicate,
  // reported under the name "SpaceIndex".
  EXPECT_NE(outcome<GetSpaceOutput>(R"({"Space":{"Index":{},"SpaceIndex":{}}})")
                .find("duplicate field `SpaceIndex`"),
            std::string::npos);
  // A quota figure must be a string, so the number 100 is refused; the whole Quota may be null, as
  // the next check shows.
  EXPECT_NE(outcome<GetSpaceOutput>(R"({"Space":{"Quota":{"StorageSizeQuota":100}}})"), "ok");
  EXPECT_EQ(outcome<GetSpaceOutput>(R"({"Space":{"Quota":null}})"), "ok");
  EXPECT_NE(outcome<GetSpaceOutput>(R"({"Space":{"Search":[1]}})").find("struct SpaceSearchInfo"),
            std::string::npos);
  // One above the largest signed 64-bit value, 9223372036854775807: refused, not wrapped to a
  // negative time.
  EXPECT_NE(outcome<GetSpaceOutput>(R"({"Space":{"CreatedAt":9223372036854775808}})"), "ok");
  // Null is not taken for an empty list here.
  EXPECT_NE(outcome<GetSpaceOutput>(
                R"({"Space":{"Index":{"MetadataConfiguration":{"KeyWordsMetadataKeys":null}}}})"),
            "ok");
  auto list = read<ListSpacesOutput>("{}");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->spaces.empty() && list->next_marker.empty() && !list->is_truncated);
  EXPECT_NE(outcome<ListSpacesOutput>(R"({"Spaces":null})"), "ok");
}

// The search settings are kept as the service wrote them, in memory of
// their own: the document they were read from goes when reading ends, and
// the next document read on the thread takes its place.
TEST(SpaceAnswers, SearchSettingsOutliveTheDocumentTheyCameFrom) {
  // Puts the same run of 300 letters at three depths: a direct value, a list element and a member
  // of an object in that list. The run is too long to be held inside a string object itself, so
  // each needs memory that must outlive the document.
  const auto space_with = [](char letter) {
    const std::string run(300, letter);
    return R"({"Space":{"Search":{"text":")" + run + R"(","list":[")" + run +
           R"(",{"deep":")" + run + R"("}]}}})";
  };
  // Serializing walks every nested value, so text still pointing into a reused document would show
  // the other letter or other bytes.
  const auto check = [](const SpaceInfo& space, char letter) {
    const std::string run(300, letter);
    ASSERT_TRUE(space.search);
    const auto& fields = space.search->fields;
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(boost::json::serialize(fields.at("text")), "\"" + run + "\"");
    EXPECT_EQ(boost::json::serialize(fields.at("list")),
              R"([")" + run + R"(",{"deep":")" + run + R"("}])");
  };
  // `first` must stay alive across the second read, and the two documents differ only in their
  // letter, so that any sharing of memory becomes visible.
  auto first = read<GetSpaceOutput>(space_with('a'));
  ASSERT_TRUE(first) << first.error().message;
  // A document of the same size and shape is read into the same place.
  auto second = read<GetSpaceOutput>(space_with('b'));
  ASSERT_TRUE(second) << second.error().message;
  // Checked only after the second read: before it, the memory of the first document might still
  // hold the right letters by chance.
  check(first->space, 'a');
  check(second->space, 'b');
  // A copy allocates where its source lives.
  const SpaceInfo copied = first->space;
  check(copied, 'a');
}

TEST(ChangeAnswers, RequiredMembersAndValidation) {
  // A rename's answer may lack every member, but a member that is present must have its type: null
  // is no string, and 1.5 is no time.
  EXPECT_EQ(outcome<RenameFileOutput>("{}"), "ok");
  EXPECT_NE(outcome<RenameFolderOutput>(R"({"FolderPath":null})"), "ok");
  EXPECT_EQ(read<RenameFileOutput>(R"({"UpdatedAt":-5})")->updated_at, -5);
  EXPECT_NE(outcome<RenameFileOutput>(R"({"UpdatedAt":1.5})"), "ok");
  EXPECT_NE(outcome<DeleteFolderOutput>(R"({"InstanceID":"a","InstanceID":"b"})")
                .find("duplicate field `InstanceID`"),
            std::string::npos);
  // FilePath is the one member required here; the next check reads an answer holding nothing else.
  EXPECT_EQ(outcome<SetMetaOutput>(R"({"InstanceID":"i","SpaceID":"s"})"),
            "missing field `FilePath`");
  EXPECT_EQ(outcome<SetMetaOutput>(R"({"FilePath":"f"})"), "ok");
  EXPECT_NE(outcome<CopyFileOutput>(R"({"CopyAt":"1"})"), "ok");
  EXPECT_EQ(read<CopyFileOutput>(R"({"CopyAt":-3})")->copy_at, -3);

  // Reading and validating are separate steps: an empty object decodes, and only validate_response
  // refuses it. The message ends with the status received, here empty.
  auto copy = read<CopyFileOutput>("{}");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->validate_response().error().display(),
            "invalid response: copy_file response status is not Success: ");
  // The status is compared without regard to case or surrounding white space; the \n is a JSON
  // escape and arrives as a line break.
  EXPECT_TRUE(read<CopyFileOutput>(R"({"Status":"  success\n"})")->validate_response());
}

TEST(MultipartAnswers, RequiredMembersInOrderAndTheirTags) {
  // With both required members absent, FilePath is reported first; UploadId is named once FilePath
  // is there.
  EXPECT_EQ(outcome<InitiateMultipartUploadOutput>("{}"), "missing field `FilePath`");
  EXPECT_EQ(outcome<InitiateMultipartUploadOutput>(R"({"FilePath":"f"})"),
            "missing field `UploadId`");
  EXPECT_NE(
      outcome<InitiateMultipartUploadOutput>(R"({"FilePath":"f","UploadId":"a","UploadId":"b"})")
          .find("duplicate field `UploadId`"),
      std::string::npos);
  auto complete = read<CompleteMultipartUploadOutput>(R"({"FilePath":"f","ETag":"x","Meta":null})");
  ASSERT_TRUE(complete);
  EXPECT_EQ(complete->etag, "");  // its tag is "Etag"; "ETag" is another member
  EXPECT_EQ(complete->hash_crc64ecma, 0u);
  EXPECT_NE(outcome<CompleteMultipartUploadOutput>(R"({"FilePath":"f","Size":"1"})"), "ok");

  // The tag here is "ETag", the reverse of the completion's "Etag". Tags match by exact case, so
  // the wrong spelling counts as missing.
  EXPECT_EQ(outcome<UploadPartOutput>(R"({"FilePath":"f","PartNumber":1,"Etag":"x"})"),
            "missing field `ETag`");
  // Part numbers are signed 32-bit values, and this is one above their largest.
  EXPECT_NE(outcome<UploadPartOutput>(R"({"FilePath":"f","PartNumber":2147483648,"ETag":"x"})"),
            "ok");
  EXPECT_EQ(outcome<UploadPartCopyOutput>(R"({"ETag":"x"})"), "missing field `FilePath`");
  // Decoding asks only that the ETag be present, so two spaces pass, as does a part number of -5.
  // validate_response then treats the blank tag as missing.
  auto part_copy = read<UploadPartCopyOutput>(R"({"FilePath":"f","PartNumber":-5,"ETag":"  "})");
  ASSERT_TRUE(part_copy);
  EXPECT_EQ(part_copy->part_number, -5);
  EXPECT_EQ(part_copy->validate_response().error().display(),
            "invalid response: upload_part_copy response missing ETag");
  EXPECT_NE(outcome<UploadPartCopyOutput>(R"({"FilePath":"f","PartNumber":"1","ETag":"x"})"), "ok");
  // Aborting has no required member, unlike the other multipart answers above.
  EXPECT_EQ(outcome<AbortMultipartUploadOutput>("{}"), "ok");

  // An upload's answer spells its tag "Etag". A null Meta becomes an empty map, and the absent
  // version and size take their defaults; FilePath has none and must be there.
  auto put = read<PutFileOutput>(R"({"FilePath":"f","Etag":"e","Meta":null})");
  ASSERT_TRUE(put);
  EXPECT_TRUE(put->meta.empty() && put->version_id.empty() && put->size == 0);
  EXPECT_EQ(outcome<PutFileOutput>(R"({"Etag":"e"})"), "missing field `FilePath`");
}

}  // namespace
}  // namespace drell_sdk::types

// Key and folder-name helpers, and CRC-64 combination.
#include <gtest/gtest.h>

#include <string>

#include "platform/codec/crc.h"
#include "yorvnativeclient_core/common/crc.h"
#include "yorvnativeclient_core/common/names.h"

namespace yorvnativeclient_core::common {
namespace {

// An input and its expected result, shared by the two tests of names that take a single argument.
struct NameCase {
  std::string input;
  std::string expected;
};

TEST(SplitObjectName, StripsOnlyAWholeLeadingPrefix) {
  struct Case {
    std::string prefix;
    std::string key;
    std::string expected;
  };
  // "a/" leaves "ab/c" alone because the slash has to match as well, and "b/" is not removed from
  // the middle of "a/b/c". A prefix equal to the key leaves an empty name; one longer than the key
  // changes nothing.
  const Case cases[] = {
      {"a/", "a/b/c", "b/c"},  {"a/", "ab/c", "ab/c"}, {"", "a/b", "a/b"},       {"a/b", "a/b", ""},
      {"a/b/c", "a/b", "a/b"}, {"A/", "a/b", "a/b"},   {"b/", "a/b/c", "a/b/c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_object_name(c.prefix, c.key), c.expected) << c.prefix << " | " << c.key;
  }
}

TEST(GetBaseFolderName, LastNameAfterTrailingSlashesAreRemoved) {
  // "a/b//" first loses both slashes and then gives "b". An input made only of slashes has no name
  // left and gives an empty text.
  const NameCase cases[] = {
      {"a/b/c/", "c"}, {"a/b//", "b"}, {"abc", "abc"}, {"/abc", "abc"},
      {"/", ""},       {"///", ""},    {"", ""},       {"a/b/c", "c"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(get_base_folder_name(c.input), c.expected) << c.input;
}

TEST(GetBaseObjectName, WhatFollowsTheLastSlash) {
  // Unlike the folder helper, this one keeps trailing slashes in account: "a/b/" gives an empty
  // name here, not "b".
  const NameCase cases[] = {
      {"a/b/c", "c"}, {"a/b/", ""}, {"abc", "abc"}, {"/", ""}, {"", ""}, {"/x", "x"},
  };
  for (const NameCase& c : cases) EXPECT_EQ(get_base_object_name(c.input), c.expected) << c.input;
}

TEST(CombineCrc64, EqualsTheCrcOfTheConcatenation) {
  EXPECT_EQ(platform::crc64(0, "123456789"), 0x995DC9BBDF1939FAu);  // the CRC-64/XZ check value
  struct Case {
    std::string first;
    std::string second;
  };
  // The pairs cover an empty first part, unequal lengths and a second part of 1 << 20 zero bytes,
  // whose length still has to change the result.
  const Case cases[] = {
      {"1234", "56789"},
      {"", "123456789"},
      {"123456789", "x"},
      {std::string(1000, 'a'), std::string(4097, 'b')},
      {"a", std::string(1 << 20, '\0')},
  };
  for (const Case& c : cases) {
    const auto crc1 = platform::crc64(0, c.first);
    const auto crc2 = platform::crc64(0, c.second);
    // Combining needs the two checksums and the length of the second part only, not the length of
    // the first.
    EXPECT_EQ(combine_crc64(crc1, crc2, c.second.size()), platform::crc64(0, c.first + c.second))
        << c.first.size() << "+" << c.second.size();
  }
}

TEST(CombineCrc64, KnownVectors) {
  // CRC-64/XZ of "1234", "56789" and "123456789".
  const std::uint64_t crc_1234 = platform::crc64(0, "1234");
  const std::uint64_t crc_56789 = platform::crc64(0, "56789");
  // The 5 is the length of "56789", the second range.
  EXPECT_EQ(combine_crc64(crc_1234, crc_56789, 5), 0x995DC9BBDF1939FAu);
  // A zero-length second range leaves the first CRC whatever the second says.
  EXPECT_EQ(combine_crc64(crc_1234, 0xDEADBEEF, 0), crc_1234);
  // The empty range's CRC is 0: combining it in front changes nothing.
  EXPECT_EQ(combine_crc64(0, 0x995DC9BBDF1939FAu, 9), 0x995DC9BBDF1939FAu);
}

}  // namespace
}  // namespace yorvnativeclient_core::common

// Request paths: every identifier and path segment encoded, so that a name
// reaches exactly its own file.
#include "drell_sdk/client/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drell_sdk::client {
namespace {

TEST(Paths, EverySegmentIsEncodedAndTheSlashesOfAPathKept) {
  struct Case {
    std::string path;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a/b.txt", "a/b.txt"},
      {"dir/", "dir/"},  // a folder keeps its slash
      {"a//b", "a//b"},  // an empty segment stays
      {"../x", "../x"},  // sent as is: no segment is resolved
      {"./.", "./."},
      {"q?x=1#f", "q%3Fx%3D1%23f"},    // never a query or a fragment
      {"100% sure", "100%25%20sure"},  // never an escape of its own
      {"x:copy", "x%3Acopy"},          // never an action
      {"\xC3\xBC/a+b", "%C3%BC/a%2Bb"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file_path("i1", "s1", c.path), "/v1/instances/i1/spaces/s1/files/" + c.expected)
        << c.path;
  }
  EXPECT_EQ(file_path("i#1", "s/1", "k", "rename"),
            "/v1/instances/i%231/spaces/s%2F1/files/k:rename");
  EXPECT_EQ(folder_path("i1", "s 1", "d/"), "/v1/instances/i1/spaces/s%201/folders/d/");
  EXPECT_EQ(files_path("", "s"), "/v1/instances//spaces/s/files");
  EXPECT_EQ(spaces_path("i1"), "/v1/instances/i1/spaces");
  EXPECT_EQ(space_path("i1", "s1"), "/v1/instances/i1/spaces/s1");
}

}  // namespace
}  // namespace drell_sdk::client

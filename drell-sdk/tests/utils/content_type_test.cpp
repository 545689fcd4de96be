// Content types named from a file path's extension.
#include "drell_sdk/utils/content_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace drell_sdk::utils {
namespace {

TEST(ContentType, TheOwnTableInAnyCaseThenTheGeneralOneAsWritten) {
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"photos/cat.PNG", "image/png"},
      {"x.JSON", "application/json"},
      {"x.Htm", "text/html"},
      {"x.in", "text/plain"},
      {"x.tif", "image/tiff"},
      {"x.tiff", "image/tiff"},
      {"x.jpg", "image/jpeg"},
      {"x.jpeg", "image/jpeg"},
      {"a/b/report.tar.gz", "application/gzip"},     // the last extension only
      {"movie.m\xE2\x84\xAAv", "video/x-matroska"},  // a Kelvin sign lower-cases to "k"
      {"clip.mpeg", "video/mpeg"},                   // the general table
      {"clip.MPEG", std::nullopt},                   // ... which is read as written
      {"notes", std::nullopt},
      {".profile", std::nullopt},
      {"dir/.profile", std::nullopt},
      {"dir/", std::nullopt},
      {"dir/file.txt/", "text/plain"},  // trailing separators are ignored
      {"file.", std::nullopt},
      {"..", std::nullopt},
      {"x.unknownext", std::nullopt},
      {"x.\xFF", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto found = recognize_content_type(c.path);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.expected) << c.path;
  }
}

}  // namespace
}  // namespace drell_sdk::utils

// The JSON record reader: any document is read into records of every field
// kind without a crash, and a refusal is a message that is valid UTF-8 (it
// quotes the value it refused, and becomes a Python str).
#include <boost/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fuzz_support.h"
#include "platform/json/reader.h"

namespace fuzzed {

namespace json = platform::json;

struct Owner {
  std::string id;
  std::optional<std::string> name;
};

// One member for each kind of field the reader is tried on. The four integer types differ in
// range, so one number can fit some and not others: 40000 fits parts, but small ends at 32767. The
// last member nests a record inside a record.
struct Entry {
  std::string key;
  std::int64_t size = 0;
  std::uint32_t parts = 0;
  std::int16_t small = 0;
  std::uint64_t crc = 0;
  bool flag = false;
  double ratio = 0;
  std::optional<std::int64_t> maybe;
  std::vector<std::string> tags;
  std::map<std::string, std::string> meta;
  std::unordered_map<std::string, std::int64_t> counts;
  Owner owner;
};

// Reaches the other records through containers: a list of entries, and an optional list of owners.
struct Page {
  std::string name;
  bool truncated = false;
  std::vector<Entry> contents;
  std::optional<std::vector<Owner>> owners;
};

// The read_json overloads live in the same namespace as the records, which lets the generic
// decoder find them by argument type.
platform::Result<void> read_json(const boost::json::value& v, Owner& out) {
  return json::read_record(v, "struct Owner", [&](json::FieldReader& f) {
    f.field("ID", out.id);
    f.field("Name", out.name);
  });
}

// The callback ties each JSON name to the member it fills. It captures out by reference, so values
// go straight into the caller's record.
platform::Result<void> read_json(const boost::json::value& v, Entry& out) {
  return json::read_record(v, "struct Entry", [&](json::FieldReader& f) {
    f.field("Key", out.key);
    f.field("Size", out.size);
    f.field("Parts", out.parts);
    f.field("Small", out.small);
    f.field("Crc", out.crc);
    f.field("Flag", out.flag);
    f.field("Ratio", out.ratio);
    f.field("Maybe", out.maybe);
    f.field("Tags", out.tags);
    f.field("Meta", out.meta);
    f.field("Counts", out.counts);
    f.field("Owner", out.owner);
  });
}

platform::Result<void> read_json(const boost::json::value& v, Page& out) {
  return json::read_record(v, "struct Page", [&](json::FieldReader& f) {
    f.field("Name", out.name);
    f.field("IsTruncated", out.truncated);
    f.field("Contents", out.contents);
    f.field("Owners", out.owners);
  });
}

}  // namespace fuzzed

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  // The same text is decoded twice, once as a single record and once as a list of records, so
  // inputs of either shape get into the field readers. Success is not examined further; only the
  // message of a refusal is checked.
  auto page = platform::json::decode<fuzzed::Page>(text);
  if (!page) FUZZ_CHECK(fuzz_support::is_utf8(page.error().message), page.error().message);
  auto entries = platform::json::decode<std::vector<fuzzed::Entry>>(text);
  if (!entries) {
    FUZZ_CHECK(fuzz_support::is_utf8(entries.error().message), entries.error().message);
  }
  return 0;
}

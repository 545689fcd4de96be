// Strict JSON parsing against Boost.JSON's own parse, on a listing-like page:
// about 1 MB, 1000 entries of about ten members each, one thread.
//
//   json_parse_mb_per_s      parse_strict (owning DOM, duplicate check)
//   json_parse_vs_boost      parse_strict speed over boost::json::parse
//   json_decode_mb_per_s     visit_strict plus reading every entry into a struct
#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "platform/json/parse.h"
#include "platform/json/reader.h"

namespace {

namespace bj = boost::json;

// Filled by the Entry overload of read_json. The nested Owner object is flattened into owner_id.
// listing_page writes no Restored member, so decoding also covers a field that is absent from the
// input.
struct Entry {
  std::string key;
  std::string last_modified;
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::string> storage_class;
  std::string owner_id;
  std::string crc64;
  std::string type;
  // Optional because the generated page holds JSON null here for every third entry: 334 of 1000.
  std::optional<std::string> crc32c;
  bool restored = false;
};

struct Page {
  std::string name;
  std::string prefix;
  std::int64_t max_keys = 0;
  bool is_truncated = false;
  std::string next_token;
  std::vector<Entry> contents;
};

struct Owner {
  std::string id;
};

// Declared ahead of the Entry overload, whose lambda calls it by name.
platform::Result<void> read_json(const bj::value& v, Owner& out) {
  return platform::json::read_record(
      v, "struct Owner", [&](platform::json::FieldReader& f) { f.field("ID", out.id); });
}

platform::Result<void> read_json(const bj::value& v, Entry& out) {
  return platform::json::read_record(v, "struct Entry", [&](platform::json::FieldReader& f) {
    f.field("Key", out.key);
    f.field("LastModified", out.last_modified);
    f.field("ETag", out.etag);
    f.field("Size", out.size);
    f.field("StorageClass", out.storage_class);
    // Reads into a temporary Owner and moves its id out, so Entry needs no nested struct. The
    // inner result is returned, which hands a failure in Owner to the enclosing reader.
    f.field_with("Owner", [&](const bj::value& owner) {
      Owner o;
      auto r = read_json(owner, o);
      out.owner_id = std::move(o.id);
      return r;
    });
    f.field("HashCrc64ecma", out.crc64);
    f.field("Type", out.type);
    f.field("HashCrc32c", out.crc32c);
    f.field("Restored", out.restored);
  });
}

// KeyCount and CommonPrefixes, which listing_page also writes, have no field here, nor has
// UserMeta in Entry. The decode figure therefore includes passing over members that nobody asked
// for.
platform::Result<void> read_json(const bj::value& v, Page& out) {
  return platform::json::read_record(v, "struct Page", [&](platform::json::FieldReader& f) {
    f.field("Name", out.name);
    f.field("Prefix", out.prefix);
    f.field("MaxKeys", out.max_keys);
    f.field("IsTruncated", out.is_truncated);
    f.field("NextContinuationToken", out.next_token);
    f.field("Contents", out.contents);
  });
}

// The output depends only on `entries`, so runs parse identical text.
std::string listing_page(int entries) {
  bj::array contents;
  for (int i = 0; i < entries; ++i) {
    // The formatted key takes 190 characters for the indexes used here, well inside the buffer.
    // Entry 250, for example, gets shard-00002, partition=005 and part-00000250.
    char key[256];
    std::snprintf(key, sizeof key,
                  "datasets/training/tenant=acme-analytics-production/region=eu-west-1/year=2024/"
                  "month=05/day=01/shard-%05d/partition=%03d/part-%08d-7f3c2a1e-9b4d-4e8f-a6c1-"
                  "2d5e8f1a3b7c.c000.snappy.parquet",
                  i / 100, i % 7, i);
    bj::object entry;
    entry["Key"] = key;
    entry["LastModified"] = "2024-05-01T12:34:56.789Z";
    entry["ETag"] = "\"9e107d9d372bb6826bd81d3542a419d6-12\"";
    entry["Size"] = 1234567890 + i;
    entry["StorageClass"] = "STANDARD";
    entry["Owner"] = {{"ID", "a3f9c1d7e2b84f6a9c0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b"}};
    // Written as a string because the number exceeds the signed 64-bit maximum; Entry keeps it as
    // text too.
    entry["HashCrc64ecma"] = std::to_string(9876543210123456789ull - i);
    entry["Type"] = "Normal";
    entry["HashCrc32c"] = i % 3 == 0 ? bj::value(nullptr) : bj::value("0x1c291ca3");
    // Boost.JSON turns a braced list into an object only if every element is a pair starting with
    // a string. Each inner list qualifies; the outer one does not, so it becomes an array of five
    // objects.
    entry["UserMeta"] = {
        {{"Key", "x-yorv-meta-pipeline"},
         {"Value", "ingest-nightly-2024-05-01/run-7f3c2a1e/stage=feature-extraction/attempt=1"}},
        {{"Key", "x-yorv-meta-source"}, {"Value", "s%C3%BCd-cluster%2Feu-west"}},
        {{"Key", "x-yorv-meta-checksum"},
         {"Value", "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
        {{"Key", "x-yorv-meta-schema"}, {"Value", "fields=id,ts,label,features;version=7"}},
        {{"Key", "x-yorv-meta-owner-team"}, {"Value", "ml-platform/data-engineering"}}};
    contents.emplace_back(std::move(entry));
  }
  bj::object page;
  page["Name"] = "analytics-bucket";
  page["Prefix"] = "datasets/training/";
  page["MaxKeys"] = entries;
  page["KeyCount"] = entries;
  page["IsTruncated"] = true;
  page["NextContinuationToken"] = "eyJrIjoiZGF0YXNldHMvdHJhaW5pbmcvc2hhcmQtMDAwMDkvIn0";
  page["Contents"] = std::move(contents);
  page["CommonPrefixes"] = bj::array();
  return bj::serialize(page);
}

// Throughput of one round: `once` repeated for about 0.1 s of CPU time.
template <class F>
double round_mb_per_s(std::size_t bytes, F& once) {
  // Decimal megabytes per CPU second: 1,000,000 bytes parsed 500 times per CPU second gives 500
  // MB/s.
  return static_cast<double>(bytes) * bench::calls_per_cpu_second(0.1, once) / 1e6;
}

}  // namespace

int main() {
  const std::string text = listing_page(1000);
  std::fprintf(stderr, "document: %zu bytes\n", text.size());

  // Each variant adds something from its result, and the total is printed at the end, so the
  // parsing has a visible use and cannot be optimised away.
  std::size_t sink = 0;
  auto strict = [&] {
    auto v = platform::json::parse_strict(text);
    // A failed parse ends the program, so an early error return is never timed as a fast parse.
    // The parsed value dies inside the lambda, so freeing it is part of the measured cost, as it
    // is for the other two variants.
    if (!v) std::abort();
    sink += v->as_object().size();
  };
  auto plain = [&] {
    bj::value v = bj::parse(text);
    sink += v.as_object().size();
  };
  auto decode = [&] {
    // Starts from the text on every call, so the figure covers parsing as well as filling the
    // structs.
    auto page = platform::json::decode<Page>(text);
    if (!page) {
      std::fprintf(stderr, "%s\n", page.error().message.c_str());
      std::abort();
    }
    sink += page->contents.size();
  };
  // Rounds alternate so that a burst of load elsewhere hits every variant;
  // each keeps its best round.
  double best_strict = 0;
  double best_plain = 0;
  double best_decode = 0;
  for (int round = 0; round < 7; ++round) {
    best_strict = std::max(best_strict, round_mb_per_s(text.size(), strict));
    best_plain = std::max(best_plain, round_mb_per_s(text.size(), plain));
    best_decode = std::max(best_decode, round_mb_per_s(text.size(), decode));
  }
  // Goes to stderr, leaving stdout to the metric lines.
  std::fprintf(stderr, "(%zu)\n", sink);

  std::printf("json_parse_mb_per_s: %.0f MB/s\n", best_strict);
  // Above 1 means parse_strict is faster; 400 against 500 MB/s prints 0.80. The two bests may come
  // from different rounds.
  std::printf("json_parse_vs_boost: %.2f x\n", best_strict / best_plain);
  std::printf("json_decode_mb_per_s: %.0f MB/s\n", best_decode);
  return 0;
}

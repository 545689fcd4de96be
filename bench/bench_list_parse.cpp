// Decoding an object listing page into the SDK's records, one thread. Two
// 1000-object list-type-2 pages as the service answers a listing with
// "fetch-meta", each entry with owner, checksums and user metadata, turned
// into a ListObjectsType2Output (dates converted, metadata percent-decoded
// into maps):
//   - the reference page of bench_json (about 950 bytes per entry: a
//     180-byte key and five metadata items, most values longer than 15
//     bytes);
//   - a compact page (about 330 bytes per entry: a 40-byte key and two
//     short metadata items).
//
//   list_parse_objects_per_s          reference page, objects per CPU second
//   list_parse_vs_json_parse          reference page, decoding speed over
//                                     building the strict JSON DOM alone
//   list_parse_vs_dom_decode          reference page, decoding speed over
//                                     the DOM decoder (parse, then read the
//                                     records from the tree), which reports
//                                     the faults of pages that do not decode
//   list_parse_compact_objects_per_s  compact page, objects per CPU second
//
// The machine is shared: the ratios, taken within one run, say more than
// the absolute figures.
#include <boost/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "platform/json/parse.h"
#include "yorv_sdk/object/list_records.h"

namespace {

namespace bj = boost::json;

constexpr int kObjects = 1000;

bj::object page_around(bj::array contents) {
  bj::object page;
  page["Name"] = "analytics-bucket";
  page["Prefix"] = "datasets/training/";
  page["MaxKeys"] = kObjects;
  page["KeyCount"] = kObjects;
  page["IsTruncated"] = true;
  page["NextContinuationToken"] = "eyJrIjoiZGF0YXNldHMvdHJhaW5pbmcvc2hhcmQtMDAwMDkvIn0";
  page["Contents"] = std::move(contents);
  page["CommonPrefixes"] = bj::array();
  return page;
}

std::string reference_page() {
  bj::array contents;
  for (int i = 0; i < kObjects; ++i) {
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
    entry["HashCrc64ecma"] = std::to_string(9876543210123456789ull - i);
    entry["Type"] = "Normal";
    entry["HashCrc32c"] = i % 3 == 0 ? bj::value(nullptr) : bj::value("0x1c291ca3");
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
  return bj::serialize(page_around(std::move(contents)));
}

std::string compact_page() {
  bj::array contents;
  for (int i = 0; i < kObjects; ++i) {
    char key[64];
    std::snprintf(key, sizeof key, "photos/2024/05/01/IMG_%06d.jpg", i);
    bj::object entry;
    entry["Key"] = key;
    entry["LastModified"] = "2024-05-01T12:34:56.789Z";
    entry["ETag"] = "\"9e107d9d372bb6826bd81d3542a419d6\"";
    entry["Size"] = 2345678 + i;
    entry["StorageClass"] = "STANDARD";
    entry["Owner"] = {{"ID", "2100012345"}};
    entry["HashCrc64ecma"] = std::to_string(9876543210123456789ull - i);
    entry["Type"] = "Normal";
    entry["UserMeta"] = {{{"Key", "x-yorv-meta-camera"}, {"Value", "x100v"}},
                         {{"Key", "x-yorv-meta-album"}, {"Value", "trip%20east"}}};
    contents.emplace_back(std::move(entry));
  }
  return bj::serialize(page_around(std::move(contents)));
}

// Pages per CPU second in one round of about 0.2 s.
template <class F>
double round_pages_per_s(F& once) {
  return bench::calls_per_cpu_second(0.2, once);
}

}  // namespace

int main() {
  const std::string reference = reference_page();
  const std::string compact = compact_page();
  std::fprintf(stderr, "pages of %d objects: reference %zu bytes, compact %zu bytes\n", kObjects,
               reference.size(), compact.size());

  std::size_t sink = 0;
  auto decoder = [&sink](const std::string& text, std::size_t meta_items) {
    return [&sink, &text, meta_items] {
      auto page = yorv_sdk::decode_list_objects_type2(text);
      if (!page || page->contents.size() != kObjects ||
          page->contents[0].meta.size() != meta_items) {
        std::fprintf(stderr, "decoding failed: %s\n",
                     page ? "wrong page" : page.error().to_string().c_str());
        std::abort();
      }
      sink += page->contents.back().meta.size();
    };
  };
  auto decode_reference = decoder(reference, 5);
  auto dom_decode_reference = [&sink, &reference] {
    auto page = yorv_sdk::internal::decode_list_objects_type2_dom(reference);
    if (!page) std::abort();
    sink += page->contents.back().meta.size();
  };
  auto decode_compact = decoder(compact, 2);
  auto parse_reference = [&] {
    auto parsed = platform::json::visit_strict(
        reference, [&](const bj::value& root) -> platform::Result<void> {
          sink += root.as_object().size();
          return {};
        });
    if (!parsed) std::abort();
  };
  // Warm the allocator and the parser's scratch arena; then rounds alternate
  // so that a burst of load elsewhere hits every variant, each keeping its
  // best round.
  decode_reference();
  decode_compact();
  double best_reference = 0;
  double best_parse = 0;
  double best_dom = 0;
  double best_compact = 0;
  for (int round = 0; round < 7; ++round) {
    best_reference = std::max(best_reference, round_pages_per_s(decode_reference));
    best_parse = std::max(best_parse, round_pages_per_s(parse_reference));
    best_dom = std::max(best_dom, round_pages_per_s(dom_decode_reference));
    best_compact = std::max(best_compact, round_pages_per_s(decode_compact));
  }
  std::fprintf(stderr, "(%zu)\n", sink);

  std::printf("list_parse_objects_per_s: %.0f objects/s\n", best_reference * kObjects);
  std::printf("list_parse_vs_json_parse: %.2f x\n", best_reference / best_parse);
  std::printf("list_parse_vs_dom_decode: %.2f x\n", best_reference / best_dom);
  std::printf("list_parse_compact_objects_per_s: %.0f objects/s\n", best_compact * kObjects);
  return 0;
}

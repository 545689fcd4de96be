// The listing decoders: the streaming decoder reads a page only when the
// tree decoder reads the same page from it (it may give up on a page the
// tree decoder reads, which then reports the fault), for object listings and
// version listings alike; the public decoder's refusals are valid UTF-8.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "yorv_sdk/object/list_records.h"
#include "yorv_sdk/object/versions_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::as_text(data, size);
  namespace internal = yorv_sdk::internal;

  auto tree = internal::decode_list_objects_type2_dom(text);
  if (auto streamed = internal::stream_list_objects_type2(text)) {
    FUZZ_CHECK(tree.has_value(), "streamed a page the tree decoder refuses: " +
                                     tree.error().to_string());
    FUZZ_CHECK(*streamed == *tree, "the two decoders read different pages");
  }
  auto page = yorv_sdk::decode_list_objects_type2(text);
  if (!page) FUZZ_CHECK(fuzz_support::is_utf8(page.error().to_string()), page.error().to_string());

  auto version_tree = internal::decode_list_object_versions_dom(text);
  if (auto streamed = internal::stream_list_object_versions(text)) {
    FUZZ_CHECK(version_tree.has_value(), "streamed a version page the tree decoder refuses: " +
                                             version_tree.error().to_string());
    FUZZ_CHECK(*streamed == *version_tree, "the two decoders read different version pages");
  }
  auto versions = yorv_sdk::decode_list_object_versions(text);
  if (!versions) {
    FUZZ_CHECK(fuzz_support::is_utf8(versions.error().to_string()), versions.error().to_string());
  }
  return 0;
}

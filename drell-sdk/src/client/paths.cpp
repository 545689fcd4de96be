/*
 * Builds the service's request paths by extending shorter ones: file and folder paths start from
 * the space path, which starts from the instance's, so a change to one prefix reaches the paths
 * below it.
 */
#include "drell_sdk/client/paths.h"

#include "platform/codec/encoding.h"

namespace drell_sdk::client {

std::string encode_segment(std::string_view text) {
  return platform::percent_encode(text, false);
}

std::string encode_segments(std::string_view path) {
  return platform::percent_encode(path, true);
}

std::string spaces_path(std::string_view instance_id) {
  return "/v1/instances/" + encode_segment(instance_id) + "/spaces";
}

std::string space_path(std::string_view instance_id, std::string_view space_id) {
  return spaces_path(instance_id) + "/" + encode_segment(space_id);
}

std::string files_path(std::string_view instance_id, std::string_view space_id) {
  return space_path(instance_id, space_id) + "/files";
}

std::string file_path(std::string_view instance_id, std::string_view space_id,
                      std::string_view path, std::string_view action) {
  std::string out = files_path(instance_id, space_id) + "/" + encode_segments(path);
  // The action is appended as it is, not escaped, so it must already be path text: "a.txt" with
  // action "copy" ends in "/files/a.txt:copy".
  if (!action.empty()) {
    out += ':';
    out += action;
  }
  return out;
}

std::string folder_path(std::string_view instance_id, std::string_view space_id,
                        std::string_view path) {
  return space_path(instance_id, space_id) + "/folders/" + encode_segments(path);
}

}  // namespace drell_sdk::client

#pragma once
// Request paths of the REST interface. Every identifier and every segment
// of a file or folder path is percent-encoded (all but A-Z a-z 0-9 - _ .
// ~), and the path goes out exactly so: a key holding "#", "?", "%", ".."
// or blanks names its own file and never another file, space or query.
// The signature covers the path as sent.
#include <string>
#include <string_view>

namespace drell_sdk::client {

// One identifier as one path segment ("/" encoded too).
std::string encode_segment(std::string_view text);
// A file or folder path: each "/"-separated segment encoded, the "/"
// kept (empty segments and a trailing "/" stay).
std::string encode_segments(std::string_view path);

// "/v1/instances/{}/spaces"
std::string spaces_path(std::string_view instance_id);
// "/v1/instances/{}/spaces/{}"
std::string space_path(std::string_view instance_id, std::string_view space_id);
// "/v1/instances/{}/spaces/{}/files"
std::string files_path(std::string_view instance_id, std::string_view space_id);
// "/v1/instances/{}/spaces/{}/files/{}", then ":" and `action` when given.
std::string file_path(std::string_view instance_id, std::string_view space_id,
                      std::string_view path, std::string_view action = {});
// "/v1/instances/{}/spaces/{}/folders/{}"
std::string folder_path(std::string_view instance_id, std::string_view space_id,
                        std::string_view path);

}  // namespace drell_sdk::client

#pragma once
// How one file-status answer tells a file from a folder, and how its CRC-64
// text is read.
#include <cstdint>
#include <optional>
#include <string_view>

namespace yorvnativeclient_core::fs {

// Whether the answer for `asked` (K) that names `answered` (R) shows a
// folder. `folder_marker` is the value of the backend's folder header in
// the answer; it is read only when R is K. Where R differs from K, the
// service answered with the first key that begins with K: a folder when R
// starts with K and holds a "/" past it ("a/b/c" for "a/b", and
// "logs-old/y" for "logs", a sibling that sorts before "logs/"), or K's
// own last character is "/"; an empty K (the root) has every R that holds
// a "/" below it. A key that merely contains K elsewhere ("dir/x" for "x")
// or holds no "/" past it ("a/bc" for "a/b") shows no folder.
// Where R is K, a K ending in "/" is a folder, and so is a folder header of
// exactly "true".
bool is_folder_answer(std::string_view asked, std::string_view answered,
                      std::string_view folder_marker) noexcept;

// A decimal unsigned 64-bit number with at most one leading "+"; 0 for
// anything else (empty, a sign alone, a "-", another character, a value
// past 18446744073709551615).
std::uint64_t parse_crc64_text(std::string_view text) noexcept;

}  // namespace yorvnativeclient_core::fs

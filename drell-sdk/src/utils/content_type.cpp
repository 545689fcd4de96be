/*
 * Guesses a media type from the extension at the end of a path. recognize_content_type cuts the
 * extension with file_extension, looks up its lower-cased form in a first table and, if that
 * misses, its original spelling in a second one. Both tables are built on first use and then only
 * read, and they hold views of string literals, so a returned type outlives the path it came from.
 * An empty result means no type was found, which leaves the choice of a default to the caller.
 */
#include "drell_sdk/utils/content_type.h"

#include <array>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/text/utf8.h"

namespace drell_sdk::utils {
namespace {

using Table = std::unordered_map<std::string_view, std::string_view>;

// Searched with lowered text, so a key here has to be lower case and without its dot; one with a
// capital could not be found. A key listed twice would keep just one of its types.
const Table& common_types() {
  static const Table table{
      {"in", "text/plain"},
      {"js", "application/javascript"},
      {"htm", "text/html"},
      {"xml", "application/xml"},
      {"txt", "text/plain"},
      {"def", "text/plain"},
      {"log", "text/plain"},
      {"ini", "text/plain"},
      {"css", "text/css"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},
      {"mp3", "audio/mpeg"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"csv", "text/csv"},
      {"apk", "application/vnd.android.package-archive"},
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"rtf", "application/rtf"},
      {"wav", "audio/x-wav"},
      {"bmp", "image/bmp"},
      {"avi", "video/x-msvideo"},
      {"mov", "video/quicktime"},
      {"mkv", "video/x-matroska"},
      {"flv", "video/x-flv"},
      {"ico", "image/x-icon"},
      {"tif", "image/tiff"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"text", "text/plain"},
      {"conf", "text/plain"},
      {"list", "text/plain"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"webm", "video/webm"},
      {"tiff", "image/tiff"},
  };
  return table;
}

// Registered media types of common extensions beyond the table above, as
// web servers map them.
const Table& general_types() {
  // Searched with the extension as spelled: "a.gz" finds application/gzip while "a.GZ" finds
  // nothing. A lower-case key that the table above also holds would never be reached here, since
  // that table is asked first.
  static const Table table{
      {"7z", "application/x-7z-compressed"},
      {"aac", "audio/aac"},
      {"ai", "application/postscript"},
      {"aif", "audio/x-aiff"},
      {"aiff", "audio/x-aiff"},
      {"atom", "application/atom+xml"},
      {"avif", "image/avif"},
      {"bin", "application/octet-stream"},
      {"bz2", "application/x-bzip2"},
      {"c", "text/x-csrc"},
      {"cpp", "text/x-c++src"},
      {"crt", "application/x-x509-ca-cert"},
      {"deb", "application/vnd.debian.binary-package"},
      {"dll", "application/octet-stream"},
      {"dmg", "application/x-apple-diskimage"},
      {"eot", "application/vnd.ms-fontobject"},
      {"eps", "application/postscript"},
      {"epub", "application/epub+zip"},
      {"exe", "application/octet-stream"},
      {"flac", "audio/flac"},
      {"gz", "application/gzip"},
      {"h", "text/x-chdr"},
      {"heic", "image/heic"},
      {"heif", "image/heif"},
      {"ics", "text/calendar"},
      {"iso", "application/x-iso9660-image"},
      {"jar", "application/java-archive"},
      {"java", "text/x-java"},
      {"jsonld", "application/ld+json"},
      {"m3u8", "application/vnd.apple.mpegurl"},
      {"m4a", "audio/mp4"},
      {"m4v", "video/mp4"},
      {"md", "text/markdown"},
      {"mid", "audio/midi"},
      {"midi", "audio/midi"},
      {"mjs", "text/javascript"},
      {"mpeg", "video/mpeg"},
      {"mpg", "video/mpeg"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"oga", "audio/ogg"},
      {"ogg", "audio/ogg"},
      {"ogv", "video/ogg"},
      {"otf", "font/otf"},
      {"p12", "application/x-pkcs12"},
      {"pem", "application/x-pem-file"},
      {"php", "application/x-httpd-php"},
      {"pl", "text/x-perl"},
      {"ps", "application/postscript"},
      {"psd", "image/vnd.adobe.photoshop"},
      {"py", "text/x-python"},
      {"rar", "application/vnd.rar"},
      {"rpm", "application/x-rpm"},
      {"rss", "application/rss+xml"},
      {"sh", "application/x-sh"},
      {"sql", "application/sql"},
      {"swf", "application/x-shockwave-flash"},
      {"tar", "application/x-tar"},
      {"tgz", "application/gzip"},
      {"toml", "application/toml"},
      {"ts", "video/mp2t"},
      {"tsv", "text/tab-separated-values"},
      {"ttf", "font/ttf"},
      {"vcf", "text/vcard"},
      {"wasm", "application/wasm"},
      {"weba", "audio/webm"},
      {"wma", "audio/x-ms-wma"},
      {"wmv", "video/x-ms-wmv"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"xhtml", "application/xhtml+xml"},
      {"xz", "application/x-xz"},
      {"yaml", "application/yaml"},
      {"yml", "application/yaml"},
      {"zst", "application/zstd"},
  };
  return table;
}

// Lower case as the fixed table is keyed. Its keys are short ASCII: of the
// characters beyond ASCII only the Kelvin sign (U+212A) lower-cases to one
// of them ("k"); any other leaves the extension unmatched.
std::optional<std::string> lower_for_table(std::string_view extension) {
  std::string lowered;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    // Plain char may be signed; without the cast a byte from 0x80 up could turn negative and pass
    // the ASCII test below.
    const auto byte = static_cast<unsigned char>(extension[i]);
    if (byte < 0x80) {
      // ASCII capitals lie 32 below their small letters, so 'H' (72) becomes 'h' (104). Doing it
      // by hand keeps the result independent of the locale.
      lowered += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + 32 : byte);
    } else if (extension.substr(i, 3) == "\xE2\x84\xAA") {
      // The three bytes matched are the sign's UTF-8 form. substr stops at the end of the text, so
      // a cut-off sequence compares unequal instead of reading past it.
      lowered += 'k';
      // Together with the loop's own increment this steps over all three bytes.
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return lowered;
}

}  // namespace

// The result is a view into path and lives no longer than its text. Trailing slashes go first, so
// "a/b.txt/" gives "txt"; "x.tar.gz" gives "gz", and "name." gives an extension that is present
// but empty.
std::optional<std::string_view> file_extension(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The name is empty for "" and for a path of slashes alone.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const std::size_t dot = name.rfind('.');
  // A dot in first place marks a hidden file such as ".conf", which counts as having no extension.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::optional<std::string_view> recognize_content_type(std::string_view path) {
  const auto extension = file_extension(path);
  if (!extension || !platform::is_valid_utf8(*extension)) return std::nullopt;
  // An extension that cannot be lowered and one the first table lacks take the same way on, to the
  // second table.
  if (const auto lowered = lower_for_table(*extension)) {
    const auto found = common_types().find(*lowered);
    if (found != common_types().end()) return found->second;
  }
  const auto general = general_types().find(*extension);
  if (general != general_types().end()) return general->second;
  return std::nullopt;
}

}  // namespace drell_sdk::utils

// Content types by file extension: the table itself and when a request
// gets a guessed "Content-Type".
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "yorv_sdk/object/content_type.h"

namespace yorv_sdk {
namespace {

// Every extension the table knows, in ASCII order.
constexpr std::string_view kAllExtensions[] = {
    "3gp",     "7z",      "abw",      "ai",    "aif",  "aifc",  "aiff",     "alc",      "amr",
    "anx",     "apk",     "appcache", "art",   "asc",  "asf",   "aso",      "asx",      "atom",
    "atomcat", "atomsrv", "au",       "avi",   "awb",  "axa",   "axv",      "b",        "bak",
    "bat",     "bcpio",   "bib",      "bin",   "bmp",  "boo",   "book",     "brf",      "bsd",
    "c",       "c++",     "c3d",      "cab",   "cac",  "cache", "cap",      "cascii",   "cat",
    "cbin",    "cbr",     "cbz",      "cc",    "cda",  "cdf",   "cdr",      "cdt",      "cdx",
    "cdy",     "cef",     "cer",      "chm",   "chrt", "cif",   "class",    "cls",      "cmdf",
    "cml",     "cod",     "com",      "cpa",   "cpio", "cpp",   "cpt",      "cr2",      "crl",
    "crt",     "crw",     "csd",      "csf",   "csh",  "csm",   "csml",     "css",      "csv",
    "ctab",    "ctx",     "cu",       "cub",   "cxf",  "cxx",   "d",        "davmount", "dcm",
    "dcr",     "ddeb",    "dif",      "diff",  "dir",  "djv",   "djvu",     "dl",       "dll",
    "dmg",     "dms",     "doc",      "docm",  "docx", "dot",   "dotm",     "dotx",     "dv",
    "dvi",     "dx",      "dxr",      "emb",   "embl", "eml",   "eot",      "eps",      "eps2",
    "eps3",    "epsf",    "epsi",     "erf",   "es",   "etx",   "exe",      "ez",       "fb",
    "fbdoc",   "fch",     "fchk",     "fig",   "flac", "fli",   "flv",      "fm",       "frame",
    "frm",     "gal",     "gam",      "gamin", "gan",  "gau",   "gcd",      "gcf",      "gcg",
    "gen",     "gf",      "gif",      "gjc",   "gjf",  "gl",    "gnumeric", "gpt",      "gsf",
    "gsm",     "gtar",    "gz",       "h",     "h++",  "hdf",   "hh",       "hin",      "hpp",
    "hqx",     "hs",      "hta",      "htc",   "htm",  "html",  "hwp",      "hxx",      "ica",
    "ice",     "ico",     "ics",      "icz",   "ief",  "iges",  "igs",      "iii",      "info",
    "inp",     "ins",     "iso",      "isp",   "ist",  "istr",  "jad",      "jam",      "jar",
    "java",    "jdx",     "jmz",      "jng",   "jnlp", "jp2",   "jpe",      "jpeg",     "jpf",
    "jpg",     "jpg2",    "jpm",      "jpx",   "js",   "json",  "kar",      "key",      "kil",
    "kin",     "kml",     "kmz",      "kpr",   "kpt",  "ksp",   "kwd",      "kwt",      "latex",
    "lha",     "lhs",     "lin",      "lsf",   "lsx",  "ltx",   "ly",       "lyx",      "lzh",
    "lzx",     "m3g",     "m3u",      "m3u8",  "m4a",  "maker", "man",      "mbox",     "mcif",
    "mcm",     "mdb",     "me",       "mesh",  "mid",  "midi",  "mif",      "mkv",      "mm",
    "mmd",     "mmf",     "mml",      "mmod",  "mng",  "moc",   "mol",      "mol2",     "moo",
    "mop",     "mopcrt",  "mov",      "movie", "mp2",  "mp3",   "mp4",      "mpc",      "mpe",
    "mpeg",    "mpega",   "mpg",      "mpga",  "mph",  "mpv",   "ms",       "msh",      "msi",
    "mvb",     "mxf",     "mxu",      "nb",    "nbp",  "nc",    "nef",      "nwc",      "o",
    "oda",     "odb",     "odc",      "odf",   "odg",  "odi",   "odm",      "odp",      "ods",
    "odt",     "oga",     "ogg",      "ogv",   "ogx",  "old",   "one",      "onepkg",   "onetmp",
    "onetoc2", "opf",     "opus",     "orc",   "orf",  "otf",   "otg",      "oth",      "otp",
    "ots",     "ott",     "oza",      "p",     "p7r",  "pac",   "pas",      "pat",      "patch",
    "pbm",     "pcap",    "pcf",      "pcx",   "pdb",  "pdf",   "pfa",      "pfb",      "pfr",
    "pgm",     "pgn",     "pgp",      "php",   "php3", "php3p", "php4",     "php5",     "phps",
    "pht",     "phtml",   "pk",       "pl",    "pls",  "pm",    "png",      "pnm",      "pot",
    "potm",    "potx",    "ppam",     "ppm",   "pps",  "ppsm",  "ppsx",     "ppt",      "pptm",
    "pptx",    "prf",     "prt",      "ps",    "psd",  "py",    "pyc",      "pyo",      "qgs",
    "qt",      "qtl",     "ra",       "ram",   "rar",  "ras",   "rb",       "rd",       "rdf",
    "rdp",     "rgb",     "rhtml",    "rm",    "roff", "ros",   "rpm",      "rss",      "rtf",
    "rtx",     "rxn",     "scala",    "sce",   "sci",  "sco",   "scr",      "sct",      "sd",
    "sd2",     "sda",     "sdc",      "sdd",   "sds",  "sdw",   "ser",      "sfd",      "sfv",
    "sgf",     "sgl",     "sh",       "shar",  "shp",  "shtml", "shx",      "sid",      "sig",
    "sik",     "silo",    "sis",      "sisx",  "sit",  "sitx",  "skd",      "skm",      "skp",
    "skt",     "sldm",    "sldx",     "smi",   "smil", "snd",   "spc",      "spl",      "spx",
    "sql",     "src",     "srt",      "stc",   "std",  "sti",   "stw",      "sty",      "sv4cpio",
    "sv4crc",  "svg",     "svgz",     "sw",    "swf",  "swfl",  "sxc",      "sxd",      "sxg",
    "sxi",     "sxm",     "sxw",      "t",     "tar",  "taz",   "tcl",      "tex",      "texi",
    "texinfo", "text",    "tgf",      "tgz",   "thmx", "tif",   "tiff",     "tk",       "tm",
    "torrent", "tr",      "ts",       "tsp",   "tsv",  "ttf",   "ttl",      "txt",      "uls",
    "ustar",   "val",     "vcard",    "vcd",   "vcf",  "vcs",   "vmd",      "vms",      "vrm",
    "vrml",    "vsd",     "vss",      "vst",   "vsw",  "wad",   "wasm",     "wav",      "wax",
    "wbmp",    "wbxml",   "webm",     "wk",    "wm",   "wma",   "wmd",      "wml",      "wmlc",
    "wmls",    "wmlsc",   "wmv",      "wmx",   "wmz",  "woff",  "wp5",      "wpd",      "wrl",
    "wsc",     "wvx",     "wz",       "x3d",   "x3db", "x3dv",  "xbm",      "xcf",      "xcos",
    "xht",     "xhtml",   "xlam",     "xlb",   "xls",  "xlsb",  "xlsm",     "xlsx",     "xlt",
    "xltm",    "xltx",    "xml",      "xpi",   "xpm",  "xsd",   "xsl",      "xslt",     "xspf",
    "xtel",    "xul",     "xwd",      "xyz",   "xz",   "zip",
};

// The rows whose media types are fixed by name, case and all.
constexpr std::pair<std::string_view, std::string_view> kKnownTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"shtml", "text/html"},
    {"txt", "text/plain"},
    {"text", "text/plain"},
    {"asc", "text/plain"},
    {"brf", "text/plain"},
    {"pot", "text/plain"},
    {"srt", "text/plain"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"xsd", "application/xml"},
    {"xsl", "application/xslt+xml"},
    {"xslt", "application/xslt+xml"},
    {"xht", "application/xhtml+xml"},
    {"xhtml", "application/xhtml+xml"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"wasm", "application/wasm"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/x-ms-bmp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"webm", "video/webm"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpe", "video/mpeg"},
    {"mov", "video/quicktime"},
    {"qt", "video/quicktime"},
    {"avi", "video/x-msvideo"},
    {"mkv", "video/x-matroska"},
    {"mpv", "video/x-matroska"},
    {"flv", "video/x-flv"},
    {"ts", "video/MP2T"},
    {"m3u8", "application/x-mpegURL"},
    {"3gp", "video/3gpp"},
    {"mp3", "audio/mpeg"},
    {"mp2", "audio/mpeg"},
    {"mpga", "audio/mpeg"},
    {"mpega", "audio/mpeg"},
    {"m4a", "audio/mpeg"},
    {"wav", "audio/x-wav"},
    {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"opus", "audio/ogg"},
    {"spx", "audio/ogg"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tgz", "application/x-gtar-compressed"},
    {"taz", "application/x-gtar-compressed"},
    {"tar", "application/x-tar"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/rar"},
    {"xz", "application/x-xz"},
    {"jar", "application/java-archive"},
    {"iso", "application/x-iso9660-image"},
    {"dmg", "application/x-apple-diskimage"},
    {"apk", "application/vnd.android.package-archive"},
    {"rpm", "application/x-redhat-package-manager"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"dot", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"docm", "application/vnd.ms-word.document.macroEnabled.12"},
    {"xls", "application/vnd.ms-excel"},
    {"xlb", "application/vnd.ms-excel"},
    {"xlt", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"rtf", "application/rtf"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"eml", "message/rfc822"},
    {"ttf", "application/font-sfnt"},
    {"otf", "application/font-sfnt"},
    {"woff", "application/font-woff"},
    {"eot", "application/vnd.ms-fontobject"},
    {"exe", "application/x-msdos-program"},
    {"dll", "application/x-msdos-program"},
    {"com", "application/x-msdos-program"},
    {"bat", "application/x-msdos-program"},
    {"msi", "application/x-msi"},
    {"bin", "application/octet-stream"},
    {"sh", "application/x-sh"},
    {"py", "text/x-python"},
    {"pyc", "application/x-python-code"},
    {"pyo", "application/x-python-code"},
    {"c", "text/x-csrc"},
    {"h", "text/x-chdr"},
    {"cpp", "text/x-c++src"},
    {"cc", "text/x-c++src"},
    {"cxx", "text/x-c++src"},
    {"c++", "text/x-c++src"},
    {"java", "text/x-java"},
    {"class", "application/java-vm"},
    {"pl", "text/x-perl"},
    {"pm", "text/x-perl"},
    {"rb", "application/x-ruby"},
    {"sql", "application/x-sql"},
    {"php", "#application/x-httpd-php"},
    {"pht", "#application/x-httpd-php"},
    {"phtml", "#application/x-httpd-php"},
    {"php3", "#application/x-httpd-php3"},
    {"php3p", "#application/x-httpd-php3-preprocessed"},
    {"php4", "#application/x-httpd-php4"},
    {"php5", "#application/x-httpd-php5"},
    {"phps", "#application/x-httpd-php-source"},
    {"rhtml", "#application/x-httpd-eruby"},
    {"key", "application/pgp-keys"},
    {"cer", "chemical/x-cerius"},
    {"chm", "chemical/x-chemdraw"},
    {"pdb", "chemical/x-pdb"},
    {"b", "chemical/x-molconn-Z"},
    {"mdb", "application/msaccess"},
    {"sisx", "x-epoc/x-sisx-app"},
    {"ice", "x-conference/x-cooltalk"},
    {"vrm", "x-world/x-vrml"},
};

// The two checks together prove equality of the sets: each listed extension is found, and the
// table has as many rows as the list, so there is no room for an unlisted one. This holds only
// while the list has no duplicates, because a repeated entry would hide one extra row in the
// table. Keeping the list sorted makes a repeat easy to spot.
TEST(MimeTypes, HoldsExactlyTheKnownExtensions) {
  const auto& table = constant::MIME_TYPES();
  // The number pins the list itself. Without it, dropping an extension from both the table and the
  // list would go unnoticed. Adding or removing a row therefore means changing the table, the list
  // and this count together.
  EXPECT_EQ(std::size(kAllExtensions), 537u);
  EXPECT_EQ(table.size(), std::size(kAllExtensions));
  for (std::string_view extension : kAllExtensions) {
    EXPECT_TRUE(table.get(extension).has_value()) << extension;
  }
  // The set holds views and not copies, so it relies on the table staying alive, which the
  // reference at the top of the test ensures.
  std::set<std::string_view> values;
  for (const auto& [extension, type] : table) {
    values.insert(type);
    EXPECT_FALSE(extension.empty());
    // Keys must be lower case and carry no dot, because the guess lower-cases the part after the
    // last dot before it looks it up. A key such as "JPG" in the table could never be reached that
    // way. The plus sign is allowed for "c++" and "h++". Plain range comparisons keep the check
    // independent of the locale.
    EXPECT_TRUE(std::all_of(extension.begin(), extension.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+';
    })) << extension;
    EXPECT_FALSE(type.empty()) << extension;
  }
  // The 537 extensions share 407 distinct types. The count guards the rows that the table of known
  // types does not list: a misspelt type usually adds a new value, and a row wrongly given a
  // neighbour's type may remove one. Two rows with their types swapped would leave the count
  // unchanged, so a row that matters belongs in the known list as well.
  EXPECT_EQ(values.size(), 407u);
}

TEST(MimeTypes, KnownRowsAreExact) {
  for (const auto& [extension, type] : kKnownTypes) {
    // A lookup that finds nothing gives an empty optional, which never equals a type, so a missing
    // row fails here without a separate check. The comparison is exact, so the capitals in
    // "video/MP2T" and "application/x-mpegURL" have to be kept.
    EXPECT_EQ(constant::MIME_TYPES().get(extension), type) << extension;
  }
  // Only the nine script rows carry the leading "#".
  std::size_t hashed = 0;
  // Each comparison adds 0 or 1. The known types above already contain nine values with the "#",
  // so a total of nine over the whole table shows that no other row has one.
  for (const auto& [extension, type] : constant::MIME_TYPES()) hashed += type.starts_with('#');
  EXPECT_EQ(hashed, 9u);
}

// The lookup is exact and does no tidying of its own: "jpg" is a key, but "JPG" and ".jpg" find
// nothing, so a caller has to strip the dot and lower the case first. The empty string must not be
// a key either, or names that end in a dot would get a type. The other entries are familiar
// extensions whose uploads go out without a guessed type.
TEST(MimeTypes, CommonExtensionsThatAreNotKeys) {
  for (std::string_view extension :
       {"md", "webp", "yaml", "yml", "log", "bz2", "zst", "woff2", "heic", "avif", "jsonl",
        "parquet", "mjs", "go", "rs", "JPG", ".jpg", ""}) {
    EXPECT_FALSE(constant::MIME_TYPES().get(extension).has_value()) << extension;
  }
}

// The headers start out empty, so whatever a test finds in them afterwards was put there by the
// guess or by the test itself.
HttpRequest upload(std::string_view operation, std::string key) {
  HttpRequest request;
  request.operation = operation;
  request.bucket = "b";
  request.key = std::move(key);
  return request;
}

// The guess reads nothing but the object key. It takes what follows the last dot, lower-cases it
// and looks it up, and when that fails the request stays as it was: there is no general type to
// fall back on.
TEST(AutoRecognizeContentType, GuessesFromTheKey) {
  struct Case {
    std::string key;
    std::optional<std::string> type;
  };
  // In "archive.tar.gz" the last dot decides, so the type is that of "gz" and not of "tar".
  // "backup.d/notes" gets nothing although "d" is a key, because a dot in a folder name must not
  // count. ".json" does get a type, where std::filesystem::path::extension would report no
  // extension, so that function is no drop-in replacement. Lower-casing makes "prog.C" a C source.
  const Case cases[] = {
      {"photos/IMG.JPG", "image/jpeg"},
      {"data/archive.tar.gz", "application/gzip"},
      {"video.ts", "video/MP2T"},
      {"index.php", "#application/x-httpd-php"},
      {"prog.C", "text/x-csrc"},
      {"lib.H++", "text/x-c++hdr"},
      {"doc.DocM", "application/vnd.ms-word.document.macroEnabled.12"},
      {"README", std::nullopt},
      {"notes.md", std::nullopt},
      {"ends.with.dot.", std::nullopt},
      {"backup.d/notes", std::nullopt},
      {".json", "application/json"},
      // The Kelvin sign lower-cases to "k".
      {"map.\xE2\x84\xAAmz", "application/vnd.google-earth.kmz"},
      {"x.j\xC3\xA9g", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh request for each row keeps a type guessed for one key from looking like the caller's
    // own type in the next.
    HttpRequest request = upload("PutObject", c.key);
    auto_recognize_content_type(request, true);
    if (c.type) {
      // The whole map is compared, so the type must be the single header added. The leading "#" of
      // the script types is not removed on the way: "index.php" is sent with it.
      EXPECT_EQ(request.header, (StringMap{{"Content-Type", *c.type}})) << c.key;
    } else {
      // An unknown extension must leave no header at all, not even one with an empty value.
      EXPECT_TRUE(request.header.empty()) << c.key;
    }
  }
}

// Three conditions must hold together: the switch is on, the operation creates an object's
// content, and no "Content-Type" is set yet. The rows break them one at a time, so a header that
// appears in the wrong row points to the condition that was lost.
TEST(AutoRecognizeContentType, OnlyWhenOnForContentCreatingOperationsWithoutAType) {
  struct Case {
    const char* what;
    std::string_view operation;
    bool enabled;
    StringMap header;
    StringMap expected;
  };
  // A part has no type of its own, since the type belongs to the object and is set when the
  // multipart upload is created. The check for the caller's type compares the name exactly, so
  // "content-type" does not stop the guess and both spellings end up in the map. The operation
  // name is what selects: "PutObjectFromFile" and "AppendObjectFromBuffer" get a type just as
  // "PutObject" does.
  const Case cases[] = {
      {"caller's type wins",
       "PutObject",
       true,
       {{"Content-Type", "text/plain"}},
       {{"Content-Type", "text/plain"}}},
      {"another spelling is not the caller's type",
       "PutObject",
       true,
       {{"content-type", "text/plain"}},
       {{"Content-Type", "application/json"}, {"content-type", "text/plain"}}},
      {"switched off", "PutObject", false, {}, {}},
      {"parts get none", "UploadPart", true, {}, {}},
      {"reads get none", "GetObject", true, {}, {}},
      {"multipart creation gets one",
       "CreateMultipartUpload",
       true,
       {},
       {{"Content-Type", "application/json"}}},
      {"file upload uses the key",
       "PutObjectFromFile",
       true,
       {},
       {{"Content-Type", "application/json"}}},
      {"append", "AppendObjectFromBuffer", true, {}, {{"Content-Type", "application/json"}}},
  };
  for (const Case& c : cases) {
    // Each row uses the same key, one whose extension is known. A row without a guessed type was
    // therefore turned down by the switch, the operation or the header already present, and not
    // because the lookup failed.
    HttpRequest request = upload(c.operation, "a.json");
    request.header = c.header;
    auto_recognize_content_type(request, c.enabled);
    // Comparing the full map also proves that headers set beforehand are left as they were.
    EXPECT_EQ(request.header, c.expected) << c.what;
  }

  // With an empty key there is no dot to search from, even though the switch and the operation
  // would allow a guess. The request must come through unchanged and without an error.
  HttpRequest no_key = upload("PutObject", "");
  auto_recognize_content_type(no_key, true);
  EXPECT_TRUE(no_key.header.empty());
}

}  // namespace
}  // namespace yorv_sdk

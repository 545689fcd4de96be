/*
 * Holds the fixed tables and character tests that request handling consults: operation names
 * grouped by how they are treated, request header names, endpoints by region, and the alphabet of
 * a bucket name. Each table accessor returns a reference to one shared constant object, so callers
 * may keep the reference and need no lock to read it. The two character tests are plain functions
 * without state; check_bucket combines the bucket one with its own length and hyphen checks.
 */
#include "yorv_sdk/request/constants.h"

namespace yorv_sdk::constant {

// Built on first use under the language's once-only guard and never
// destroyed: runtime threads may still read them while the process exits.

const NameSet& ALL_UPLOAD_OPERATIONS() {
  static const NameSet& set = *new NameSet{
      "AppendObject", "AppendObjectFromBuffer", "AppendObjectFromFile",
      "PutObject",    "PutObjectFromFile",      "PutObjectFromBuffer",
      "UploadPart",   "UploadPartFromFile",     "UploadPartFromBuffer",
      "ModifyObject", "ModifyObjectFromBuffer", "ModifyObjectFromFile"};
  return set;
}

// A subset of ALL_UPLOAD_OPERATIONS without the FromFile and FromBuffer forms. An operation added
// here belongs in the larger set too.
const NameSet& STREAM_UPLOAD_OPERATIONS() {
  static const NameSet& set =
      *new NameSet{"AppendObject", "PutObject", "UploadPart", "ModifyObject"};
  return set;
}

// Lists the base names AppendObject and ModifyObject but not their FromFile and FromBuffer forms,
// so a lookup depends on which name the caller passes.
const NameSet& NO_IDEMPOTENT_OPERATIONS() {
  static const NameSet& set = *new NameSet{
      "CreateBucket",         "DeleteBucket", "CreateMultipartUpload", "CompleteMultipartUpload",
      "AbortMultipartUpload", "AppendObject", "ModifyObject",          "RenameObject",
      "PutFetchTask",         "RestoreObject"};
  return set;
}

// Differs from the upload sets: UploadPart and ModifyObject are absent, while
// CreateMultipartUpload, the fetch operations and PutSymlink are present.
const NameSet& AUTO_RECOGNIZE_CONTENT_TYPE_OPERATIONS() {
  static const NameSet& set = *new NameSet{"CreateMultipartUpload",
                                           "AppendObject",
                                           "AppendObjectFromBuffer",
                                           "AppendObjectFromFile",
                                           "PutObject",
                                           "PutObjectFromFile",
                                           "PutObjectFromBuffer",
                                           "FetchObject",
                                           "PutFetchTask",
                                           "PutSymlink"};
  return set;
}

// Entries are written in lower case; keep new ones in the same form.
const NameSet& NOT_ALLOWED_REQUEST_HEADER() {
  static const NameSet& set = *new NameSet{"content-length", "host",  "connection",
                                           "x-yorv-date",    "range", "transfer-encoding",
                                           "authorization",  "date"};
  return set;
}

// Values are full URLs with a scheme, unlike the bare hosts in YORV_S3_ENDPOINTS.
const EndpointMap& REGION_ENDPOINTS() {
  static const EndpointMap& map = *new EndpointMap{
      {"north-1", "https://yorv-north-1.yorvstorage.com"},
      {"east-1", "https://yorv-east-1.yorvstorage.com"},
      {"south-1", "https://yorv-south-1.yorvstorage.com"},
      {"south-2", "https://yorv-south-2.yorvstorage.com"},
      {"ap-southeast-1", "https://yorv-ap-southeast-1.yorvstorage.com"},
      {"ap-southeast-3", "https://yorv-ap-southeast-3.yorvstorage.com"},
  };
  return map;
}

// Has the same six region keys as REGION_ENDPOINTS; a region added to one map only would resolve
// for one kind of endpoint and not the other.
const EndpointMap& REGION_CONTROL_ENDPOINTS() {
  static const EndpointMap& map = *new EndpointMap{
      {"north-1", "https://yorv-control-north-1.yorvstorage.com"},
      {"east-1", "https://yorv-control-east-1.yorvstorage.com"},
      {"south-1", "https://yorv-control-south-1.yorvstorage.com"},
      {"south-2", "https://yorv-control-south-2.yorvstorage.com"},
      {"ap-southeast-1", "https://yorv-control-ap-southeast-1.yorvstorage.com"},
      {"ap-southeast-3", "https://yorv-control-ap-southeast-3.yorvstorage.com"},
  };
  return map;
}

// Two spellings per region, with the region either after a dot or joined by a hyphen. They carry
// no scheme, so a full URL does not match an entry.
const NameSet& YORV_S3_ENDPOINTS() {
  static const NameSet& set = *new NameSet{
      "yorv-s3.north-1.yorvstorage.com",     "s3.yorv-north-1.yorvstorage.com",
      "yorv-s3.south-1.yorvstorage.com",   "s3.yorv-south-1.yorvstorage.com",
      "yorv-s3.east-1.yorvstorage.com",    "s3.yorv-east-1.yorvstorage.com",
      "yorv-s3.north-2.yorvstorage.com",    "s3.yorv-north-2.yorvstorage.com",
      "yorv-s3.south-2.yorvstorage.com",    "s3.yorv-south-2.yorvstorage.com",
      "yorv-s3.ap-southeast-1.yorvstorage.com", "s3.yorv-ap-southeast-1.yorvstorage.com",
      "yorv-s3.ap-southeast-3.yorvstorage.com", "s3.yorv-ap-southeast-3.yorvstorage.com",
  };
  return set;
}

// Tests the alphabet only: "my-bucket1" passes, "My.bucket" fails at 'M'. Empty text fails, and so
// does any byte outside ASCII. Length and the place of hyphens are left to check_bucket, which
// runs its own tests first.
bool bucket_regex_is_match(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Takes a decoded code point, not a UTF-8 byte. Both ends are included: 0x4E00 and 0x9FA5 match,
// 0x9FA6 does not.
bool chinese_regex_is_match(char32_t code_point) noexcept {
  return code_point >= 0x4E00 && code_point <= 0x9FA5;
}

}  // namespace yorv_sdk::constant
